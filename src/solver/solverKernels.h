// Internal to the solver: the per-pixel loops of the fast inner iteration that
// run outside the SOR sweeps, compiled once per instruction set (see
// solverKernels.cpp). Every variant evaluates the same expressions in the same
// order and precision, lane by lane, so all give the same bits.
#ifndef VORT_SOLVER_SOLVERKERNELS_H
#define VORT_SOLVER_SOLVERKERNELS_H

#include <atomic>
#include <cstddef>

#include "Execution.h"

namespace COpticFlow {

// The SOR sweeps' view of a level: every value a sweep reads, one plane per
// field, each plane stored column by column, and inside a column first the
// even rows, then the odd rows. The items of one sweep key at one column
// (rows k, k - 2, k - 4, ... of sweeps 0, 1, 2, ...) are then contiguous, and
// so are their upper and lower neighbours (the other parity), which lets one
// SIMD lane run one sweep with unit-stride loads only.
//
// Column x (-1 ... W; the outer two are zero padding) holds all fields, one
// after the other, `column` floats each: `half` slots per parity (row r = 2e
// at slot e, row r = 2o + 1 at slot half + o + 1) and kSweepLanesMax slots
// more, so that a vector of lanes never reaches into the next column (which
// may belong to another thread). The fields of a column stay close together,
// so an update touches a few neighbouring pages, not twenty planes. Rows -1
// (slot half) and H are zero padding too, so that a pixel on the frame's
// border adds 0 * (0 - 0) = +0 for a missing neighbour, which leaves a sum
// that started at +0 unchanged, exactly as the plain code's skipped term. For
// that, gX is 0 in
// the last column and gY in the last row.
constexpr int kSweepLanesMax = 16;  // lanes of the widest instruction set

struct SweepLayout {
  enum Field {
    gX, gY,          // diffusivities of the pairs to the right and below
    uDiffX, vDiffX,  // u(x+1, y) - u(x, y), the same for v
    uDiffY, vDiffY,  // u(x, y+1) - u(x, y), the same for v
    psiD, psiG,      // robust weights of the data and gradient terms
    J12, J13, J23,   // data tensor
    K12, K13, K23,   // gradient tensor
    denomU, denomV,  // psiD J11 + sum g + psiG K11 + M, and the v counterpart
    Mu, Mv,          // matching sums
    du, dv,          // the increment the sweeps solve for
    kFieldCount
  };
  int W = 0, H = 0;
  int half = 0;               // slots per parity and column: H / 2 + 2 or a few more
  std::ptrdiff_t column = 0;  // floats per field and column: 2 * half + kSweepLanesMax, rounded
                              // up to a multiple of 16
  std::ptrdiff_t stride = 0;  // floats per column: kFieldCount * column
  float* base = nullptr;      // field f, column x, slot q: base + (x + 1) * stride + f * column + q

