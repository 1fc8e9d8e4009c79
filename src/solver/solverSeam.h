// Internal to the solver: the pass plan of the coarse-to-fine scheme and a hook
// through which tests watch the passes. Not part of the library's interface.
#ifndef VORT_SOLVER_SOLVERSEAM_H
#define VORT_SOLVER_SOLVERSEAM_H

#include <vector>

#include "CMatrix.h"
#include "CTensor.h"

namespace COpticFlow {

// One executed pass: index k (L ... 0 pyramid, -1 ... -5 refinement), level
// p = max(k, 0), its size (nx, ny) and the size (cx, cy) of level p + 1.
struct SolverPass {
  int k;
  int level;
  int nx, ny;
  int cx, cy;
};

// Top level L = max(0, trunc(ln(15 / min(xSize, ySize)) / ln(eta))).
int topLevel(int xSize, int ySize, float eta);

// Side of level p: ceil(eta^p * size) in double. A value that is not finite or
// beyond the int range (only the level above level 0 can be, for eta >= 1)
// gives -1, which equals no real size.
int levelSize(int size, float eta, int level);

// The passes warpingGeometric runs for a frame of xSize x ySize, in order:
// k from L down to -5, without the passes whose level has the size of the
// next coarser one.
std::vector<SolverPass> solverPasses(int xSize, int ySize, float eta);

// warpedSecond(x, y, c) = second(x + u, y + v, c), bilinear in the cell
// [trunc(x + u), +1] x [trunc(y + v), +1], for every plane of warpedSecond
// (sized by the caller). Where the cell leaves the frame: first(x, y, c) and
// warpMask(x, y) = 0; elsewhere warpMask is left as it is.
void warpByFlow(const CTensor<float>& first,
                const CTensor<float>& second,
                const CTensor<float>& flow,
                CTensor<float>& warpedSecond,
                CMatrix<float>& warpMask);

// The outer iterations and sweeps of the refinement passes (k < 0); 0 keeps
// the classic ones: the pyramid's outer iterations and twice its sweeps.
struct RefinementIterations {
  int outer = 0;
  int inner = 0;
};

// The order of the SOR sweeps: Gauss-Seidel in rows (the classic bytes), or
// red-black, whose half-sweeps run across pixels and threads (the fast
// preset's bytes).
enum class SweepOrder { gaussSeidel, redBlack };

// nonlinearIteration with the sweeps in `order`.
void nonlinearIterationOrdered(CTensor<float>& first,
                               CTensor<float>& warpedSecond,
                               CMatrix<float>& warpMask,
                               CTensor<float>& matchU,
                               CTensor<float>& matchV,
                               CTensor<float>& matchWeight,
                               CTensor<float>& flow,
                               CMatrix<float>* smoothnessMap,
                               float alpha,
                               float beta,
                               float gamma,
                               float smoothnessMapWeight,
                               int outerIterations,
                               int innerIterations,
                               float omega,
                               SweepOrder order);

// warpingGeometric on the caller's frames: presmoothed in place (sigma > 0)
// and the second frame cut to the first's plane count. For callers that hold
// the frames anyway, without the copies of the by-value interface; a shorter
// schedule may set the refinement passes' iterations.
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
                             RefinementIterations refinement = RefinementIterations(),
                             SweepOrder order = SweepOrder::gaussSeidel);

// For tests only: when set, warpingGeometric calls it once per executed pass,
// right before the solve, with what it is about to pass to nonlinearIteration.
struct PassReport {
  int k;
  int nx, ny;
  int innerIterations;
  float gamma;                 // gradient-constancy weight of the level
  const CTensor<float>* flow;  // on the level grid, before the increment
  const CMatrix<float>* warpMask;
  const CTensor<float>* matchWeight;  // on the level grid
};
using PassObserver = void (*)(const PassReport& pass);
extern PassObserver passObserver;

}  // namespace COpticFlow

#endif  // VORT_SOLVER_SOLVERSEAM_H
