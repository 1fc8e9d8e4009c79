// Forward-backward consistency of a flow (tests in FlowFormats.h), in double.
//
// Every test is written as "consistent when the comparison holds", so a NaN,
// which fails every comparison, makes the pixel inconsistent on its own.
#include <cmath>
#include <string>

#include "Exceptions.h"
#include "FlowFormats.h"

namespace NFlowFormats {
namespace {

constexpr double kRelativeMismatch = 0.01;  // |w + b^|^2 against 0.01 (|w|^2 + |b^|^2) ...
constexpr double kAbsoluteMismatch = 0.5;   // ... + 0.5
constexpr double kRelativeMotionEdge = 0.01;  // |grad w|^2 against 0.01 |w|^2 ...
constexpr double kAbsoluteMotionEdge = 0.002;  // ... + 0.002

// d/dx of plane z at (x, y): central inside, one-sided at the edges.
double derivativeX(const CTensor<float>& f, int x, int y, int z) {
  const int last = f.xSize() - 1;
  if (last == 0) return 0.0;
  if (x == 0) return double(f(1, y, z)) - f(0, y, z);
  if (x == last) return double(f(last, y, z)) - f(last - 1, y, z);
  return (double(f(x + 1, y, z)) - f(x - 1, y, z)) / 2.0;
}

double derivativeY(const CTensor<float>& f, int x, int y, int z) {
  const int last = f.ySize() - 1;
  if (last == 0) return 0.0;
  if (y == 0) return double(f(x, 1, z)) - f(x, 0, z);
  if (y == last) return double(f(x, last, z)) - f(x, last - 1, z);
  return (double(f(x, y + 1, z)) - f(x, y - 1, z)) / 2.0;
}

// Plane z of `f` at (px, py) inside the frame, bilinearly; neighbours of
// weight 0 are left out.
double bilinear(const CTensor<float>& f, double px, double py, int z) {
  const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
  const double fx = px - x0, fy = py - y0;
  double value = (1.0 - fx) * (1.0 - fy) * f(x0, y0, z);
  if (fx > 0.0) value += fx * (1.0 - fy) * f(x0 + 1, y0, z);
  if (fy > 0.0) value += (1.0 - fx) * fy * f(x0, y0 + 1, z);
  if (fx > 0.0 && fy > 0.0) value += fx * fy * f(x0 + 1, y0 + 1, z);
  return value;
}

}  // namespace

GreyImage consistency(const CTensor<float>& forward, const CTensor<float>& backward) {
  if (forward.zSize() < 2 || backward.zSize() < 2)
    throw EInvalidArgument("consistency: flows have two planes (u, v)");
  if (forward.xSize() != backward.xSize() || forward.ySize() != backward.ySize())
    throw ETensorIncompatibleSize(forward.xSize(), backward.xSize(), forward.ySize(),
                                  backward.ySize());
  const int W = forward.xSize(), H = forward.ySize();
  GreyImage mask;
  mask.width = W;
  mask.height = H;
  mask.samples.assign(static_cast<std::size_t>(W) * static_cast<std::size_t>(H), 0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double u = forward(x, y, 0), v = forward(x, y, 1);
      const double px = x + u, py = y + v;
      if (!(px >= 0.0 && px <= W - 1 && py >= 0.0 && py <= H - 1)) continue;
      const double bu = bilinear(backward, px, py, 0), bv = bilinear(backward, px, py, 1);
      const double sumU = u + bu, sumV = v + bv;
      const double w2 = u * u + v * v, b2 = bu * bu + bv * bv;
      if (!(sumU * sumU + sumV * sumV < kRelativeMismatch * (w2 + b2) + kAbsoluteMismatch))
        continue;
      const double ux = derivativeX(forward, x, y, 0), uy = derivativeY(forward, x, y, 0);
      const double vx = derivativeX(forward, x, y, 1), vy = derivativeY(forward, x, y, 1);
      if (!(ux * ux + uy * uy + vx * vx + vy * vy <= kRelativeMotionEdge * w2 + kAbsoluteMotionEdge))
        continue;
      mask.samples[static_cast<std::size_t>(y) * W + x] = 255;
    }
  return mask;
}

}  // namespace NFlowFormats