  // Floats a layout of W x H takes, with a tail that vector loads of idle
  // lanes may reach past the last column.
  static std::size_t floats(int W, int H);
  void setSize(int width, int height, float* storage);
  int slot(int r) const { return (r & 1) != 0 ? half + (r + 1) / 2 : r / 2; }
  float* at(int field, int x) const {
    return base + (x + 1) * stride + field * column;
  }
};

// Derivatives of one colour plane I with the 5-tap derivative mask: Ix, Iy,
// Ixx = (Ix)x, Ixy = (Ix)y, Iyy = (Iy)y; Iz = second - I, Ixz, Iyz.
struct DerivativeJob {
  int W, H;
  const float* I;
  const float* second;
  float *Iz, *Ix, *Iy, *Ixx, *Ixy, *Iyy, *Ixz, *Iyz;
  const float* taps;  // 5 taps centred at tap 2
};

// The warp of a level (W, H >= 2): C planes of each frame, the flow's u and
// v planes; `warped` and `mask` receive.
struct WarpJob {
  int W, H, C;
  const float *first, *second, *flow;
  float *warped, *mask;
};

// The twelve tensor planes and the derivatives of one colour plane.
struct TensorJob {
  float *j11, *j22, *j33, *j12, *j13, *j23;
  float *k11, *k22, *k33, *k12, *k13, *k23;
  const float *Ix, *Iy, *Iz, *Ixx, *Ixy, *Iyy, *Ixz, *Iyz;
  const float* mask;
};

// The fields of the layout fixed for a call (see prepareLayoutRows).
struct PrepareJob {
  const float *u, *v;
  const float *j12, *j13, *j23, *k12, *k13, *k23;
  SweepLayout layout;
};

// One outer iteration's fixed quantities: diffusivities, robust and matching
// weights, denominators.
struct OuterJob {
  int W, H, K;
  const float *u, *v;
  const float *du, *dv;    // the increment
  const float* map;        // smoothness map or null
  float mapWeight;
  const float *j11, *j22, *j33, *j12, *j13, *j23;
  const float *k11, *k22, *k33, *k12, *k13, *k23;
  const float *matchU, *matchV, *matchWeight;  // K planes each
  bool matches;
  float a, aGamma, aBeta;
  // Receives gX, gY, psiD, psiG, denomU, denomV (and Mu, Mv with matches).
  SweepLayout layout;
};

// Progress of one part of the keys in the threaded sweeps: the number of
// column blocks it has finished. A cache line of its own, so that publishing
// does not disturb the neighbours' counters.
struct alignas(64) SweepProgress {
  std::atomic<long long> blocks{0};
};

// The sweeps of one outer iteration on the columns [c0, c1) of a layout, in
// parallelogram blocks of blockColumns. Alone (progress null) one thread runs
// all keys; in a team, part `part` of `parts` runs its share of the keys and
// synchronises through `progress` (see sorSweeps.inc).
struct SweepJob {
  SweepLayout layout;
  long long sweeps;
  float omega, oneMinusOmega;
  bool matches;
  int blockColumns;
  SweepProgress* progress;  // null when alone
  int part, parts;
};

// The outer-iteration kernel computes a band of kOuterBandRows rows into
// row-major scratch, then moves each field into the layout column by column:
// a band of 32 rows starting at a multiple of 32 fills one whole cache line
// per parity, field and column (see SweepLayout::setSize), written whole
// (in a layout larger than the cache with streaming stores that do not read
// the line first); row by row every value would land on a cache line of its
// own (at 1920 x 1080 the kernel took 27 % of the program's time that way).
constexpr int kOuterBandRows = 32;
constexpr int kOuterBandFields = 8;  // gX, gY, psiD, psiG, denomU, denomV, Mu, Mv
constexpr int kOuterRowTemporaries = 22;  // rows: diffusivityRow's 15, the kernel's 7
constexpr int kOuterScratchRows = kOuterRowTemporaries + kOuterBandFields * kOuterBandRows;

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
  // Rows [y0, y1) of the layout's fields fixed for a call, its padding and
  // du = dv = 0, in bands of kOuterBandRows rows from y0; `scratch` holds
  // kOuterScratchRows rows.
  void (*prepareLayout)(const PrepareJob& job, float* scratch, int y0, int y1);
  // Rows [y0, y1) of an outer iteration's fields of the sweep layout (and
  // the matching sums). Row y needs the flow and increment of rows
  // y - 2 ... y + 1; `scratch` holds kOuterScratchRows rows.
  void (*outerIterationRows)(const OuterJob& job, float* scratch, int y0, int y1);
  // All sweeps of one outer iteration on columns [c0, c1).
  void (*sweeps)(const SweepJob& job, int c0, int c1);
  // Rows [y0, y1) of du and dv from the layout into their planes.
  void (*incrementFromLayout)(const SweepLayout& layout, float* du, float* dv, int y0, int y1);
  // Rows [y0, y1) of the warp; `scratch` holds 3 rows.
  void (*warpRows)(const WarpJob& job, float* scratch, int y0, int y1);
  // All red-black sweeps of one outer iteration on the rows [y0, y1) (the
  // fast preset's order; see redBlackSweeps.inc). Alone (progress null) y0 is
  // 0 and y1 is H; in a team part `part` takes its stripe of rows, the
  // stripes cut at multiples of kRedBlackStripeRows.
  void (*redBlackSweeps)(const SweepJob& job, int y0, int y1);
};

// Stripes of the threaded red-black sweeps start at multiples of this, so
// that every stripe but the last holds whole vectors of either parity.
constexpr int kRedBlackStripeRows = 2 * kSweepLanesMax;

// The kernels of an instruction set (the generic ones where the build has no
// other).
const SolverKernels& solverKernels(NExecution::Isa isa);

}  // namespace COpticFlow

#endif  // VORT_SOLVER_SOLVERKERNELS_H
