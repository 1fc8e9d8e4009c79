// Average angular error in degrees between the space-time directions (u, v, 1)
// of a computed flow and (gu, gv, 1) of the ground truth:
//
//   c   = (gu u + v gv + 1) / sqrt((gu^2 + gv^2 + 1) (u^2 + v^2 + 1))
//   err = acos(clamp(c, -1, 1)) * 57.29577866666166
//
// averaged over the pixels whose ground truth is known (|gu|, |gv| <= 1e9).
// Precision: the dot product and squared lengths in float; c in double,
// rounded to float before the clamp; acos and the degrees in double; the sum
// is kept in float, each error added in double and rounded back.
#include <cmath>
#include <string>

#include "COpticFlowPart.h"
#include "Exceptions.h"

namespace {

// Radians to degrees as the evaluation has always used it: 1.5e-8 below
// 180 / pi. Published errors were computed with it.
constexpr double kRadToDeg = 57.29577866666166;

// Ground-truth components beyond this magnitude mark an unknown flow.
constexpr float kUnknown = 1e9f;

}  // namespace

namespace COpticFlow {

float angularError(CTensor<float>& flow, CTensor<float>& groundTruth) {
  const int xSize = flow.xSize();
  const int ySize = flow.ySize();
  // A ground truth is addressed with its own sizes; one smaller than the flow
  // has no value for some pixels.
  if (groundTruth.xSize() < xSize || groundTruth.ySize() < ySize)
    throw ETensorIncompatibleSize(groundTruth.xSize(), xSize, groundTruth.ySize(), ySize);
  // u and v are planes 0 and 1 of both.
  if (flow.zSize() < 2 || groundTruth.zSize() < 2)
    throw EInvalidArgument("angularError: flows have two planes (u, v), these have " +
                           std::to_string(flow.zSize()) + " and " +
                           std::to_string(groundTruth.zSize()));

  float sum = 0.0f;
  int n = 0;
  for (int y = 0; y < ySize; ++y)
    for (int x = 0; x < xSize; ++x) {
      const float gu = groundTruth(x, y, 0);
      const float gv = groundTruth(x, y, 1);
      if (std::fabs(gu) > kUnknown) continue;
      if (std::fabs(gv) > kUnknown) continue;
      const float u = flow(x, y, 0);
      const float v = flow(x, y, 1);
      const float d = gu * u + v * gv;
      const float g = gu * gu + gv * gv;
      const float f = u * u + v * v;
      float c = static_cast<float>(
          (static_cast<double>(d) + 1.0) /
          std::sqrt((static_cast<double>(g) + 1.0) * (static_cast<double>(f) + 1.0)));
      if (c > 1.0f)
        c = 1.0f;
      else if (c < -1.0f)
        c = -1.0f;
      const double error = std::acos(static_cast<double>(c)) * kRadToDeg;
      sum = static_cast<float>(static_cast<double>(sum) + error);
      ++n;
    }
  return sum / static_cast<float>(n);
}

}  // namespace COpticFlow
