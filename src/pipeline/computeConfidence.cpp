// Match confidence: the smaller eigenvalue of the smoothed structure tensor,
// weighted by the pixel's own gradient magnitude.
//
//   J = sum over planes of (dx^2, dx dy; dx dy, dy^2)   (float, planes in order)
//   g = sqrtf(Jxx + Jyy)                                 before smoothing
//   J smoothed by the recursive Gaussian, sigma 4, along x then y
//   m = (Jxx + Jyy) * 0.5,  r = m*m + Jxy*Jxy - Jxx*Jyy (float, in this order)
//   confidence = float((double(m) - sqrt(double(r))) * double(g))
//
// m - sqrt(r) is small unless the neighbourhood has strong gradients in two
// directions. For a nearly isotropic tensor rounding can make r slightly
// negative and the confidence NaN; the matching is written to cope with that.
#include <cmath>

#include "vort/CFilter.h"
#include "vort/NFilter.h"
#include "vort/vortmiddlebury.h"

namespace {

constexpr float kTensorSigma = 4.0f;

}  // namespace

void computeConfidence(CTensor<float>& first,
                       CTensor<float>& /*second*/,
                       CMatrix<float>& confidence) {
  const int xSize = first.xSize(), ySize = first.ySize();
  confidence.setSize(xSize, ySize);

  // One plane at a time: the derivatives never cross planes, so each plane's
  // are those of the whole tensor, and the sums take the planes in order.
  CMatrix<float> Jxx(xSize, ySize, 0.0f), Jyy(xSize, ySize, 0.0f), Jxy(xSize, ySize, 0.0f);
  {
    const CDerivative<float> derivative(3);
    CMatrix<float> plane(xSize, ySize), dx(xSize, ySize), dy(xSize, ySize);
    for (int c = 0; c < first.zSize(); ++c) {
      first.getMatrix(plane, c);
      NFilter::filter(plane, dx, derivative, 1);
      NFilter::filter(plane, dy, 1, derivative);
      for (int y = 0; y < ySize; ++y)
        for (int x = 0; x < xSize; ++x) {
          const float gx = dx(x, y), gy = dy(x, y);
          Jxx(x, y) += gx * gx;
          Jyy(x, y) += gy * gy;
          Jxy(x, y) += gx * gy;
        }
    }
  }

  CMatrix<float> g(xSize, ySize);
  for (int y = 0; y < ySize; ++y)
    for (int x = 0; x < xSize; ++x) g(x, y) = std::sqrt(Jxx(x, y) + Jyy(x, y));

  NFilter::recursiveSmoothX(Jxx, kTensorSigma);
  NFilter::recursiveSmoothY(Jxx, kTensorSigma);
  NFilter::recursiveSmoothX(Jyy, kTensorSigma);
  NFilter::recursiveSmoothY(Jyy, kTensorSigma);
  NFilter::recursiveSmoothX(Jxy, kTensorSigma);
  NFilter::recursiveSmoothY(Jxy, kTensorSigma);

  for (int y = 0; y < ySize; ++y)
    for (int x = 0; x < xSize; ++x) {
      const float m = (Jxx(x, y) + Jyy(x, y)) * 0.5f;
      const float r = m * m + Jxy(x, y) * Jxy(x, y) - Jxx(x, y) * Jyy(x, y);
      confidence(x, y) =
          static_cast<float>((static_cast<double>(m) - std::sqrt(static_cast<double>(r))) *
                             static_cast<double>(g(x, y)));
    }
}
