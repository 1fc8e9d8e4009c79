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
      if (!consistentAt(forward, &backward, x, y)) continue;
      mask.samples[static_cast<std::size_t>(y) * W + x] = 255;
    }
  return mask;
}

}  // namespace NFlowFormats
