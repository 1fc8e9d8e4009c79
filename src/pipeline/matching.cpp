// Grid matching of HOG point descriptors between two frames.
//
// For every grid point p = (x, y), x, y = 12, 16, ... inside a 12-pixel margin,
// whose confidence reaches 1/8 of the mean:
//   forward:  every q of the second frame within +-80 pixels (and 12 pixels
//             inside) that passes the pre-tests is compared by distance; best and
//             second best are kept, a later tie keeps the earlier position;
//   backward: every r of the first frame within +-80 pixels of the forward best
//             q (and 4 pixels inside) that passes the pre-tests with q; the
//             first smallest distance wins;
//   accept if r lies within one pixel of p in x and in y, and write
//             u = qx - x,  v = qy - y,
//             weight = float(double(secondBest - best) / (double(best) + 1e-6)),
//             the difference in float.
// Pre-tests of a pair (p in the first frame, q in the second), in this order:
//   sums:   fail if s2 > 2 s1 or s1 > 2 s2 (s = sum of the pixel's bins)
//   colour: fail if sum over planes 0..2 of (first(p) - second(q))^2 > 300 (float)
// Comparisons are written so that NaN values pass a test rather than fail it.
#include "matching.h"

#include <algorithm>
#include <cstdlib>

#include "../solver/solverSeam.h"
#include "reach.h"
#include "schedule.h"
#include "vort/COpticFlowPart.h"
#include "vort/Execution.h"
#include "vort/NFilter.h"

