// The inner iteration, fast path: the same equations and the same roundings as
// nonlinearIteration.cpp, with the work organised for the machine.
//
// - Working planes live in a workspace (CSolverWorkspace) that the caller keeps
//   from one pass to the next; nothing is allocated here.
// - Per-pixel work outside the sweeps (derivatives, tensors, diffusivity,
//   robust and matching weights, denominators) runs in the SIMD kernels of
//   solverKernels.inc, split among threads by rows: every output element is
//   computed from inputs that no thread writes in that phase, by the same
//   expression. Everything a sweep reads at a pixel and that stays fixed during
//   an outer iteration is gathered in one 64-byte record per pixel (SorPixel),
//   so that the sweeps stream one cache line per pixel.
// - The SOR sweeps keep Gauss-Seidel order. Pixel (x, r) of sweep s reads the
//   values of this sweep at (x - 1, r) and (x, r - 1), and those of sweep s - 1
//   at (x + 1, r) and (x, r + 1). The row r of sweep s, "item (s, r)", therefore
//   depends only on items (s, r - 1) and (s - 1, r + 1) (both of key k - 1 for
//   the key k = 2s + r) and (s - 1, r) (key k - 2), and the items of one key
//   touch disjoint rows and read no row that another item of the key writes.
//   Running the keys in order, each key's items interleaved column by column,
//   performs every pixel update on exactly the values the plain row-by-row
//   order gives it, while the independent items fill the processor's pipelines
//   and a band of about 2 * sweeps rows stays in cache for all sweeps.
// - With several threads the columns are cut into stripes, one per thread, and
//   the stripes run the keys as a pipeline. Stripe j may run key k once stripe
//   j - 1 has finished key k (the left neighbour at its first column, of this
//   sweep) and stripe j + 1 has finished key k - 2 (the right neighbour at its
//   last column, of the previous sweep, which must not be overwritten before
//   stripe j + 1 has read it either). Each stripe publishes the number of keys
//   it has finished with a release store; the waits read it with acquire loads,
//   so every value written before a publication is visible after the wait, and
//   every read made before it has happened before the overwrite that waits for
//   it. No two threads ever touch the same element without such an edge.
//   When the waits keep yielding (the threads do not get a processor each),
//   the next outer iterations sweep on one thread; the result is the same.
// Per-pixel arithmetic is single precision exactly as in the plain code: -0
// and +0 are kept apart (a sum starts from 0.0f where the plain sum does),
// and no multiply-add is fused (-ffp-contract=off).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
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
    mData.reset(new float[count + kLine]);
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

void CSolverWorkspace::reserve(int pixels, int width) {
  const std::size_t count = pixels > 0 ? static_cast<std::size_t>(pixels) : 1;
  for (CFloatBuffer& p : mPlanes) p.reserve(count);
  mIncrement.reserve(2 * count);
  mMatching.reserve(2 * count);
  mPixels.reserve(16 * count);
  mWidth = std::max(mWidth, std::max(width, 1));
  mScratch.reserve(static_cast<std::size_t>(threads()) * kScratchRows * mWidth);
}

CThreadTeam* CSolverWorkspace::teamFor(int pixels) {
  return mTeam && pixels >= fastSolverTuning().minThreadedPixels ? mTeam.get() : nullptr;
}

void CSolverWorkspace::sweepsDone(bool pipelined, bool congested) {
  constexpr int kSerialAfterCongestion = 10;  // outer iterations
  if (pipelined && congested)
    mSerialSweeps = kSerialAfterCongestion;
  else if (!pipelined && mSerialSweeps > 0)
    --mSerialSweeps;
}

