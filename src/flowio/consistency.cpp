// Forward-backward consistency of a flow (tests in FlowFormats.h), in double.
//
// Every test is written as "consistent when the comparison holds", so a NaN,
// which fails every comparison, makes the pixel inconsistent on its own.
#include <cmath>
#include <string>

#include "Exceptions.h"
#include "FlowFormats.h"
#include "consistencyTerms.h"

namespace NFlowFormats {

using namespace NConsistency;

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
      if (!(ux * ux + uy * uy + vx * vx + vy * vy <=
            kRelativeMotionEdge * w2 + kAbsoluteMotionEdge))
        continue;
      mask.samples[static_cast<std::size_t>(y) * W + x] = 255;
    }
  return mask;
}

}  // namespace NFlowFormats
