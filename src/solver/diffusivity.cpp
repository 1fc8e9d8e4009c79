// Diffusivity of the smoothness term on the staggered grid.
//
// With s = u + du (then v + dv) and the central differences sx, sy of s:
//   diffusivityX(x, y) = psi'(sum over u, v of (s(x+1,y) - s(x,y))^2
//                                              + (0.5 * (sy(x,y) + sy(x+1,y)))^2
//                             [+ lambda * m(x,y)^2])
//   diffusivityY(x, y) = psi'(sum over u, v of (0.5 * (sx(x,y) + sx(x,y+1)))^2
//                                              + (s(x,y+1) - s(x,y))^2
//                             [+ lambda * m(x,y)^2])
//   psi'(e) = 1 / sqrt(e + 1e-6)
// The squared gradient is summed in float, component u first; only psi' is
// taken in double and rounded once on the store. Entries that belong to no
// pair (last column of X, last row of Y) keep e = 0 (plus the map term) and
// end at 1000 without a map.
#include <cmath>

#include "CFilter.h"
#include "COpticFlowPart.h"
#include "NFilter.h"

namespace COpticFlow {

namespace {

constexpr double kPsiEps = 1e-6;

}  // namespace

void diffusivity(CTensor<float>& flow,
                 CTensor<float>& increment,
                 CMatrix<float>& diffusivityX,
                 CMatrix<float>& diffusivityY,
                 CMatrix<float>* smoothnessMap,
                 float smoothnessMapWeight) {
  const int W = flow.xSize();
  const int H = flow.ySize();
  if (increment.xSize() != W || increment.ySize() != H)
    throw ETensorIncompatibleSize(increment.xSize(), W, increment.ySize(), H);
  if (smoothnessMap != nullptr && (smoothnessMap->xSize() != W || smoothnessMap->ySize() != H))
    throw ETensorIncompatibleSize(smoothnessMap->xSize(), W, smoothnessMap->ySize(), H);
  // Outputs take the size of the flow, as every output of the solver does.
  if (diffusivityX.xSize() != W || diffusivityX.ySize() != H) diffusivityX.setSize(W, H);
  if (diffusivityY.xSize() != W || diffusivityY.ySize() != H) diffusivityY.setSize(W, H);
  diffusivityX = 0.0f;
  diffusivityY = 0.0f;

  const CDerivative<float> mask(3);
  CMatrix<float> s(W, H);  // u + du, then v + dv
  CMatrix<float> d(W, H);  // its central difference along y, then along x
  const int planeSize = W * H;
  for (int c = 0; c < 2; ++c) {
    const float* f = flow.data() + c * planeSize;
    const float* inc = increment.data() + c * planeSize;
    float* sp = s.data();
    for (int i = 0; i < planeSize; ++i) sp[i] = f[i] + inc[i];

    // Horizontal pairs: forward difference across the pair, vertical
    // derivative averaged over its two pixels.
    NFilter::filter(s, d, 1, mask);
    for (int y = 0; y < H; ++y) {
      const float* sRow = s.data() + y * W;
      const float* dRow = d.data() + y * W;
      float* out = diffusivityX.data() + y * W;
      for (int x = 0; x < W - 1; ++x) {
        const float across = sRow[x + 1] - sRow[x];
        const float along = 0.5f * (dRow[x] + dRow[x + 1]);
        out[x] += across * across + along * along;
      }
    }

    // Vertical pairs: horizontal derivative averaged over the pair first,
    // then the forward difference across it.
    NFilter::filter(s, d, mask, 1);
    for (int y = 0; y < H - 1; ++y) {
      const float* sRow = s.data() + y * W;
      const float* sNext = sRow + W;
      const float* dRow = d.data() + y * W;
      const float* dNext = dRow + W;
      float* out = diffusivityY.data() + y * W;
      for (int x = 0; x < W; ++x) {
        const float along = 0.5f * (dRow[x] + dNext[x]);
        const float across = sNext[x] - sRow[x];
        out[x] += along * along + across * across;
      }
    }
  }

  // Optional map, sampled at the pixel itself for both pair directions.
  if (smoothnessMap != nullptr) {
    const float* m = smoothnessMap->data();
    float* outX = diffusivityX.data();
    float* outY = diffusivityY.data();
    for (int i = 0; i < planeSize; ++i) {
      const float term = smoothnessMapWeight * (m[i] * m[i]);
      outX[i] += term;
      outY[i] += term;
    }
  }

  float* outX = diffusivityX.data();
  float* outY = diffusivityY.data();
  for (int i = 0; i < planeSize; ++i) {
    outX[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(outX[i]) + kPsiEps));
    outY[i] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(outY[i]) + kPsiEps));
  }
}

}  // namespace COpticFlow
