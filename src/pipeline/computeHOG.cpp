// Histograms of oriented gradients: for every pixel, 15 bins of gradient
// magnitude over signed directions, smoothed across bins and averaged over the
// 7 x 7 window around the pixel.
//
//   dx, dy      central differences (-0.5, 0, 0.5) of every plane, reflected borders
//   m           sqrtf(dx*dx + dy*dy)                                   (float)
//   angle       float(atan2(double dy, double dx) + double(pi_f))      in [0, 2 pi]
//   bin         int(angle * float(15 / (2 pi_f))), product in float; 15 -> 0
//
// Bin b covers directions from -180 + 24 b to -180 + 24 (b + 1) degrees. Every
// plane votes into the same bins. The smoothing along the bin axis reflects at
// bins 0 and 14, although the circle closes between them; the wrap correction
// afterwards moves the side tap's share across that seam:
//   bin 0  = mB*s14 + (1 - mB)*s0,   bin 14 = mA*s0 + (1 - mB)*s14
// with the tap products in float and 1 - mB, its product and the sum in double.
#include <algorithm>
#include <cmath>
#include <vector>

#include "vort/CFilter.h"
#include "vort/Execution.h"
#include "vort/NFilter.h"
#include "vort/NMath.h"
#include "vort/vortmiddlebury.h"

namespace {

constexpr int kBins = 15;
constexpr float kBinSigma = 0.8f;      // smoothing across bins
constexpr float kBinPrecision = 1.0f;  // radius ceil(0.8) = 1: three taps
constexpr int kWindow = 7;             // spatial aggregation, pixels per side

}  // namespace

void computeHOG(CTensor<float>& image, CTensor<float>& hog) {
  const int xSize = image.xSize(), ySize = image.ySize();
  hog.setSize(xSize, ySize, kBins);
  hog = 0.0f;

  // One colour plane at a time (every plane votes into the same bins, in
  // plane order): its derivatives along x and y, then the votes.
  const CDerivative<float> derivative(3);
  CMatrix<float> plane(xSize, ySize), dx(xSize, ySize), dy(xSize, ySize);
  const double pi = static_cast<double>(NMath::Pi);
  const float factor = static_cast<float>(15.0 / (2.0 * pi));
  for (int c = 0; c < image.zSize(); ++c) {
    NExecution::checkCancelled();
    image.getMatrix(plane, c);
    NFilter::filter(plane, dx, derivative, 1);
    NFilter::filter(plane, dy, 1, derivative);
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x) {
        const float gx = dx(x, y), gy = dy(x, y);
        if (gx == 0.0f && gy == 0.0f) continue;
        const float m = std::sqrt(gx * gx + gy * gy);
        const float angle =
            static_cast<float>(std::atan2(static_cast<double>(gy), static_cast<double>(gx)) + pi);
        int bin = static_cast<int>(angle * factor);
        // 15 comes only from a direction a hair below +180 degrees, which
        // belongs to the sector that starts at -180.
        if (bin >= kBins || bin < 0) bin = 0;
        hog(x, y, bin) += m;
      }
  }
  plane = CMatrix<float>();
  dx = CMatrix<float>();
  dy = CMatrix<float>();

  // Smoothing across bins, in place: the pixels go through a small block, and
  // each bin is summed from it term by term as the filter along z sums it
  // (o = 0, then o = m(k) * s + o for k = 0, 1, 2, reflected at the ends), so
  // the descriptors of a frame need no second tensor of 15 planes.
  const CSmooth<float> binMask(kBinSigma, kBinPrecision);
  const int n = xSize * ySize;
  {
    constexpr int kBlock = 1024;
    std::vector<float> block(static_cast<std::size_t>(kBins) * kBlock);
    const float* m = binMask.data();
    const int size = binMask.size(), delta = binMask.delta();
    for (int i0 = 0; i0 < n; i0 += kBlock) {
      const int width = n - i0 < kBlock ? n - i0 : kBlock;
      for (int b = 0; b < kBins; ++b)
        std::copy(hog.data() + b * n + i0, hog.data() + b * n + i0 + width,
                  block.data() + b * kBlock);
      for (int p = 0; p < kBins; ++p) {
        float* o = hog.data() + p * n + i0;
        for (int x = 0; x < width; ++x) o[x] = 0;
        const bool interior = p - delta >= 0 && p + size - 1 - delta < kBins;
        for (int k = 0; k < size; ++k) {
          const int i = interior ? p + k - delta : NFilter::detail::reflect(p + k - delta, kBins);
          const float mk = m[k];
          const float* src = block.data() + i * kBlock;
          for (int x = 0; x < width; ++x) o[x] = mk * src[x] + o[x];
        }
      }
    }
  }

  const float mB = binMask(binMask.delta() - 1);
  const float mA = binMask(binMask.delta() + 1);
  const double oneMinusMB = 1.0 - static_cast<double>(mB);
  for (int y = 0; y < ySize; ++y)
    for (int x = 0; x < xSize; ++x) {
      const float s0 = hog(x, y, 0), s14 = hog(x, y, kBins - 1);
      hog(x, y, 0) =
          static_cast<float>(static_cast<double>(mB * s14) + oneMinusMB * static_cast<double>(s0));
      hog(x, y, kBins - 1) =
          static_cast<float>(static_cast<double>(mA * s0) + oneMinusMB * static_cast<double>(s14));
    }

  // The 7 x 7 mean, plane by plane (the box filters treat planes apart).
  CTensor<float> bin(xSize, ySize, 1), alongX(xSize, ySize, 1);
  for (int b = 0; b < kBins; ++b) {
    float* h = hog.data() + b * n;
    std::copy(h, h + n, bin.data());
    NFilter::boxFilterX(bin, alongX, kWindow);
    NFilter::boxFilterY(alongX, bin, kWindow);
    std::copy(bin.data(), bin.data() + n, h);
  }
}
