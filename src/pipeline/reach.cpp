// The grid matching with a reach beyond the +-80 window: the coarse search on
// frames reduced by k, then the fine search over the windows of reach.h.
#include "reach.h"

#include <algorithm>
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

// The coarse matches where the fine search accepted none: each accepted
// coarse grid point with a motion above 4 (k + 1) pixels whose block of +-2k pixels around its
// full-resolution position (k X + k / 2, k Y + k / 2) holds no fine match adds its match there,
// displacement k d and the coarse weight divided by k (its position is known to k pixels only).
// Where the fine descriptors fail (blur, low texture: the fast parts of a frame), the reduced ones
// often still match.
void addCoarseMatches(const ReachField& field,
                      const float* coarseWeight,
                      CTensor<float>& matchU,
                      CTensor<float>& matchV,
                      CTensor<float>& matchWeight) {
  const int k = field.factor, half = 2 * k;
  const int xSize = matchU.xSize(), ySize = matchU.ySize();
  for (int r = 0; r < field.rows; ++r)
    for (int c = 0; c < field.columns; ++c) {
      const size_t g = static_cast<size_t>(r) * field.columns + c;
      if (!field.accepted[g]) continue;
      // Small motions the warping follows on its own; a match known to +-k
      // pixels would only pull it off them.
      if (std::max(std::abs(field.u[g]), std::abs(field.v[g])) * k <= 4 * (k + 1)) continue;
      const int x = (kGridMargin + c * kGridStep) * k + k / 2;
      const int y = (kGridMargin + r * kGridStep) * k + k / 2;
      bool found = false;
      for (int yy = std::max(y - half, 0); yy <= std::min(y + half, ySize - 1) && !found; ++yy)
        for (int xx = std::max(x - half, 0); xx <= std::min(x + half, xSize - 1) && !found; ++xx)
          found = matchWeight(xx, yy, 0) != 0.0f;
      if (found) continue;
      matchU(x, y, 0) = static_cast<float>(field.u[g] * k);
      matchV(x, y, 0) = static_cast<float>(field.v[g] * k);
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
  }
  field.u = u.data();
  field.v = v.data();
  field.accepted = accepted.data();
  matchWindows(fast, first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1,
               descriptorSum2, kSearchRadius, &field, matchU, matchV, matchWeight);
  addCoarseMatches(field, weight.data(), matchU, matchV, matchWeight);
}

}  // namespace NPipeline
