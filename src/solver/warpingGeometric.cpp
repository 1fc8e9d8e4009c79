// Coarse-to-fine warping around nonlinearIteration.
//
// Levels shrink by eta per step: level p has the size ceil(eta^p * size), and
// the top level L is the last one whose smaller side stays at 15 pixels or
// more, L = max(0, trunc(ln(15 / min(xSize, ySize)) / ln(eta))). Passes run
// from k = L down to k = -5; the five passes below 0 refine at full size with
// the matching term off and twice the SOR sweeps (a shorter schedule sets
// their outer iterations and sweeps). A pass whose level has the size of the
// next coarser one would repeat it and is skipped.
//
// Every pass resamples its level from the full-resolution inputs, carries the
// flow over from the previous level (vectors grow by the size ratio, each
// direction on its own), warps the second frame by it and adds the increment.
// Warping: bilinear in the cell [trunc(x + u), +1] x [trunc(y + v), +1]; a
// position whose cell leaves the frame takes the first frame's value and
// switches the data terms off there (warpMask = 0). Truncation toward zero
// makes -1 < x + u < 0 a linear extrapolation from columns 0 and 1.
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "CFilter.h"
#include "COpticFlowPart.h"
#include "Exceptions.h"
#include "Execution.h"
#include "NFilter.h"
#include "solverFast.h"
#include "solverSeam.h"

namespace COpticFlow {

PassObserver passObserver = nullptr;

namespace {

constexpr float kCoarsestSide = 15.0f;  // smaller side of the top level, at least
constexpr int kRefinementPasses = 5;
constexpr float kSmoothPrecision = 3.0f;  // presmoothing mask cut off at 3 sigma

void requireFrameSize(int xSize, int ySize, int frameX, int frameY) {
  if (xSize != frameX || ySize != frameY)
    throw ETensorIncompatibleSize(xSize, frameX, ySize, frameY);
}

// The first `planes` planes of a tensor.
CTensor<float> leadingPlanes(const CTensor<float>& tensor, int planes) {
  CTensor<float> result(tensor.xSize(), tensor.ySize(), planes);
  std::copy(tensor.data(), tensor.data() + result.size(), result.data());
  return result;
}

// Multiplies planes [from, to) of a tensor by a factor, in float.
void scalePlanes(CTensor<float>& tensor, int from, int to, float factor) {
  const int planeSize = tensor.xSize() * tensor.ySize();
  float* data = tensor.data();
  for (int i = from * planeSize; i < to * planeSize; ++i) data[i] *= factor;
}

// Cell [i, i + 1] of a position f on a line of n samples: i = trunc(f), and
// the cell must lie inside the line. Positions at or beyond -1 and n cannot,
// which also keeps the conversion to int defined.
inline bool cellOf(float f, int n, int& i) {
  if (!(f > -1.0f && f < static_cast<float>(n))) return false;
  i = static_cast<int>(f);
  return i >= 0 && i + 1 < n;
}

}  // namespace

// warpedSecond(x, y) = second(x + u, y + v), bilinear, in every plane of
// `warpedSecond`; outside the frame the first frame's value and mask 0.
// The weights 1 - d are formed in double; top, bottom and the value are
// rounded to float as soon as they are formed.
void warpByFlow(const CTensor<float>& first,
                const CTensor<float>& second,
                const CTensor<float>& flow,
                CTensor<float>& warpedSecond,
                CMatrix<float>& warpMask) {
  const int nx = warpedSecond.xSize();
  const int ny = warpedSecond.ySize();
  const int planes = warpedSecond.zSize();
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x) {
      const float fx = static_cast<float>(x) + flow(x, y, 0);
      const float fy = static_cast<float>(y) + flow(x, y, 1);
      int ix = 0, iy = 0;
      if (!cellOf(fx, nx, ix) || !cellOf(fy, ny, iy)) {
        warpMask(x, y) = 0.0f;
        for (int c = 0; c < planes; ++c) warpedSecond(x, y, c) = first(x, y, c);
        continue;
      }
      const float dx = fx - static_cast<float>(ix);
      const float dy = fy - static_cast<float>(iy);
      const double restX = 1.0 - static_cast<double>(dx);
      const double restY = 1.0 - static_cast<double>(dy);
      for (int c = 0; c < planes; ++c) {
        const float top = static_cast<float>(restX * static_cast<double>(second(ix, iy, c)) +
                                             static_cast<double>(dx * second(ix + 1, iy, c)));
        const float bottom =
            static_cast<float>(restX * static_cast<double>(second(ix, iy + 1, c)) +
                               static_cast<double>(dx * second(ix + 1, iy + 1, c)));
        warpedSecond(x, y, c) =
            static_cast<float>(restY * static_cast<double>(top) + static_cast<double>(dy * bottom));
      }
    }
}

