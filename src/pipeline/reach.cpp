// The grid matching with a reach beyond the +-80 window: the coarse search on
// frames reduced by k, then the fine search over the windows of reach.h.
#include "reach.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "matching.h"
#include "vort/Exceptions.h"
#include "vort/Execution.h"

namespace NPipeline {
namespace {

// Mean of each k x k block of the first `planes` planes: the block's values
// summed in float row by row, then divided by float(k k).
CTensor<float> reduced(const CTensor<float>& source, int k, int planes) {
  const int xSize = source.xSize() / k, ySize = source.ySize() / k;
  CTensor<float> result(xSize, ySize, planes);
  const float area = static_cast<float>(k * k);
  for (int z = 0; z < planes; ++z)
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x) {
        float sum = 0.0f;
        for (int dy = 0; dy < k; ++dy)
          for (int dx = 0; dx < k; ++dx) sum += source(k * x + dx, k * y + dy, z);
        result(x, y, z) = sum / area;
      }
  return result;
}

void matchWindows(bool fast,
                  const CTensor<float>& first,
                  const CTensor<float>& second,
                  const CTensor<float>& hog1,
                  const CTensor<float>& hog2,
                  const CMatrix<float>& confidence,
                  float meanConfidence,
                  const float* descriptorSum1,
                  const float* descriptorSum2,
                  int radius,
                  const ReachField* field,
                  CTensor<float>& matchU,
                  CTensor<float>& matchV,
                  CTensor<float>& matchWeight) {
  (fast ? matchGridFastWindows : matchGridPlainWindows)(
      first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1, descriptorSum2, radius,
      field, matchU, matchV, matchWeight);
}

// Far candidates must earn their place: repeated structure (facades,
// fences) offers far matches whose descriptors are as close as the true near
// one, and a wrong far match pulls a whole region away. Measured on Sintel and
// Middlebury (README): nearly every fine match beyond +-80 that stands alone
// is wrong, while the coarse matches filled in are what finds fast objects.

// A far coarse match must be clearly better than the best candidate of the
// near window: its distance below this fraction of the near window's best.
constexpr float kFarNearRatio = 0.85f;
// Neighbours (of the 8 around a grid point) that must agree with a coarse
// match, and with a fine match beyond +-80 pixels.
constexpr int kCoarseAgreement = 4;
constexpr int kFarAgreement = 4;
// Agreement: displacements within this many reduced (coarse) or full (fine)
// pixels in x and in y.
constexpr int kCoarseTolerance = 1;
constexpr float kFarTolerance = 2.0f;

// Frames, HOG tensors and descriptor sums of one scale, for the scalar checks.
struct ScaleFrames {
  const CTensor<float>& first;
  const CTensor<float>& second;
  const CTensor<float>& hog1;
  const CTensor<float>& hog2;
  const float* sum1;
  const float* sum2;
};

// The descriptor distance of (x1, y1) in the first frame to (x2, y2) in the
// second, summed in float in descriptor order as the matching sums it.
float pointDistance(const ScaleFrames& f, int x1, int y1, int x2, int y2) {
  float sum = 0.0f;
  const int zSize = f.hog1.zSize();
  for (int dy = -kSampleOffset; dy <= kSampleOffset; dy += kSampleOffset)
    for (int dx = -kSampleOffset; dx <= kSampleOffset; dx += kSampleOffset)
      for (int b = 0; b < zSize; ++b) {
        const float diff = f.hog1(x1 + dx, y1 + dy, b) - f.hog2(x2 + dx, y2 + dy, b);
        sum += diff * diff;
      }
  return sum;
}

// The matching's sum and colour pre-tests of the pair.
bool passesPreTests(const ScaleFrames& f, int x1, int y1, int x2, int y2) {
  return NPipeline::passesPreTests(f.first, f.second, f.sum1, f.sum2, x1, y1, x2, y2);
}

// Best distance from (x, y) to the second frame's candidates in
// [x - r, x + r] x [y - r, y + r] (kept `margin` inside) that pass the
// pre-tests; kNoDistance when none does. The position goes to (bx, by).
float bestInWindow(const ScaleFrames& f, int x, int y, int cx, int cy, int r, int& bx, int& by) {
  const int xSize = f.first.xSize(), ySize = f.first.ySize();
  float best = kNoDistance;
  for (int yy = std::max(cy - r, kGridMargin); yy <= std::min(cy + r, ySize - 1 - kGridMargin);
       ++yy)
    for (int xx = std::max(cx - r, kGridMargin); xx <= std::min(cx + r, xSize - 1 - kGridMargin);
         ++xx) {
      if (!passesPreTests(f, x, y, xx, yy)) continue;
      const float d = pointDistance(f, x, y, xx, yy);
      if (d < best) {
        best = d;
        bx = xx;
        by = yy;
      }
    }
  return best;
}

// Whether a far match of distance `far` at (x, y) fails the near window:
//   !(far < kFarNearRatio * best),  best the least distance of bestInWindow
// over [x - r, x + r] x [y - r, y + r]. Rounding the product is monotone, so
// this holds as soon as one candidate d has !(far < kFarNearRatio * d): the
// scan stops there instead of finding the best.
bool failsNearWindow(const ScaleFrames& f, int x, int y, int r, float far) {
  if (!(far < kFarNearRatio * kNoDistance)) return true;
  const int xSize = f.first.xSize(), ySize = f.first.ySize();
  for (int yy = std::max(y - r, kGridMargin); yy <= std::min(y + r, ySize - 1 - kGridMargin); ++yy)
    for (int xx = std::max(x - r, kGridMargin); xx <= std::min(x + r, xSize - 1 - kGridMargin);
         ++xx) {
      if (!passesPreTests(f, x, y, xx, yy)) continue;
      const float d = pointDistance(f, x, y, xx, yy);
      if (!std::isnan(d) && !(far < kFarNearRatio * d)) return true;
    }
  return false;
}

// Far coarse matches (beyond +-80 full-resolution pixels) against the near
// window on the reduced frames: kept when their distance is below
// kFarNearRatio times the best of the +-(80 / k) reduced pixels around the
// point (the motions the +-80 window finds anyway).
void testFarAgainstNear(const ScaleFrames& reduced,
                        const ReachField& field,
                        const std::vector<int>& u,
                        const std::vector<int>& v,
                        std::vector<unsigned char>& accepted) {
  const int k = field.factor, nearRadius = kSearchRadius / k;
  for (int r = 0; r < field.rows; ++r)
    for (int c = 0; c < field.columns; ++c) {
      const size_t g = static_cast<size_t>(r) * field.columns + c;
      if (!accepted[g] || std::max(std::abs(u[g]), std::abs(v[g])) * k <= kSearchRadius) continue;
      const int x = kGridMargin + c * kGridStep, y = kGridMargin + r * kGridStep;
      const float far = pointDistance(reduced, x, y, x + u[g], y + v[g]);
      if (failsNearWindow(reduced, x, y, nearRadius, far)) accepted[g] = 0;
    }
}

// The coarse matches at least kCoarseAgreement of whose 8 neighbours on the
// coarse grid hold an accepted match within kCoarseTolerance of them: those
// that may be filled in. (The tiles take every accepted coarse match: what
// the fine search finds there is checked by its own tests; a coarse grid on
// an object of a few coarse points would lose the object's motion.)
std::vector<unsigned char> agreeingCoarse(const ReachField& field,
                                          const std::vector<int>& u,
                                          const std::vector<int>& v,
                                          const std::vector<unsigned char>& before) {
  std::vector<unsigned char> accepted(before.size(), 0);
  for (int r = 0; r < field.rows; ++r)
    for (int c = 0; c < field.columns; ++c) {
      const size_t g = static_cast<size_t>(r) * field.columns + c;
      if (!before[g]) continue;
      int agree = 0;
      for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, field.rows - 1); ++rr)
        for (int cc = std::max(c - 1, 0); cc <= std::min(c + 1, field.columns - 1); ++cc) {
          const size_t h = static_cast<size_t>(rr) * field.columns + cc;
          if (h == g || !before[h]) continue;
          agree += std::abs(u[h] - u[g]) <= kCoarseTolerance &&
                   std::abs(v[h] - v[g]) <= kCoarseTolerance;
        }
      accepted[g] = agree >= kCoarseAgreement;
    }
  return accepted;
}

