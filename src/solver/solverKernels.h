// Internal to the solver: the per-pixel loops of the fast inner iteration that
// run outside the SOR sweeps, compiled once per instruction set (see
// solverKernels.cpp). Every variant evaluates the same expressions in the same
// order and precision, lane by lane, so all give the same bits.
#ifndef VORT_SOLVER_SOLVERKERNELS_H
#define VORT_SOLVER_SOLVERKERNELS_H

#include <cstddef>

#include "Execution.h"

namespace COpticFlow {

// Everything the SOR sweeps read at one pixel, fixed during an outer
// iteration: one cache line, so that a sweep streams one record per pixel
// instead of sixteen planes.
struct SorPixel {
  float gX, gY;          // diffusivities of the pairs to the right and below
  float uDiffX, vDiffX;  // u(x+1, y) - u(x, y), the same for v
  float uDiffY, vDiffY;  // u(x, y+1) - u(x, y), the same for v
  float psiD, psiG;      // robust weights of the data and gradient terms
  float J12, J13, J23;   // data tensor
  float K12, K13, K23;   // gradient tensor
  float denomU, denomV;  // psiD J11 + sum g + psiG K11 + M, and the v counterpart
};
static_assert(sizeof(SorPixel) == 16 * sizeof(float), "one cache line per pixel");

// Derivatives of one colour plane I with the 5-tap derivative mask: Ix, Iy,
// Ixx = (Ix)x, Ixy = (Ix)y, Iyy = (Iy)y; Iz = second - I, Ixz, Iyz.
struct DerivativeJob {
  int W, H;
  const float* I;
  const float* second;
  float *Iz, *Ix, *Iy, *Ixx, *Ixy, *Iyy, *Ixz, *Iyz;
  const float* taps;  // 5 taps centred at tap 2
};

// The twelve tensor planes and the derivatives of one colour plane.
struct TensorJob {
  float *j11, *j22, *j33, *j12, *j13, *j23;
  float *k11, *k22, *k33, *k12, *k13, *k23;
  const float *Ix, *Iy, *Iz, *Ixx, *Ixy, *Iyy, *Ixz, *Iyz;
  const float* mask;
};

// One outer iteration's fixed quantities: diffusivities, robust and matching
// weights, denominators.
struct OuterJob {
  int W, H, K;
  const float *u, *v;
  const float* increment;  // du, dv interleaved
  const float* map;        // smoothness map or null
  float mapWeight;
  const float *j11, *j22, *j33, *j12, *j13, *j23;
  const float *k11, *k22, *k33, *k12, *k13, *k23;
  const float *matchU, *matchV, *matchWeight;  // K planes each
  bool matches;
  float a, aGamma, aBeta;
  SorPixel* pixels;  // receives gX, gY, psiD, psiG, denomU, denomV
  float* matching;   // receives Mu, Mv interleaved (with matches)
};

constexpr int kOuterScratchRows = 24;

struct SolverKernels {
  // Rows [y0, y1) of the derivatives along x (and Iz), along y (needs the
  // rows of the first phase two above and below), and of Iyy (needs Iy so).
  void (*derivativesAlongX)(const DerivativeJob& job, int y0, int y1);
  void (*derivativesAlongY)(const DerivativeJob& job, int y0, int y1);
  void (*secondDerivativeAlongY)(const DerivativeJob& job, int y0, int y1);
  // Elements [begin, end) of the tensors: add one colour plane's terms (to 0
  // for the first plane), multiply by the mask after the last plane.
  void (*accumulateTensors)(const TensorJob& job,
                            std::size_t begin,
                            std::size_t end,
                            bool firstPlane,
                            bool lastPlane);
  // Rows [y0, y1) of an outer iteration's records (and matching sums). Row y
  // needs the flow and increment of rows y - 2 ... y + 1; `scratch` holds
  // kOuterScratchRows rows.
  void (*outerIterationRows)(const OuterJob& job, float* scratch, int y0, int y1);
};

// The kernels of an instruction set (the generic ones where the build has no
// other).
const SolverKernels& solverKernels(NExecution::Isa isa);

}  // namespace COpticFlow

#endif  // VORT_SOLVER_SOLVERKERNELS_H