int topLevel(int xSize, int ySize, float eta) {
  const float ratio = kCoarsestSide / static_cast<float>(std::min(xSize, ySize));
  const double q = std::log(static_cast<double>(ratio)) / std::log(static_cast<double>(eta));
  // Negative, not finite or beyond the int range: no pyramid.
  if (!(q >= 0.0 && q < 2147483648.0)) return 0;
  return static_cast<int>(q);
}

int levelSize(int size, float eta, int level) {
  const double side =
      std::ceil(std::pow(static_cast<double>(eta), level) * static_cast<double>(size));
  if (!(side >= static_cast<double>(INT_MIN) && side <= static_cast<double>(INT_MAX))) return -1;
  return static_cast<int>(side);
}

std::vector<SolverPass> solverPasses(int xSize, int ySize, float eta) {
  std::vector<SolverPass> passes;
  const int L = topLevel(xSize, ySize, eta);
  for (int k = L; k >= -kRefinementPasses; --k) {
    const int p = std::max(k, 0);
    SolverPass pass;
    pass.k = k;
    pass.level = p;
    pass.nx = levelSize(xSize, eta, p);
    pass.ny = levelSize(ySize, eta, p);
    pass.cx = levelSize(xSize, eta, p + 1);
    pass.cy = levelSize(ySize, eta, p + 1);
    if (pass.nx == pass.cx && pass.ny == pass.cy) continue;
    passes.push_back(pass);
  }
  return passes;
}

void warpingGeometric(CTensor<float> first,
                      CTensor<float> second,
                      CTensor<float>& flow,
                      CTensor<float>& matchU,
                      CTensor<float>& matchV,
                      CTensor<float>& matchWeight,
                      CMatrix<float>* smoothnessMap,
                      float sigma,
                      float alpha,
                      float beta,
                      float gamma,
                      float smoothnessMapWeight,
                      float eta,
                      int outerIterations,
                      int innerIterations,
                      float omega) {
  warpingGeometricInPlace(first, second, flow, matchU, matchV, matchWeight, smoothnessMap, sigma,
                          alpha, beta, gamma, smoothnessMapWeight, eta, outerIterations,
                          innerIterations, omega);
}