// A fine match beyond +-80 pixels stays when at least kFarAgreement of the 8
// grid points around it (4 pixels apart) hold a match within kFarTolerance of
// it (read before this test).
void keepAgreeingFar(const CTensor<float>& matchU,
                     const CTensor<float>& matchV,
                     CTensor<float>& matchWeight) {
  const int xSize = matchU.xSize(), ySize = matchU.ySize();
  const CTensor<float> before(matchWeight);
  for (int y = kGridMargin; y < ySize - kGridMargin; y += kGridStep)
    for (int x = kGridMargin; x < xSize - kGridMargin; x += kGridStep) {
      const float u = matchU(x, y, 0), v = matchV(x, y, 0);
      if (before(x, y, 0) == 0.0f || std::max(std::abs(u), std::abs(v)) <= kSearchRadius) continue;
      int agree = 0;
      for (int yy = y - kGridStep; yy <= y + kGridStep; yy += kGridStep)
        for (int xx = x - kGridStep; xx <= x + kGridStep; xx += kGridStep) {
          if ((xx == x && yy == y) || xx < 0 || yy < 0 || xx >= xSize || yy >= ySize ||
              before(xx, yy, 0) == 0.0f)
            continue;
          agree += std::abs(matchU(xx, yy, 0) - u) <= kFarTolerance &&
                   std::abs(matchV(xx, yy, 0) - v) <= kFarTolerance;
        }
      if (agree < kFarAgreement) matchWeight(x, y, 0) = 0.0f;
    }
}