namespace NPipeline {
namespace {

// Copies the point descriptor of `hog` at (x, y) into `descriptor` (9 Z values).
void gatherDescriptor(const CTensor<float>& hog, int x, int y, float* descriptor) {
  const int zSize = hog.zSize();
  int i = 0;
  for (int dy = -kSampleOffset; dy <= kSampleOffset; dy += kSampleOffset)
    for (int dx = -kSampleOffset; dx <= kSampleOffset; dx += kSampleOffset)
      for (int b = 0; b < zSize; ++b) descriptor[i++] = hog(x + dx, y + dy, b);
}

// Sum of squared differences a - b in descriptor order, in float.
float distance(const float* a, const float* b, int length) {
  float sum = 0.0f;
  for (int i = 0; i < length; ++i) {
    const float diff = a[i] - b[i];
    sum += diff * diff;
  }
  return sum;
}

}  // namespace

void smoothPair(CTensor<float>& first, CTensor<float>& second, float sigma) {
  NFilter::recursiveSmoothX(first, sigma);
  NFilter::recursiveSmoothY(first, sigma);
  NFilter::recursiveSmoothX(second, sigma);
  NFilter::recursiveSmoothY(second, sigma);
}

void descriptorSums(const CTensor<float>& hog, CVector<float>& sums) {
  const int pixels = hog.xSize() * hog.ySize();
  sums.setSize(pixels);
  const float* h = hog.data();
  for (int i = 0; i < pixels; ++i) {
    float sum = 0.0f;
    for (int b = 0; b < hog.zSize(); ++b) sum += h[b * pixels + i];
    sums(i) = sum;
  }
}

float meanConfidence(const CMatrix<float>& confidence) {
  float sum = 0.0f;
  for (int i = 0; i < confidence.size(); ++i) sum += confidence.data()[i];
  return sum / static_cast<float>(confidence.size());
}

void matchGridPlain(const CTensor<float>& first,
                    const CTensor<float>& second,
                    const CTensor<float>& hog1,
                    const CTensor<float>& hog2,
                    const CMatrix<float>& confidence,
                    float meanConfidence,
                    const float* descriptorSum1,
                    const float* descriptorSum2,
                    CTensor<float>& matchU,
                    CTensor<float>& matchV,
                    CTensor<float>& matchWeight) {
  matchGridPlainWindows(first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1,
                        descriptorSum2, kSearchRadius, nullptr, matchU, matchV, matchWeight);
}

void matchGridPlainWindows(const CTensor<float>& first,
                           const CTensor<float>& second,
                           const CTensor<float>& hog1,
                           const CTensor<float>& hog2,
                           const CMatrix<float>& confidence,
                           float meanConfidence,
                           const float* descriptorSum1,
                           const float* descriptorSum2,
                           int radius,
                           const ReachField* reach,
                           CTensor<float>& matchU,
                           CTensor<float>& matchV,
                           CTensor<float>& matchWeight) {
  const int xSize = first.xSize(), ySize = first.ySize();
  matchU.setSize(xSize, ySize, 1);
  matchV.setSize(xSize, ySize, 1);
  matchWeight.setSize(xSize, ySize, 1);
  matchU = 0.0f;
  matchV = 0.0f;
  matchWeight = 0.0f;

  const int length = 9 * hog1.zSize();
  CVector<float> pointDescriptor1(length), candidate2(length), candidate1(length);
  const float minConfidence = meanConfidence * kConfidenceFraction;

  for (int y = kGridMargin; y < ySize - kGridMargin; y += kGridStep)
    for (int x = kGridMargin; x < xSize - kGridMargin; x += kGridStep) {
      if (confidence(x, y) < minConfidence) continue;
      gatherDescriptor(hog1, x, y, pointDescriptor1.data());

      // Forward: the second frame around (x, y).
      float best = kNoDistance, secondBest = kNoDistance;
      int bx = -1, by = -1;
      int du[9], dv[9];
      const int candidates = reach != nullptr ? coarseCandidates(*reach, x, y, du, dv) : 0;
      Window windows[kMaxWindows];
      int windowCount = searchWindows(reach, radius, x, y, xSize, ySize, kGridMargin, du, dv,
                                      candidates, 1, nullptr, windows);
      int y2Begin, y2End, begin[kMaxWindows], end[kMaxWindows];
      windowRows(windows, windowCount, y2Begin, y2End);
      for (int y2 = y2Begin; y2 <= y2End; ++y2)
        for (int n = 0, intervals = rowIntervals(windows, windowCount, y2, begin, end);
             n < intervals; ++n)
          for (int x2 = begin[n]; x2 <= end[n]; ++x2) {
            if (!passesPreTests(first, second, descriptorSum1, descriptorSum2, x, y, x2, y2))
              continue;
            gatherDescriptor(hog2, x2, y2, candidate2.data());
            const float d = distance(pointDescriptor1.data(), candidate2.data(), length);
            if (d < best) {
              secondBest = best;
              best = d;
              bx = x2;
              by = y2;
            } else if (d < secondBest) {
              secondBest = d;
            }
          }
      // No candidate passed the pre-tests (or none came below 1e9).
      if (bx < 0) continue;

      // Backward: the first frame around the forward best.
      gatherDescriptor(hog2, bx, by, candidate2.data());
      float backBest = kNoDistance;
      int rx = -1, ry = -1;
      const int start[2] = {x, y};
      windowCount = searchWindows(reach, radius, bx, by, xSize, ySize, kSampleOffset, du, dv,
                                  candidates, -1, start, windows);
      int y1Begin, y1End;
      windowRows(windows, windowCount, y1Begin, y1End);
      for (int y1 = y1Begin; y1 <= y1End; ++y1)
        for (int n = 0, intervals = rowIntervals(windows, windowCount, y1, begin, end);
             n < intervals; ++n)
          for (int x1 = begin[n]; x1 <= end[n]; ++x1) {
            if (!passesPreTests(first, second, descriptorSum1, descriptorSum2, x1, y1, bx, by))
              continue;
            gatherDescriptor(hog1, x1, y1, candidate1.data());
            const float d = distance(candidate1.data(), candidate2.data(), length);
            if (d < backBest) {
              backBest = d;
              rx = x1;
              ry = y1;
            }
          }

      if (rx < 0 || std::abs(rx - x) > 1 || std::abs(ry - y) > 1) continue;
      matchU(x, y, 0) = static_cast<float>(bx - x);
      matchV(x, y, 0) = static_cast<float>(by - y);
      matchWeight(x, y, 0) = static_cast<float>(static_cast<double>(secondBest - best) /
                                                (static_cast<double>(best) + kWeightEps));
    }
}

void solveWithMatches(CTensor<float>& first,
                      CTensor<float>& second,
                      CTensor<float>& flow,
                      CTensor<float>& matchU,
                      CTensor<float>& matchV,
                      CTensor<float>& matchWeight,
                      float alpha,
                      float gamma) {
  constexpr float kSolverSigma = 0.0f;  // the frames are already smoothed
  constexpr float kBeta = 300.0f;       // weight of the match term
  constexpr float kSmoothnessMapWeight = 0.0f;
  constexpr float kEta = 0.95f;  // pyramid scale factor
  // The iteration counts are the calling thread's preset's (faithful: 5
  // updates of 5 sweeps, the refinement passes twice the sweeps).
  const Schedule& schedule = scheduleOf(NExecution::settings().preset);
  const COpticFlow::RefinementIterations refinement{schedule.refinementOuter,
                                                    schedule.refinementInner};
  const COpticFlow::SweepOrder order =
      schedule.redBlack ? COpticFlow::SweepOrder::redBlack : COpticFlow::SweepOrder::gaussSeidel;
  // Without presmoothing and with frames of equal plane counts the solver
  // leaves the frames as they are: it reads them in place (at 1920 x 1080 the
  // copies would take 50 MB).
  if (second.zSize() == first.zSize()) {
    COpticFlow::warpingGeometricInPlace(first, second, flow, matchU, matchV, matchWeight, nullptr,
                                        kSolverSigma, alpha, kBeta, gamma, kSmoothnessMapWeight,
                                        kEta, schedule.outerIterations, schedule.innerIterations,
                                        schedule.omega, refinement, order);
    return;
  }
  CTensor<float> firstCopy(first), secondCopy(second);
  COpticFlow::warpingGeometricInPlace(firstCopy, secondCopy, flow, matchU, matchV, matchWeight,
                                      nullptr, kSolverSigma, alpha, kBeta, gamma,
                                      kSmoothnessMapWeight, kEta, schedule.outerIterations,
                                      schedule.innerIterations, schedule.omega, refinement, order);
}

}  // namespace NPipeline
