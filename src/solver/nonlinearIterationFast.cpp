// The inner iteration, fast path: the same equations and the same roundings as
// nonlinearIteration.cpp, with the work organised for the machine.
//
// - Working planes live in a workspace (CSolverWorkspace) that the caller keeps
//   from one pass to the next; nothing is allocated here.
// - Per-pixel work outside the sweeps (derivatives, tensors, diffusivity,
//   robust and matching weights, denominators) runs in the SIMD kernels of
//   solverKernels.inc, split among threads by rows: every output element is
//   computed from inputs that no thread writes in that phase, by the same
//   expression. Everything a sweep reads at a pixel is kept in the sweeps'
//   layout (SweepLayout): one plane per field, column by column, even rows
//   before odd rows in each column. The fixed fields are written there once
//   per call, the per-outer-iteration ones by the kernel that computes them.
// - The SOR sweeps keep Gauss-Seidel order. Pixel (x, r) of sweep s reads the
//   values of this sweep at (x - 1, r) and (x, r - 1), and those of sweep s - 1
//   at (x + 1, r) and (x, r + 1). The row r of sweep s, "item (s, r)", therefore
//   depends only on items (s, r - 1) and (s - 1, r + 1) (both of key k - 1 for
//   the key k = 2s + r) and (s - 1, r) (key k - 2), and the items of one key
//   touch disjoint rows and read no row that another item of the key writes.
//   Running the keys in order, all items of a key at one column in the lanes
//   of SIMD registers, performs every pixel update on exactly the values the
//   plain row-by-row order gives it. On one thread several keys run a column
//   apart, over parallelogram blocks of columns (solverKernels.inc).
// - With several threads the keys are split into contiguous parts of equal
//   work, one per thread, and every part runs the parallelogram blocks of its
//   keys as one thread runs all of them; part t starts a block once part t - 1
//   has finished the next one. In skewed columns x + k / 2 every item an item
//   depends on, and every item that must read a value before it is
//   overwritten, lies at or left of it and at or below its key, hence in the
//   same or an earlier block of the same or an earlier part; the lag of two
//   blocks keeps the idle lanes' store-backs apart as well (sorSweeps.inc).
//   Each part publishes the blocks it has finished with a release store; the
//   waits read them with acquire loads, so every value written before a
//   publication is visible after the wait, and every read made before it has
//   happened before the overwrite that waits for it. No two threads ever touch
//   the same element without such an edge. When a thread gets less than most
//   of a processor while it sweeps (the threads do not get a processor each),
//   the next outer iterations sweep on one thread; the result is the same.
// - In red-black order (SweepOrder::redBlack) no update of a half-sweep reads
//   another's result, so the sweeps need no wavefront: all half-sweeps run in
//   one pass over the columns, each column's pixels of one colour in vector
//   lanes, and threads take stripes of rows (redBlackSweeps.inc).
// Per-pixel arithmetic is single precision exactly as in the plain code: -0
// and +0 are kept apart (a sum starts from 0.0f where the plain sum does),
// and no multiply-add is fused (-ffp-contract=off).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <vector>

#include "CFilter.h"
#include "Execution.h"
#include "solverFast.h"