// The coarse matches where the fine search accepted none: each agreeing
// coarse grid point with a motion above 4 (k + 1) pixels whose block of +-2k
// pixels around its full-resolution position p = (k X + k / 2, k Y + k / 2)
// holds no fine match adds a match there: the full-resolution candidate of the
// +-k tile around p + k d (the coarse motion is known to k pixels) with the
// smallest descriptor distance among those passing the pre-tests (none: no
// match), at the coarse weight divided by k. Where the fine descriptors fail
// (blur, low texture: the fast parts of a frame), the reduced ones often still
// match.
void addCoarseMatches(const ScaleFrames& full,
                      const ReachField& field,
                      const std::vector<unsigned char>& agreeing,
                      const float* coarseWeight,
                      CTensor<float>& matchU,
                      CTensor<float>& matchV,
                      CTensor<float>& matchWeight) {
  const int k = field.factor, half = 2 * k;
  const int xSize = matchU.xSize(), ySize = matchU.ySize();
  for (int r = 0; r < field.rows; ++r)
    for (int c = 0; c < field.columns; ++c) {
      const size_t g = static_cast<size_t>(r) * field.columns + c;
      if (!agreeing[g]) continue;
      // Small motions the warping follows on its own; a match known to +-k
      // pixels would only pull it off them.
      if (std::max(std::abs(field.u[g]), std::abs(field.v[g])) * k <= 4 * (k + 1)) continue;
      const int x = (kGridMargin + c * kGridStep) * k + k / 2;
      const int y = (kGridMargin + r * kGridStep) * k + k / 2;
      if (x >= xSize - kGridMargin || y >= ySize - kGridMargin) continue;
      bool found = false;
      for (int yy = std::max(y - half, 0); yy <= std::min(y + half, ySize - 1) && !found; ++yy)
        for (int xx = std::max(x - half, 0); xx <= std::min(x + half, xSize - 1) && !found; ++xx)
          found = matchWeight(xx, yy, 0) != 0.0f;
      if (found) continue;
      int bx = 0, by = 0;
      if (bestInWindow(full, x, y, x + field.u[g] * k, y + field.v[g] * k, k, bx, by) ==
          kNoDistance)
        continue;
      matchU(x, y, 0) = static_cast<float>(bx - x);
      matchV(x, y, 0) = static_cast<float>(by - y);
      matchWeight(x, y, 0) = coarseWeight[g] / static_cast<float>(k);
    }
}

}  // namespace