void warpingGeometricInPlace(CTensor<float>& first,
                             CTensor<float>& second,
                             CTensor<float>& flow,
                             CTensor<float>& matchU,
                             CTensor<float>& matchV,
                             CTensor<float>& matchWeight,
                             CMatrix<float>* smoothnessMap,
                             float sigma,
                             float alpha,
                             float beta,
                             float gamma,
                             float smoothnessMapWeight,
                             float eta,
                             int outerIterations,
                             int innerIterations,
                             float omega,
                             RefinementIterations refinement,
                             SweepOrder order) {
  const int xSize = first.xSize();
  const int ySize = first.ySize();
  const int C = first.zSize();
  const int K = matchU.zSize();
  // Inputs that would send the resampling or the warp out of bounds.
  requireFrameSize(second.xSize(), second.ySize(), xSize, ySize);
  requireFrameSize(matchU.xSize(), matchU.ySize(), xSize, ySize);
  requireFrameSize(matchV.xSize(), matchV.ySize(), xSize, ySize);
  requireFrameSize(matchWeight.xSize(), matchWeight.ySize(), xSize, ySize);
  if (smoothnessMap != nullptr)
    requireFrameSize(smoothnessMap->xSize(), smoothnessMap->ySize(), xSize, ySize);
  if (second.zSize() < C || matchV.zSize() < K || matchWeight.zSize() < K)
    throw std::invalid_argument(
        "warpingGeometric: second has fewer planes than first, or matchV or matchWeight fewer "
        "than matchU");

  // Only the first C planes of the second frame and the first K match planes
  // take part; extra planes are dropped once here.
  if (second.zSize() > C) second = leadingPlanes(second, C);
  CTensor<float> trimmedV, trimmedWeight;
  CTensor<float>* fullV = &matchV;
  CTensor<float>* fullWeight = &matchWeight;
  if (matchV.zSize() > K) {
    trimmedV = leadingPlanes(matchV, K);
    fullV = &trimmedV;
  }
  if (matchWeight.zSize() > K) {
    trimmedWeight = leadingPlanes(matchWeight, K);
    fullWeight = &trimmedWeight;
  }

  // 1. Presmoothing, separable, never across planes.
  if (sigma > 0.0f) {
    const CSmooth<float> mask(sigma, kSmoothPrecision);
    NFilter::filter(first, mask, 1, 1);
    NFilter::filter(first, 1, mask, 1);
    NFilter::filter(second, mask, 1, 1);
    NFilter::filter(second, 1, mask, 1);
  }

  // The fast path computes the same bits; the loop below is the reference.
  // It carries the flow in buffers of its own and fills `flow` once its
  // working planes are freed, so that both are never held at once.
  if (NExecution::settings().path == NExecution::Path::fast) {
    flow.setSize(0, 0, 2);
    warpingPassesFast(first, second, flow, matchU, *fullV, *fullWeight, smoothnessMap, alpha, beta,
                      gamma, smoothnessMapWeight, eta, outerIterations, innerIterations, omega,
                      refinement, order);
    return;
  }

  // 2. The solver always starts from the zero flow at full size.
  flow.setSize(xSize, ySize, 2);
  flow = 0.0f;

  const int L = topLevel(xSize, ySize, eta);
  for (const SolverPass& pass : solverPasses(xSize, ySize, eta)) {
    NExecution::checkCancelled();
    const int k = pass.k;
    const int nx = pass.nx;
    const int ny = pass.ny;

    // 5. Level data, resampled from the full-resolution inputs. Below level 1
    //    the level is the full frame and the inputs serve as they are.
    CTensor<float> levelFirst, levelSecond, levelU, levelV, levelWeight;
    CMatrix<float> levelMap;
    CTensor<float>* F = &first;
    CTensor<float>* S = &second;
    CTensor<float>* U = &matchU;
    CTensor<float>* V = fullV;
    CTensor<float>* Wt = fullWeight;
    CMatrix<float>* map = smoothnessMap;
    float sx = 1.0f, sy = 1.0f;
    if (k > 0) {
      levelFirst = first;
      levelFirst.downsample(nx, ny);
      levelSecond = second;
      levelSecond.downsample(nx, ny);
      if (smoothnessMap != nullptr) {
        levelMap = *smoothnessMap;
        levelMap.downsample(nx, ny);
        map = &levelMap;
      }
      // Matches are averaged with their own weights, so that absent matches
      // (weight <= 0) do not dilute the present ones.
      levelU = matchU;
      levelU.downsample(nx, ny, *fullWeight);
      levelV = *fullV;
      levelV.downsample(nx, ny, *fullWeight);
      levelWeight = *fullWeight;
      levelWeight.downsample(nx, ny, *fullWeight);
      sx = static_cast<float>(nx) / static_cast<float>(xSize);
      sy = static_cast<float>(ny) / static_cast<float>(ySize);
      scalePlanes(levelU, 0, K, sx);
      scalePlanes(levelV, 0, K, sy);
      F = &levelFirst;
      S = &levelSecond;
      U = &levelU;
      V = &levelV;
      Wt = &levelWeight;
    }

    // 6. Flow onto the level grid, vectors in pixels of the level.
    if (k > 0 && pass.level == L) {
      flow.downsample(nx, ny);
      scalePlanes(flow, 0, 1, sx);
      scalePlanes(flow, 1, 2, sy);
    } else if (k >= 0 && pass.level < L) {
      flow.upsampleBilinear(nx, ny);
      scalePlanes(flow, 0, 1, static_cast<float>(nx) / static_cast<float>(pass.cx));
      scalePlanes(flow, 1, 2, static_cast<float>(ny) / static_cast<float>(pass.cy));
    }

    // 7. Second frame warped by the current flow; the top pass has zero flow
    //    and takes it unwarped.
    CMatrix<float> warpMask(nx, ny, 1.0f);
    CTensor<float> warpedSecond;
    if (k == L) {
      warpedSecond = *S;
    } else {
      warpedSecond.setSize(nx, ny, C);
      warpByFlow(*F, *S, flow, warpedSecond, warpMask);
    }

    // 8. Refinement: twice the sweeps from the first refinement pass on, and
    //    no matching term.
    if (k == -1 && innerIterations > 0)
      innerIterations = innerIterations > INT_MAX / 2 ? INT_MAX : 2 * innerIterations;
    if (k == -1 && refinement.outer > 0) outerIterations = refinement.outer;
    if (k == -1 && refinement.inner > 0) innerIterations = refinement.inner;
    if (k < 0) {
      levelWeight = CTensor<float>(xSize, ySize, K, 0.0f);
      Wt = &levelWeight;
    }

    // 9. Solve; the gradient constancy weighs gamma eta^p on level p.
    const float gammaLevel = static_cast<float>(static_cast<double>(gamma) *
                                                std::pow(static_cast<double>(eta), pass.level));
    if (passObserver != nullptr)
      passObserver(PassReport{k, nx, ny, innerIterations, gammaLevel, &flow, &warpMask, Wt});
    nonlinearIterationOrdered(*F, warpedSecond, warpMask, *U, *V, *Wt, flow, map, alpha, beta,
                              gammaLevel, smoothnessMapWeight, outerIterations, innerIterations,
                              omega, order);
  }
}

}  // namespace COpticFlow
