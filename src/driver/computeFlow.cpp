// Flow of one pair as every door computes it. The gradient weight is
// gammaBase / e with e the edge strength of the unsmoothed first frame (one
// float division, 0 for a frame without any gradient); runFlow smooths its
// frames in place, so it works on copies and the caller's frames stay intact.
//
// Contrast: e = ((0.3 mean + 0.7 max) / 100)^2 of the gradient magnitudes, so
// it falls with the square of the contrast and the weight gammaBase / e grows
// accordingly. Stretching both frames by one affine map to 0..255 undoes a
// global loss of contrast without changing which pixels correspond. The
// warning measures the contrast itself, the spread of the intensities: e
// follows the strongest edge and also falls for sharp frames whose edges are
// soft (blurred, upscaled, compressed), which stretching cannot help.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "Driver.h"
#include "vortmiddlebury.h"

namespace NDriver {
namespace {

// Below this spread (1st to 99th percentile of the luminance, of 255) the
// gradient weight drowns the rest of the energy. Measured on Grove2 with its
// samples divided by d (spread; average angular error): d = 1: 167, 2.68 deg;
// d = 2: 84, 2.90; d = 3: 56, 4.33; d = 4: 42, 11.6; d = 16: about 10, 66.7.
// Stretched to 0..255 every one of them stays within 2.68..3.05 deg. The
// first frames of the 8 Middlebury and 4 Sintel pairs spread from 72 (a dark
// cave) to 223; blurring (Gaussian, sigma 2) lowers a spread by at most 16 %,
// upscaling 3 times or JPEG quality 90 by less than 3 %. 48 warns from a
// quarter of Grove2's contrast on and on none of those.
constexpr float kLowContrastSpread = 48.0f;
// Pixels of the grid the spread is taken on, at most about.
constexpr long long kContrastSamples = 65536;

}  // namespace

void requireFiniteFlow(const CTensor<float>& flow, float sigma, float alpha, float gammaBase) {
  const float* data = flow.data();
  for (int i = 0; i < flow.size(); ++i)
    if (!std::isfinite(data[i])) {
      std::ostringstream text;
      text << "the flow is not finite with sigma " << sigma << ", alpha " << alpha << ", gamma "
           << gammaBase << " (the solver's arithmetic overflowed; try a larger alpha or a "
           << "smaller gamma)";
      throw ENonFiniteFlow(text.str());
    }
}

namespace {

void requireFiniteGamma(float gamma, float gammaBase, float e) {
  if (std::isfinite(gamma)) return;
  std::ostringstream text;
  text << "the gradient weight gamma " << gammaBase << " / edge strength " << e
       << " of the first frame is not a finite number (frame values too close together or "
       << "too large)";
  throw ENonFiniteFlow(text.str());
}

}  // namespace

void computeFlow(const CTensor<float>& first,
                 const CTensor<float>& second,
                 CTensor<float>& flow,
                 float sigma,
                 float alpha,
                 float gammaBase) {
  CTensor<float> a(first), b(second);
  computeFlowsInPlace(a, b, flow, nullptr, sigma, alpha, gammaBase);
}

void computeFlowsInPlace(CTensor<float>& first,
                         CTensor<float>& second,
                         CTensor<float>& forward,
                         CTensor<float>* backward,
                         float sigma,
                         float alpha,
                         float gammaBase) {
  const float e = edgeStrength(first);
  const float gamma = gammaForPair(gammaBase, e);
  requireFiniteGamma(gamma, gammaBase, e);
  const float eBackward = backward ? edgeStrength(second) : 0.0f;
  const float gammaBackward = gammaForPair(gammaBase, eBackward);
  if (backward == nullptr || !std::isfinite(gammaBackward)) {
    // The forward flow alone; a backward weight that is not finite fails
    // after it, as a second computeFlow would.
    runFlow(first, second, forward, sigma, alpha, gamma);
    requireFiniteFlow(forward, sigma, alpha, gammaBase);
    if (backward) requireFiniteGamma(gammaBackward, gammaBase, eBackward);
    return;
  }
  runFlowBothWays(first, second, forward, *backward, sigma, alpha, gamma, gammaBackward);
  requireFiniteFlow(forward, sigma, alpha, gammaBase);
  requireFiniteFlow(*backward, sigma, alpha, gammaBase);
}

void stretchContrast(CTensor<float>& first, CTensor<float>& second) {
  if (first.size() == 0 && second.size() == 0) return;
  float lo = INFINITY, hi = -INFINITY;
  for (const CTensor<float>* t : {&first, &second})
    for (int i = 0; i < t->size(); ++i) {
      lo = std::min(lo, t->data()[i]);
      hi = std::max(hi, t->data()[i]);
    }
  if (!(hi > lo) || !std::isfinite(hi - lo)) return;
  const double range = static_cast<double>(hi) - lo;
  for (CTensor<float>* t : {&first, &second})
    for (int i = 0; i < t->size(); ++i)
      t->data()[i] = static_cast<float>((static_cast<double>(t->data()[i]) - lo) * 255.0 / range);
}

float contrastSpread(const CTensor<float>& frame) {
  const int xSize = frame.xSize(), ySize = frame.ySize(), planes = frame.zSize();
  if (xSize <= 0 || ySize <= 0 || planes <= 0) return 0.0f;
  const long long pixels = static_cast<long long>(xSize) * ySize;
  int step = 1;
  while (pixels / (static_cast<long long>(step) * step) > kContrastSamples) ++step;
  std::vector<float> luminance;
  luminance.reserve(static_cast<std::size_t>((xSize + step - 1) / step) *
                    static_cast<std::size_t>((ySize + step - 1) / step));
  for (int y = 0; y < ySize; y += step)
    for (int x = 0; x < xSize; x += step) {
      float sum = 0.0f;
      for (int c = 0; c < planes; ++c) sum += frame(x, y, c);
      luminance.push_back(sum / static_cast<float>(planes));
    }
  const std::size_t k = luminance.size() / 100;  // 1 % from each end
  std::nth_element(luminance.begin(), luminance.begin() + k, luminance.end());
  const float lo = luminance[k];
  const std::size_t top = luminance.size() - 1 - k;
  std::nth_element(luminance.begin(), luminance.begin() + top, luminance.end());
  return luminance[top] - lo;
}

bool contrastTooLow(const CTensor<float>& frame) {
  return !(contrastSpread(frame) >= kLowContrastSpread);
}

}  // namespace NDriver