namespace COpticFlow {

FastSolverTuning& fastSolverTuning() {
  static FastSolverTuning tuning;
  return tuning;
}

float* CFloatBuffer::reserve(std::size_t count) {
  constexpr std::size_t kLine = 16;  // floats per cache line
  if (count > mCapacity) {
    mData.reset();
    mAligned = nullptr;
    mCapacity = 0;
    mData.reset(NContainer::newArray<float>(count + kLine));
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(mData.get());
    mAligned = mData.get() + ((kLine * sizeof(float) - address % (kLine * sizeof(float))) %
                              (kLine * sizeof(float))) /
                                 sizeof(float);
    mCapacity = count;
  }
  return mAligned;
}

CSolverWorkspace::CSolverWorkspace(int threads) {
  if (threads > 1) {
    mTeam.reset(new CThreadTeam(threads));
    if (mTeam->size() < 2) mTeam.reset();
  }
}

namespace {

// Slots per parity: at least H / 2 + 2, and one less than a multiple of 16,
// so that with columns of a multiple of 16 floats (on 64-byte aligned
// storage) the slots of rows 32 m ... 32 m + 31 of either parity fill one
// cache line each.
int halfOf(int H) { return ((H / 2 + 2 + 1 + 15) / 16) * 16 - 1; }
std::ptrdiff_t columnOf(int H) {
  return ((2 * static_cast<std::ptrdiff_t>(halfOf(H)) + kSweepLanesMax + 15) / 16) * 16;
}

}  // namespace

std::size_t SweepLayout::floats(int W, int H) {
  // Columns -1 ... W, and one more for the loads of idle lanes past the end.
  return (static_cast<std::size_t>(W) + 3) * kFieldCount * static_cast<std::size_t>(columnOf(H));
}

void SweepLayout::setSize(int width, int height, float* storage) {
  W = width, H = height;
  half = halfOf(H);
  column = columnOf(H);
  stride = kFieldCount * column;
  base = storage;
}

void CSolverWorkspace::include(int W, int H) {
  const std::size_t pixels = static_cast<std::size_t>(std::max(W, 0)) * std::max(H, 0);
  mPixelCount = std::max(mPixelCount, pixels);
  mLayoutFloats = std::max(mLayoutFloats, SweepLayout::floats(std::max(W, 0), std::max(H, 0)));
  mWidth = std::max(mWidth, W);
}

void CSolverWorkspace::includeSpare(std::size_t floats) {
  mSpareFloats = std::max(mSpareFloats, floats);
}

void CSolverWorkspace::allocate() {
  const std::size_t stride = (mPixelCount + 15) / 16 * 16;  // whole cache lines
  if (stride * sizeof(float) < NContainer::kHugeArrayBytes) {
    float* const planes = mArrays[0].reserve((kPlaneCount + 2) * stride);
    for (int p = 0; p <= kPlaneCount; ++p) mPlane[p] = planes + p * stride;
  } else {
    for (int p = 0; p <= kPlaneCount; ++p)
      mPlane[p] = mArrays[p].reserve(p < kPlaneCount ? mPixelCount : 2 * mPixelCount);
  }
  // The derivatives (8 planes) share the layout's storage.
  mLayout.reserve(std::max({mLayoutFloats, 8 * mPixelCount, mSpareFloats}));
  mScratch.reserve(static_cast<std::size_t>(threads()) * kScratchRows * mWidth);
}

CThreadTeam* CSolverWorkspace::teamFor(int pixels) {
  return mTeam && pixels >= fastSolverTuning().minThreadedPixels ? mTeam.get() : nullptr;
}

void CSolverWorkspace::sweepsDone(bool pipelined, bool congested) {
  if (pipelined && congested)
    mSerialSweeps = fastSolverTuning().serialSweepsAfterCongestion;
  else if (!pipelined && mSerialSweeps > 0)
    --mSerialSweeps;
}

namespace {

// Processor time of the calling thread.
double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// ---- tensors ----

enum Derivative { kIz, kIx, kIy, kIxx, kIxy, kIyy, kIxz, kIyz };

void computeTensors(const LevelInputs& in,
                    const SolverKernels& kernels,
                    CSolverWorkspace& ws,
                    CThreadTeam* team) {
  const int W = in.W, H = in.H;
  const std::size_t n = static_cast<std::size_t>(W) * H;
  typedef CSolverWorkspace S;
  TensorJob t;
  t.j11 = ws.plane(S::J11), t.j22 = ws.plane(S::J22), t.j33 = ws.plane(S::J33);
  t.j12 = ws.plane(S::J12), t.j13 = ws.plane(S::J13), t.j23 = ws.plane(S::J23);
  t.k11 = ws.plane(S::K11), t.k22 = ws.plane(S::K22), t.k33 = ws.plane(S::K33);
  t.k12 = ws.plane(S::K12), t.k13 = ws.plane(S::K13), t.k23 = ws.plane(S::K23);
  float* Iz = ws.derivative(kIz, n);
  float* Ix = ws.derivative(kIx, n);
  float* Iy = ws.derivative(kIy, n);
  float* Ixx = ws.derivative(kIxx, n);
  float* Ixy = ws.derivative(kIxy, n);
  float* Iyy = ws.derivative(kIyy, n);
  float* Ixz = ws.derivative(kIxz, n);
  float* Iyz = ws.derivative(kIyz, n);
  t.Ix = Ix, t.Iy = Iy, t.Iz = Iz, t.Ixx = Ixx, t.Ixy = Ixy, t.Iyy = Iyy, t.Ixz = Ixz, t.Iyz = Iyz;
  t.mask = in.warpMask;

  if (in.C <= 0) {
    // No colour plane: the tensors are the zero start times the mask.
    float* planes[12] = {t.j11, t.j22, t.j33, t.j12, t.j13, t.j23,
                         t.k11, t.k22, t.k33, t.k12, t.k13, t.k23};
    for (float* p : planes)
      for (std::size_t i = 0; i < n; ++i) p[i] = 0.0f * in.warpMask[i];
    return;
  }

  const CDerivative<float> derivative(5);
  DerivativeJob d;
  d.W = W, d.H = H;
  d.Iz = Iz, d.Ix = Ix, d.Iy = Iy, d.Ixx = Ixx, d.Ixy = Ixy, d.Iyy = Iyy, d.Ixz = Ixz, d.Iyz = Iyz;
  d.taps = derivative.data();
  for (int c = 0; c < in.C; ++c) {
    d.I = in.first + c * n;
    d.second = in.warpedSecond + c * n;
    // Spatial derivatives come from the first frame alone; the warped second
    // frame enters only through Iz. Along y needs the rows of the phase before.
    forRows(team, H, [&](int, int y0, int y1) { kernels.derivativesAlongX(d, y0, y1); });
    forRows(team, H, [&](int, int y0, int y1) { kernels.derivativesAlongY(d, y0, y1); });
    const bool first = c == 0, last = c == in.C - 1;
    forRows(team, H, [&](int, int y0, int y1) {
      kernels.secondDerivativeAlongY(d, y0, y1);
      const std::size_t b = static_cast<std::size_t>(y0) * W, e = static_cast<std::size_t>(y1) * W;
      kernels.accumulateTensors(t, b, e, first, last);
    });
  }
}

// Runs `sweep(t)` for the parts t = 0 .. parts - 1 on the team (threads
// beyond `parts` idle) and tells the workspace whether any thread was
// congested. The share of a processor each thread had while it swept is its
// processor time against the time that passed. A part waits for its
// neighbours as it goes, so a thread that loses its processor stalls the
// others; with less than kShare of a processor the threads are not getting
// one each, and the next outer iterations sweep on one thread.
template <class Sweep>
void runSweepParts(CThreadTeam* team, int parts, CSolverWorkspace& ws, const Sweep& sweep) {
  constexpr double kShare = 0.8;
  std::vector<char> congested(static_cast<std::size_t>(parts), 0);
  auto task = [&](int t) {
    if (t >= parts) return;
    const double cpu0 = threadSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    sweep(t);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    congested[t] = threadSeconds() - cpu0 < kShare * wall;
  };
  team->run(task);
  ws.sweepsDone(true, std::find(congested.begin(), congested.end(), 1) != congested.end());
}

void runSweeps(const SolverKernels& kernels,
               SweepJob job,
               CThreadTeam* team,
               CSolverWorkspace& ws) {
  const FastSolverTuning& tuning = fastSolverTuning();
  const int W = job.layout.W;
  if (team == nullptr || !ws.pipelineSweeps()) {
    job.progress = nullptr;
    kernels.sweeps(job, 0, W);
    if (team != nullptr) ws.sweepsDone(false, false);
    return;
  }
  const int parts = team->size();
  std::vector<SweepProgress> progress(static_cast<std::size_t>(parts));
  job.progress = progress.data();
  job.parts = parts;
  // Part 1 starts some keys / 4 skewed columns and two blocks after part 0:
  // narrower levels take narrower blocks (down to 16 columns, below which
  // the setup of every key in every block starts to cost), so that the lag
  // stays a small part of the width.
  if (tuning.threadedSweepBlockColumns > 0)
    job.blockColumns = std::min(tuning.threadedSweepBlockColumns, std::max(16, W / 48));
  runSweepParts(team, parts, ws, [&](int t) {
    SweepJob mine = job;
    mine.part = t;
    kernels.sweeps(mine, 0, W);
  });
}

// The red-black sweeps of one outer iteration: alone over all rows, or in a
// team over stripes of rows cut at multiples of kRedBlackStripeRows, each
// stripe keeping step with its neighbours (redBlackSweeps.inc). As with the
// wavefront, when a thread got less than most of a processor the next outer
// iterations sweep alone. The result is the same either way.
void runRedBlackSweeps(const SolverKernels& kernels,
                       SweepJob job,
                       CThreadTeam* team,
                       CSolverWorkspace& ws) {
  const int H = job.layout.H;
  const int stripes = team != nullptr ? std::min(team->size(), H / kRedBlackStripeRows) : 1;
  if (stripes < 2 || !ws.pipelineSweeps()) {
    job.progress = nullptr;
    kernels.redBlackSweeps(job, 0, H);
    if (stripes >= 2) ws.sweepsDone(false, false);
    return;
  }
  std::vector<SweepProgress> progress(static_cast<std::size_t>(stripes));
  job.progress = progress.data();
  job.parts = stripes;
  const auto cut = [&](int t) {
    if (t >= stripes) return H;
    const long long y = static_cast<long long>(H) * t / stripes;
    return static_cast<int>((y + kRedBlackStripeRows / 2) / kRedBlackStripeRows *
                            kRedBlackStripeRows);
  };
  runSweepParts(team, stripes, ws, [&](int t) {
    SweepJob mine = job;
    mine.part = t;
    kernels.redBlackSweeps(mine, cut(t), cut(t + 1));
  });
}

}  // namespace

void nonlinearIterationFast(const LevelInputs& in, const SolverConstants& k, CSolverWorkspace& ws) {
  const int W = in.W, H = in.H;
  const std::size_t n = static_cast<std::size_t>(W) * H;
  float* u = in.flow;
  float* v = in.flow + n;
  float* increment = ws.increment();
  CThreadTeam* team = ws.teamFor(static_cast<int>(n));

  if (k.outerIterations > 0 && k.innerIterations > 0 && n > 0) {
    const SolverKernels& kernels = solverKernels(NExecution::activeIsa());
    computeTensors(in, kernels, ws, team);
    SweepLayout layout;
    layout.setSize(W, H, ws.layout());
    typedef CSolverWorkspace S;
    PrepareJob prepare;
    prepare.u = u, prepare.v = v;
    prepare.j12 = ws.plane(S::J12), prepare.j13 = ws.plane(S::J13), prepare.j23 = ws.plane(S::J23);
    prepare.k12 = ws.plane(S::K12), prepare.k13 = ws.plane(S::K13), prepare.k23 = ws.plane(S::K23);
    prepare.layout = layout;
    forRows(
        team, H,
        [&](int t, int y0, int y1) { kernels.prepareLayout(prepare, ws.scratch(t), y0, y1); },
        kOuterBandRows);
    for (std::size_t i = 0; i < 2 * n; ++i) increment[i] = 0.0f;

    const float a = 1.0f / k.alpha;
    OuterJob job;
    job.W = W, job.H = H, job.K = in.K;
    job.u = u, job.v = v, job.du = increment, job.dv = increment + n;
    job.map = in.smoothnessMap;
    job.mapWeight = k.smoothnessMapWeight;
    job.j11 = ws.plane(S::J11), job.j22 = ws.plane(S::J22), job.j33 = ws.plane(S::J33);
    job.j12 = ws.plane(S::J12), job.j13 = ws.plane(S::J13), job.j23 = ws.plane(S::J23);
    job.k11 = ws.plane(S::K11), job.k22 = ws.plane(S::K22), job.k33 = ws.plane(S::K33);
    job.k12 = ws.plane(S::K12), job.k13 = ws.plane(S::K13), job.k23 = ws.plane(S::K23);
    job.matchU = in.matchU, job.matchV = in.matchV, job.matchWeight = in.matchWeight;
    job.matches = !in.matchesOff && in.K > 0;
    job.a = a;
    job.aGamma = a * k.gamma;
    job.aBeta = a * k.beta;
    job.layout = layout;

    SweepJob sweep;
    sweep.layout = layout;
    sweep.sweeps = k.innerIterations;
    sweep.omega = k.omega;
    sweep.oneMinusOmega = 1.0f - k.omega;
    sweep.matches = job.matches;
    sweep.blockColumns = fastSolverTuning().sweepBlockColumns;
    sweep.progress = nullptr;
    sweep.part = 0, sweep.parts = 1;

    for (int outer = 0; outer < k.outerIterations; ++outer) {
      NExecution::checkCancelled();
      // Bands of whole cache lines in the layout (solverKernels.h).
      forRows(
          team, H,
          [&](int t, int y0, int y1) { kernels.outerIterationRows(job, ws.scratch(t), y0, y1); },
          kOuterBandRows);
      if (k.order == SweepOrder::redBlack)
        runRedBlackSweeps(kernels, sweep, team, ws);
      else
        runSweeps(kernels, sweep, team, ws);
      forRows(
          team, H,
          [&](int, int y0, int y1) {
            kernels.incrementFromLayout(layout, increment, increment + n, y0, y1);
          },
          kOuterBandRows);
    }
  } else {
    for (std::size_t i = 0; i < 2 * n; ++i) increment[i] = 0.0f;
  }

  // flow += increment.
  for (std::size_t i = 0; i < n; ++i) u[i] += increment[i];
  for (std::size_t i = 0; i < n; ++i) v[i] += increment[n + i];
}

void nonlinearIterationFast(CTensor<float>& first,
                            CTensor<float>& warpedSecond,
                            CMatrix<float>& warpMask,
                            CTensor<float>& matchU,
                            CTensor<float>& matchV,
                            CTensor<float>& matchWeight,
                            CTensor<float>& flow,
                            CMatrix<float>* smoothnessMap,
                            const SolverConstants& k) {
  const int W = first.xSize(), H = first.ySize();
  const std::size_t n = static_cast<std::size_t>(W) * H;
  LevelInputs in;
  in.W = W, in.H = H, in.C = first.zSize(), in.K = matchU.zSize();
  in.first = first.data();
  in.warpedSecond = warpedSecond.data();
  in.warpMask = warpMask.data();
  in.matchU = matchU.data(), in.matchV = matchV.data(), in.matchWeight = matchWeight.data();
  // Without a positive weight the matching sums stay 0: the term is off.
  in.matchesOff = true;
  for (std::size_t i = 0; i < static_cast<std::size_t>(in.K) * n && in.matchesOff; ++i)
    if (matchWeight.data()[i] > 0.0f) in.matchesOff = false;
  in.flow = flow.data();
  in.smoothnessMap = smoothnessMap != nullptr ? smoothnessMap->data() : nullptr;
  CSolverWorkspace workspace(NExecution::activeThreads());
  workspace.include(W, H);
  workspace.allocate();
  nonlinearIterationFast(in, k, workspace);
}

}  // namespace COpticFlow
