// The samples of KITTI's 16-bit flow PNG and of the xy images (formulas in
// FlowFormats.h), in double and rounded half away from zero.
#include <algorithm>
#include <cmath>

#include "FlowFormats.h"

namespace NFlowFormats {
namespace {

constexpr double kKittiScale = 64.0;      // 1/64 pixel per step
constexpr double kKittiZero = 32768.0;    // the sample of 0 pixels
constexpr double kKittiMax = 65535.0;

std::uint16_t kittiSample(float c) {
  const double s = std::round(double(c) * kKittiScale + kKittiZero);
  return static_cast<std::uint16_t>(std::min(std::max(s, 0.0), kKittiMax));
}

}  // namespace

std::vector<std::uint16_t> kittiSamples(const CTensor<float>& flow, const std::uint8_t* valid) {
  const int W = flow.xSize(), H = flow.ySize();
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(W) * H * 3, 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * W + x;
      const float u = flow(x, y, 0), v = flow(x, y, 1);
      if (!std::isfinite(u) || !std::isfinite(v) || (valid != nullptr && valid[k] == 0)) continue;
      samples[3 * k] = kittiSample(u);
      samples[3 * k + 1] = kittiSample(v);
      samples[3 * k + 2] = 1;
    }
  return samples;
}

std::uint8_t xySample(float c, double bound) {
  // NaN is stored as no motion.
  const double clamped = std::isnan(c) ? 0.0 : std::min(std::max(double(c), -bound), bound);
  return static_cast<std::uint8_t>(std::round((clamped + bound) * 255.0 / (2.0 * bound)));
}

GreyImage xyImage(const CTensor<float>& flow, int plane, double bound) {
  GreyImage image;
  image.width = flow.xSize();
  image.height = flow.ySize();
  image.samples.resize(static_cast<std::size_t>(image.width) * image.height);
  const float* c = flow.data() + static_cast<std::size_t>(plane) * image.samples.size();
  for (std::size_t k = 0; k < image.samples.size(); ++k) image.samples[k] = xySample(c[k], bound);
  return image;
}

}  // namespace NFlowFormats