void matchGridReach(const CTensor<float>& first,
                    const CTensor<float>& second,
                    const CTensor<float>& hog1,
                    const CTensor<float>& hog2,
                    const CMatrix<float>& confidence,
                    float meanConfidence,
                    const float* descriptorSum1,
                    const float* descriptorSum2,
                    int reach,
                    CTensor<float>& matchU,
                    CTensor<float>& matchV,
                    CTensor<float>& matchWeight) {
  const bool fast = NExecution::settings().path == NExecution::Path::fast;
  // Beyond the frame's larger side a window holds nothing more.
  reach = std::min(reach, std::max(first.xSize(), first.ySize()));
  if (reach <= kSearchRadius) {
    matchWindows(fast, first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1,
                 descriptorSum2, kSearchRadius, nullptr, matchU, matchV, matchWeight);
    return;
  }
  if (hog2.zSize() != hog1.zSize()) throw EFilterIncompatibleSize(hog2.zSize(), hog1.zSize());

  ReachField field;
  field.radius = reach;
  field.factor = reachFactor(reach);
  field.tile = 2 * field.factor;
  const int k = field.factor;
  std::vector<int> u, v;
  std::vector<unsigned char> accepted;
  std::vector<float> weight;
  {
    // Coarse: reduced frames, every grid point tried (confidence 1 against a
    // mean of 1), windows of +-ceil(R / k).
    const CTensor<float> first1 = reduced(first, k, 3), second1 = reduced(second, k, 3);
    const CTensor<float> hog1r = reduced(hog1, k, hog1.zSize());
    const CTensor<float> hog2r = reduced(hog2, k, hog2.zSize());
    CVector<float> sum1, sum2;
    descriptorSums(hog1r, sum1);
    descriptorSums(hog2r, sum2);
    CMatrix<float> ones(first1.xSize(), first1.ySize());
    ones = 1.0f;
    CTensor<float> coarseU, coarseV, coarseWeight;
    matchWindows(fast, first1, second1, hog1r, hog2r, ones, 1.0f, sum1.data(), sum2.data(),
                 reducedRadius(reach), nullptr, coarseU, coarseV, coarseWeight);
    NExecution::checkCancelled();
    const int xSize = first1.xSize(), ySize = first1.ySize();
    if (xSize > 2 * kGridMargin && ySize > 2 * kGridMargin) {
      field.rows = (ySize - 2 * kGridMargin - 1) / kGridStep + 1;
      field.columns = (xSize - 2 * kGridMargin - 1) / kGridStep + 1;
    }
    const size_t points = static_cast<size_t>(field.rows) * field.columns;
    u.assign(points, 0);
    v.assign(points, 0);
    accepted.assign(points, 0);
    weight.assign(points, 0.0f);
    for (int r = 0; r < field.rows; ++r)
      for (int c = 0; c < field.columns; ++c) {
        const int x = kGridMargin + c * kGridStep, y = kGridMargin + r * kGridStep;
        const size_t g = static_cast<size_t>(r) * field.columns + c;
        // Unaccepted points hold 0; an accepted zero motion adds nothing to
        // the +-80 window either.
        u[g] = static_cast<int>(coarseU(x, y, 0));
        v[g] = static_cast<int>(coarseV(x, y, 0));
        accepted[g] = u[g] != 0 || v[g] != 0;
        weight[g] = coarseWeight(x, y, 0);
      }
    testFarAgainstNear({first1, second1, hog1r, hog2r, sum1.data(), sum2.data()}, field, u, v,
                       accepted);
  }
  field.u = u.data();
  field.v = v.data();
  field.accepted = accepted.data();
  matchWindows(fast, first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1,
               descriptorSum2, kSearchRadius, &field, matchU, matchV, matchWeight);
  keepAgreeingFar(matchU, matchV, matchWeight);
  addCoarseMatches({first, second, hog1, hog2, descriptorSum1, descriptorSum2}, field,
                   agreeingCoarse(field, u, v, accepted), weight.data(), matchU, matchV,
                   matchWeight);
}

}  // namespace NPipeline
