// Flow of one pair as every door computes it. The gradient weight is
// gammaBase / e with e the edge strength of the unsmoothed first frame (one
// float division, 0 for a frame without any gradient); runFlow smooths its
// frames in place, so it works on copies and the caller's frames stay intact.
//
// Contrast: e = ((0.3 mean + 0.7 max) / 100)^2 of the gradient magnitudes, so
// it falls with the square of the contrast and the weight gammaBase / e grows
// accordingly. Stretching both frames by one affine map to 0..255 undoes a
// global loss of contrast without changing which pixels correspond.
#include <algorithm>
#include <cmath>

#include "Driver.h"
#include "vortmiddlebury.h"

namespace NDriver {
namespace {

// Below this edge strength the gradient weight 3 / e (above 6 here) drowns the
// rest of the energy. Measured on Grove2 with its samples divided by d (edge
// strength e; average angular error): d = 1: e 3.30, 2.68 deg; d = 2: 0.82,
// 2.90; d = 3: 0.37, 4.33; d = 4: 0.21, 11.6; d = 16: 0.013, 66.7. Stretched
// to 0..255 every one of them stays within 2.68..3.05 deg. The first frames of
// the 8 Middlebury and 4 Sintel pairs have e from 1.15 to 4.54, so 0.5 warns
// only once the error has started to grow fast and never on ordinary frames.
constexpr float kLowContrastEdgeStrength = 0.5f;

}  // namespace

void computeFlow(const CTensor<float>& first,
                 const CTensor<float>& second,
                 CTensor<float>& flow,
                 float sigma,
                 float alpha,
                 float gammaBase) {
  CTensor<float> a(first), b(second);
  const float gamma = gammaForPair(gammaBase, edgeStrength(a));
  runFlow(a, b, flow, sigma, alpha, gamma);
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

bool contrastTooLow(float edgeStrength) { return edgeStrength < kLowContrastEdgeStrength; }

}  // namespace NDriver