namespace {

// Sweeps of one block at least: the items of a key keep the pipelines busy.
constexpr int kMinSweepsPerBlock = 3;

constexpr int kMaxGroup = 16;       // items of one key interleaved at most

#if defined(__GNUC__)
#define VORT_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VORT_ALWAYS_INLINE inline
#endif

// Rows [0, H) split evenly among the team; body(t, y0, y1) on thread t.
template <class F>
void forRows(CThreadTeam* team, int H, F&& body) {
  if (team == nullptr) {
    body(0, 0, H);
    return;
  }
  const int T = team->size();
  auto task = [&](int t) {
    const int y0 = static_cast<int>(static_cast<long long>(H) * t / T);
    const int y1 = static_cast<int>(static_cast<long long>(H) * (t + 1) / T);
    if (y0 < y1) body(t, y0, y1);
  };
  team->run(task);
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
  t.Ix = Ix, t.Iy = Iy, t.Iz = Iz, t.Ixx = Ixx, t.Ixy = Ixy, t.Iyy = Iyy, t.Ixz = Ixz,
  t.Iyz = Iyz;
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

// Rows [y0, y1): zero increment, and the records' fields fixed for the call:
// the off-diagonal tensor entries and the forward differences of the flow.
void prepareRows(int W,
                 int H,
                 const float* u,
                 const float* v,
                 CSolverWorkspace& ws,
                 int y0,
                 int y1) {
  typedef CSolverWorkspace S;
  const float* J12 = ws.plane(S::J12);
  const float* J13 = ws.plane(S::J13);
  const float* J23 = ws.plane(S::J23);
  const float* K12 = ws.plane(S::K12);
  const float* K13 = ws.plane(S::K13);
  const float* K23 = ws.plane(S::K23);
  float* increment = ws.increment();
  SorPixel* pixels = ws.pixels();
  for (int y = y0; y < y1; ++y) {
    const std::size_t o = static_cast<std::size_t>(y) * W;
    for (int x = 0; x < W; ++x) increment[2 * (o + x)] = 0.0f, increment[2 * (o + x) + 1] = 0.0f;
    for (int x = 0; x < W; ++x) {
      const std::size_t i = o + x;
      SorPixel& p = pixels[i];
      p.J12 = J12[i], p.J13 = J13[i], p.J23 = J23[i];
      p.K12 = K12[i], p.K13 = K13[i], p.K23 = K23[i];
      p.uDiffX = x < W - 1 ? u[i + 1] - u[i] : 0.0f;
      p.vDiffX = x < W - 1 ? v[i + 1] - v[i] : 0.0f;
      p.uDiffY = y < H - 1 ? u[i + W] - u[i] : 0.0f;
      p.vDiffY = y < H - 1 ? v[i + W] - v[i] : 0.0f;
    }
  }
}

// ---- SOR ----

// What the sweeps read and write. Neighbour differences are stored once per
// pair as forward differences, as in the plain code (fl(a - b) = -fl(b - a),
// so du(n) - diff is du(n) + (u(n) - u(p)), even for the sign of zero).
struct SorView {
  int W, H;
  const SorPixel* pixels;
  const float* matching;  // Mu, Mv interleaved; read only with matches
  float* increment;       // du, dv interleaved
  float omega, oneMinusOmega;
};

// One Gauss-Seidel update, the plain code's expression term for term. Without
// matches Mu and Mv are +0 everywhere and x - (+0) = x, so they are left out.
template <bool kInterior, bool kMatches>
VORT_ALWAYS_INLINE void updatePixel(const SorPixel* __restrict__ P,
                                    const float* __restrict__ matching,
                                    float* __restrict__ d,
                                    int W,
                                    int H,
                                    float omega,
                                    float oneMinusOmega,
                                    int x,
                                    int y) {
  const std::size_t i = static_cast<std::size_t>(y) * W + x;
  const bool hasLeft = kInterior || x > 0;
  const bool hasUp = kInterior || y > 0;
  const bool hasRight = kInterior || x < W - 1;
  const bool hasDown = kInterior || y < H - 1;
  const SorPixel& p = P[i];
  float su = 0.0f;
  float sv = 0.0f;
  if (hasLeft) {
    const SorPixel& n = P[i - 1];
    su += n.gX * (d[2 * i - 2] - n.uDiffX);
    sv += n.gX * (d[2 * i - 1] - n.vDiffX);
  }
  if (hasUp) {
    const SorPixel& n = P[i - W];
    su += n.gY * (d[2 * (i - W)] - n.uDiffY);
    sv += n.gY * (d[2 * (i - W) + 1] - n.vDiffY);
  }
  if (hasRight) {
    su += p.gX * (d[2 * i + 2] + p.uDiffX);
    sv += p.gX * (d[2 * i + 3] + p.vDiffX);
  }
  if (hasDown) {
    su += p.gY * (d[2 * (i + W)] + p.uDiffY);
    sv += p.gY * (d[2 * (i + W) + 1] + p.vDiffY);
  }
  const float du = d[2 * i];
  const float dv = d[2 * i + 1];
  float restU = su - p.psiD * (dv * p.J12 + p.J13) - p.psiG * (dv * p.K12 + p.K13);
  if (kMatches) restU = restU - matching[2 * i];
  const float numU = omega * restU;
  const float duNew =
      oneMinusOmega * du + (kInterior || p.denomU != 0.0f ? numU / p.denomU : 0.0f);
  d[2 * i] = duNew;
  float restV = sv - p.psiD * (duNew * p.J12 + p.J23) - p.psiG * (duNew * p.K12 + p.K23);
  if (kMatches) restV = restV - matching[2 * i + 1];
  const float numV = omega * restV;
  d[2 * i + 1] = oneMinusOmega * dv + (kInterior || p.denomV != 0.0f ? numV / p.denomV : 0.0f);
}

// Columns [c0, c1) of the rows `rows` (items of one key, independent of each
// other). Rows on the frame border and the border columns test which
// neighbours exist, as the plain sweep does; the interior columns of the other
// rows are interleaved, one column of every row at a time.
template <bool kMatches>
void sweepItems(const SorView& view, const int* rows, int count, int c0, int c1) {
  const SorPixel* __restrict__ P = view.pixels;
  const float* __restrict__ matching = view.matching;
  float* __restrict__ d = view.increment;
  const int W = view.W, H = view.H;
  const float omega = view.omega, oneMinusOmega = view.oneMinusOmega;
  int inner[kMaxGroup];
  int n = 0;
  for (int j = 0; j < count; ++j) {
    const int r = rows[j];
    if (r == 0 || r == H - 1 || W < 3) {
      for (int x = c0; x < c1; ++x)
        updatePixel<false, kMatches>(P, matching, d, W, H, omega, oneMinusOmega, x, r);
    } else {
      inner[n++] = r;
    }
  }
  if (n == 0) return;
  int x = c0;
  if (x == 0) {
    for (int j = 0; j < n; ++j)
      updatePixel<false, kMatches>(P, matching, d, W, H, omega, oneMinusOmega, 0, inner[j]);
    x = 1;
  }
  const int xEnd = std::min(c1, W - 1);
  for (; x < xEnd; ++x)
    for (int j = 0; j < n; ++j)
      updatePixel<true, kMatches>(P, matching, d, W, H, omega, oneMinusOmega, x, inner[j]);
  if (c1 == W)
    for (int j = 0; j < n; ++j)
      updatePixel<false, kMatches>(P, matching, d, W, H, omega, oneMinusOmega, W - 1, inner[j]);
}

// Progress of one stripe: the number of keys it has finished. A cache line of
// its own, so that publishing does not disturb the neighbours' counters.
struct alignas(64) StripeProgress {
  std::atomic<long long> keys{0};
  long long yields = 0;  // waits that had to yield; read after the team has joined
};

// All `sweeps` sweeps of one outer iteration on the columns [c0, c1) of stripe
// `stripe` of `stripes`. Key k holds the items (s, k - 2s).
template <bool kMatches>
void sweepStripe(const SorView& view,
                 long long sweeps,
                 int c0,
                 int c1,
                 StripeProgress* progress,
                 int stripe,
                 int stripes) {
  const int H = view.H;
  const long long keys = 2 * (sweeps - 1) + H;
  int rows[kMaxGroup];
  long long yields = 0;
  for (long long k = 0; k < keys; ++k) {
    if (stripe > 0 && waitAtLeast(progress[stripe - 1].keys, k + 1)) ++yields;
    if (stripe + 1 < stripes && waitAtLeast(progress[stripe + 1].keys, k - 1)) ++yields;
    const long long sLow = k - (H - 1) <= 0 ? 0 : (k - (H - 1) + 1) / 2;
    const long long sHigh = std::min(sweeps - 1, k / 2);
    int count = 0;
    for (long long s = sLow; s <= sHigh; ++s) {
      rows[count++] = static_cast<int>(k - 2 * s);
      if (count == kMaxGroup) {
        sweepItems<kMatches>(view, rows, count, c0, c1);
        count = 0;
      }
    }
    if (count > 0) sweepItems<kMatches>(view, rows, count, c0, c1);
    if (stripes > 1) progress[stripe].keys.store(k + 1, std::memory_order_release);
  }
  if (progress != nullptr) progress[stripe].yields = yields;
}

template <bool kMatches>
void runSweeps(const SorView& view, int sweeps, CThreadTeam* team, CSolverWorkspace& ws) {
  const FastSolverTuning& tuning = fastSolverTuning();
  int stripes = 1;
  if (team != nullptr && ws.pipelineSweeps())
    stripes = std::max(1, std::min(team->size(), view.W / std::max(1, tuning.minStripeWidth)));
  if (stripes == 1) {
    sweepStripe<kMatches>(view, sweeps, 0, view.W, nullptr, 0, 1);
    if (team != nullptr) ws.sweepsDone(false, false);
    return;
  }
  std::vector<StripeProgress> progress(static_cast<std::size_t>(stripes));
  auto task = [&](int t) {
    if (t >= stripes) return;
    const int c0 = static_cast<int>(static_cast<long long>(view.W) * t / stripes);
    const int c1 = static_cast<int>(static_cast<long long>(view.W) * (t + 1) / stripes);
    sweepStripe<kMatches>(view, sweeps, c0, c1, progress.data(), t, stripes);
  };
  team->run(task);
  // A wait that yields means the partner had lost its processor; more than a
  // few of them and the pipeline costs more than it gains.
  long long yields = 0;
  for (const StripeProgress& p : progress) yields += p.yields;
  const long long keys = 2 * (static_cast<long long>(sweeps) - 1) + view.H;
  ws.sweepsDone(true, yields * 16 > keys);
}

}  // namespace

void nonlinearIterationFast(const LevelInputs& in,
                            const SolverConstants& k,
                            CSolverWorkspace& ws) {
  const int W = in.W, H = in.H;
  const std::size_t n = static_cast<std::size_t>(W) * H;
  float* u = in.flow;
  float* v = in.flow + n;
  float* increment = ws.increment();
  CThreadTeam* team = ws.teamFor(static_cast<int>(n));

  if (k.outerIterations > 0 && k.innerIterations > 0 && n > 0) {
    const SolverKernels& kernels = solverKernels(NExecution::activeIsa());
    computeTensors(in, kernels, ws, team);
    forRows(team, H, [&](int, int y0, int y1) { prepareRows(W, H, u, v, ws, y0, y1); });

    const float a = 1.0f / k.alpha;
    typedef CSolverWorkspace S;
    OuterJob job;
    job.W = W, job.H = H, job.K = in.K;
    job.u = u, job.v = v, job.increment = increment;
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
    job.pixels = ws.pixels();
    job.matching = ws.matching();

    SorView view;
    view.W = W, view.H = H;
    view.pixels = ws.pixels();
    view.matching = ws.matching();
    view.increment = increment;
    view.omega = k.omega;
    view.oneMinusOmega = 1.0f - k.omega;

    for (int outer = 0; outer < k.outerIterations; ++outer) {
      forRows(team, H, [&](int t, int y0, int y1) {
        kernels.outerIterationRows(job, ws.scratch(t), y0, y1);
      });
      // The sweeps in blocks, as even as possible, so that a block's band of
      // rows (two per sweep and two more, of records and increments) stays in
      // the second-level cache. Blocks run one after the other; the sweeps
      // keep their order.
      const long long rowBytes = static_cast<long long>(W) * (sizeof(SorPixel) + 2 * sizeof(float));
      const int perBlock = static_cast<int>(
          std::max<long long>(kMinSweepsPerBlock, (fastSolverTuning().sweepBandBytes / rowBytes - 2) / 2));
      const int blocks = (k.innerIterations - 1) / perBlock + 1;
      for (int b = 0, done = 0; b < blocks; ++b) {
        const int sweeps = (k.innerIterations - done) / (blocks - b);
        if (job.matches)
          runSweeps<true>(view, sweeps, team, ws);
        else
          runSweeps<false>(view, sweeps, team, ws);
        done += sweeps;
      }
    }
  } else {
    for (std::size_t i = 0; i < 2 * n; ++i) increment[i] = 0.0f;
  }

  // flow += increment.
  for (std::size_t i = 0; i < n; ++i) u[i] += increment[2 * i];
  for (std::size_t i = 0; i < n; ++i) v[i] += increment[2 * i + 1];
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
  workspace.reserve(static_cast<int>(n), W);
  nonlinearIterationFast(in, k, workspace);
}

}  // namespace COpticFlow
