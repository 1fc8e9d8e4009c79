// The solver's fast path against its plain reference: the same bits for every
// thread count and instruction set, on small frames that still reach every
// branch (odd sizes, match planes, smoothness map, the threaded wavefront).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../src/solver/solverFast.h"
#include "../src/solver/solverSeam.h"
#include "solverTesting.h"
#include "testing.h"
#include "vort/CMatrix.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/Exceptions.h"
#include "vort/Execution.h"

namespace {

// Uniform numbers from a fixed linear congruential sequence.
class Sequence {
 public:
  float next(float low, float high) {
    mState = mState * 6364136223846793005ull + 1442695040888963407ull;
    const double unit = static_cast<double>(mState >> 11) / 9007199254740992.0;
    return static_cast<float>(low + (high - low) * unit);
  }

 private:
  std::uint64_t mState = 12345;
};

// Restores the execution settings and the tuning when a test ends.
struct SettingsScope {
  NExecution::Settings execution = NExecution::settings();
  COpticFlow::FastSolverTuning tuning = COpticFlow::fastSolverTuning();
  ~SettingsScope() {
    NExecution::settings() = execution;
    COpticFlow::fastSolverTuning() = tuning;
  }
};

// A fast configuration: thread count, instruction set, whether the tuning
// limits are lowered so that every level takes the threaded code, and the
// width of the sweeps' column blocks (0: the default).
struct FastPath {
  int threads;
  NExecution::Isa isa;
  bool threadEverything;
  int blockColumns;
};

// Every instruction set the machine has: one thread as tuned; one thread with
// the sweeps in parallelogram blocks of 3 columns (many blocks, keys clipped
// at both ends); and teams of two and three threads with every level
// threaded and pipelined, which split the sweep keys into 2 or 3 parts, in
// blocks of 4 and 3 columns (many blocks, so that the parts overlap) and in
// the default blocks (a frame here spans at most a few of them, so that the
// parts mostly run one after the other, and a block is wider than a level).
std::vector<FastPath> fastPaths() {
  std::vector<FastPath> paths;
  for (const NExecution::Isa isa :
       {NExecution::Isa::generic, NExecution::Isa::avx2, NExecution::Isa::avx512})
    if (NExecution::supported(isa)) {
      paths.push_back(FastPath{1, isa, false, 0});
      paths.push_back(FastPath{1, isa, false, 3});
      paths.push_back(FastPath{2, isa, true, 4});
      paths.push_back(FastPath{3, isa, true, 3});
      paths.push_back(FastPath{2, isa, true, 0});
    }
  return paths;
}

void select(const FastPath& path) {
  NExecution::settings().path = NExecution::Path::fast;
  NExecution::settings().threads = path.threads;
  NExecution::settings().isaAuto = false;
  NExecution::settings().isa = path.isa;
  COpticFlow::fastSolverTuning() = COpticFlow::FastSolverTuning();
  if (path.threadEverything) {
    // Threads that keep waiting for each other (a busy machine) would drop
    // the sweeps to one thread.
    COpticFlow::fastSolverTuning().minThreadedPixels = 0;
    COpticFlow::fastSolverTuning().serialSweepsAfterCongestion = 0;
  }
  if (path.blockColumns > 0) {
    COpticFlow::fastSolverTuning().sweepBlockColumns = path.blockColumns;
    COpticFlow::fastSolverTuning().threadedSweepBlockColumns = path.blockColumns;
  }
}

void selectPlain() {
  NExecution::settings().path = NExecution::Path::plain;
  NExecution::settings().threads = 1;
}

::testing::Message describe(const FastPath& path) {
  return ::testing::Message() << "threads " << path.threads << ", "
                              << NExecution::isaName(path.isa)
                              << (path.threadEverything ? ", every level threaded" : "")
                              << (path.blockColumns > 0 ? ", blocks of " : ", default blocks")
                              << (path.blockColumns > 0 ? std::to_string(path.blockColumns) : "");
}

// Match planes: every third pixel of plane q holds a match of about (2, -1)
// with a weight in (0, 1]; the others weights of 0 or below.
void makeMatches(int W, int H, int K, CTensor<float>& u, CTensor<float>& v, CTensor<float>& w) {
  Sequence r;
  u.setSize(W, H, K);  // an assigned tensor without planes would lose its sizes
  v.setSize(W, H, K);
  w.setSize(W, H, K);
  for (int q = 0; q < K; ++q)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        u(x, y, q) = 2.0f + r.next(-0.5f, 0.5f);
        v(x, y, q) = -1.0f + r.next(-0.5f, 0.5f);
        w(x, y, q) = (x + y + q) % 3 == 0 ? r.next(0.05f, 1.0f) : r.next(-0.5f, 0.0f);
      }
}

struct WarpCase {
  const char* name;
  int W, H, K;
  bool map;
  int inner;
};

TEST(SolverFastPath, warpingGeometricGivesThePlainBitsOnEveryPath) {
  // 97 x 61: odd sizes and 33 passes; 40 x 24 with a map; 64 x 48 with 9 sweeps
  // per outer iteration (18 in refinement); 19 x 60 and 60 x 19 have levels
  // that keep one side (ceil(0.95 * 19) = 19), resampled along one axis only.
  // clang-format off
  const WarpCase cases[] = {{"97x61 K1",      97, 61, 1, false, 5},
                            {"97x61 K2 map",  97, 61, 2, true,  5},
                            {"40x24 K2 map",  40, 24, 2, true,  5},
                            {"64x48 K1 9",    64, 48, 1, false, 9},
                            {"19x60 K1",      19, 60, 1, false, 5},
                            {"60x19 K2 map",  60, 19, 2, true,  5}};
  // clang-format on
  const SettingsScope restore;
  for (const WarpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CTensor<float> first = shiftedTexture(c.W, c.H, 3, 0, 0);
    const CTensor<float> second = shiftedTexture(c.W, c.H, 3, 1.25, -0.5);
    CTensor<float> mu, mv, mw;
    makeMatches(c.W, c.H, c.K, mu, mv, mw);
    CMatrix<float> map(c.W, c.H);
    for (int y = 0; y < c.H; ++y)
      for (int x = 0; x < c.W; ++x) map(x, y) = 0.02f * static_cast<float>((x * 7 + y * 3) % 11);
    CMatrix<float>* mapArgument = c.map ? &map : nullptr;
    const auto solve = [&](CTensor<float>& flow) {
      COpticFlow::warpingGeometric(first, second, flow, mu, mv, mw, mapArgument, 0.0f, 9.0f, 300.0f,
                                   1.5f, 0.3f, 0.95f, 5, c.inner, 1.85f);
    };
    CTensor<float> reference;
    selectPlain();
    solve(reference);
    for (const FastPath& path : fastPaths()) {
      SCOPED_TRACE(describe(path));
      select(path);
      CTensor<float> flow;
      solve(flow);
      ASSERT_TRUE(sameTensors(reference, flow));
    }
  }
}

TEST(SolverFastPath, presmoothingAndSurplusPlanesGiveThePlainBits) {
  // sigma > 0 smooths both frames; the second frame and the match tensors
  // carry more planes than are used.
  const SettingsScope restore;
  const CTensor<float> first = shiftedTexture(33, 27, 2, 0, 0);
  const CTensor<float> second = shiftedTexture(33, 27, 3, -0.75, 0.5);
  CTensor<float> mu, mv, mw;
  makeMatches(33, 27, 2, mu, mv, mw);
  CTensor<float> u1(33, 27, 1);
  std::copy(mu.data(), mu.data() + u1.size(), u1.data());
  const auto solve = [&](CTensor<float>& flow) {
    COpticFlow::warpingGeometric(first, second, flow, u1, mv, mw, nullptr, 1.2f, 9.0f, 300.0f, 3.0f,
                                 0.0f, 0.95f, 3, 4, 1.85f);
  };
  CTensor<float> reference;
  selectPlain();
  solve(reference);
  for (const FastPath& path : fastPaths()) {
    SCOPED_TRACE(describe(path));
    select(path);
    CTensor<float> flow;
    solve(flow);
    ASSERT_TRUE(sameTensors(reference, flow));
  }
}

struct InnerCase {
  const char* name;
  int W, H, C, K;
  int outer, inner;
};

TEST(SolverFastPath, nonlinearIterationGivesThePlainBitsOnEveryPath) {
  // Random frames, flow, map and candidates (some weights <= 0), a mask with
  // holes. Sizes down to one row or column and a single pixel; 5, 10 and 20
  // sweeps fill the narrow and the wide lanes with one or more chunks; one
  // sweep of one or two rows has fewer keys than a team has threads.
  // clang-format off
  const InnerCase cases[] = {{"61x37",  61, 37, 3, 2, 3, 4}, {"50x40 20 sweeps", 50, 40, 1, 1, 2, 20},
                             {"53x29 5 sweeps", 53, 29, 2, 1, 2, 5},
                             {"43x31 10 sweeps", 43, 31, 1, 2, 2, 10},
                             {"1x9",     1,  9, 3, 1, 2, 3}, {"9x1", 9, 1, 2, 1, 2, 3},
                             {"2x2",     2,  2, 1, 1, 2, 3}, {"1x1", 1, 1, 3, 1, 2, 2},
                             {"9x1 1 sweep", 9, 1, 2, 1, 2, 1}, {"7x2 1 sweep", 7, 2, 1, 1, 2, 1},
                             {"17x3 K0", 17, 3, 3, 0, 2, 3}};
  // clang-format on
  const SettingsScope restore;
  for (const InnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sequence r;
    CTensor<float> first(c.W, c.H, c.C), second(c.W, c.H, c.C), flow(c.W, c.H, 2);
    CTensor<float> mu(c.W, c.H, c.K), mv(c.W, c.H, c.K), mw(c.W, c.H, c.K);
    CMatrix<float> mask(c.W, c.H), map(c.W, c.H);
    for (int i = 0; i < first.size(); ++i) {
      first.data()[i] = r.next(0, 255);
      second.data()[i] = first.data()[i] + r.next(-20, 20);
    }
    for (int i = 0; i < flow.size(); ++i) flow.data()[i] = r.next(-2, 2);
    for (int i = 0; i < mu.size(); ++i) {
      mu.data()[i] = r.next(-3, 3);
      mv.data()[i] = r.next(-3, 3);
      mw.data()[i] = r.next(-0.5f, 1);
    }
    for (int i = 0; i < mask.size(); ++i) mask.data()[i] = r.next(0, 1) < 0.2f ? 0.0f : 1.0f;
    for (int i = 0; i < map.size(); ++i) map.data()[i] = r.next(0, 0.3f);
    const auto solve = [&](CTensor<float>& result) {
      result = flow;
      COpticFlow::nonlinearIteration(first, second, mask, mu, mv, mw, result, &map, 2.0f, 30.0f,
                                     0.7f, 0.5f, c.outer, c.inner, 1.85f);
    };
    CTensor<float> reference;
    selectPlain();
    solve(reference);
    for (const FastPath& path : fastPaths()) {
      SCOPED_TRACE(describe(path));
      select(path);
      CTensor<float> result;
      solve(result);
      ASSERT_TRUE(sameTensors(reference, result));
    }
  }
}

TEST(SolverFastPath, zeroMatchPlanesFailAsOnThePlainPath) {
  // Without match planes the plain path refuses the empty copy it makes of
  // them: on the first pyramid level (30 x 20), else on the first refinement
  // pass (12 x 40, after the pass at level 0). The fast path reports the same
  // and leaves the same flow.
  const SettingsScope restore;
  for (const int W : {30, 12}) {
    SCOPED_TRACE(W);
    const int H = W == 30 ? 20 : 40;
    const CTensor<float> first = shiftedTexture(W, H, 3, 0, 0);
    const CTensor<float> second = shiftedTexture(W, H, 3, 0.5, 0);
    CTensor<float> none(W, H, 0);
    std::string messages[2];
    CTensor<float> flows[2];
    for (int fast = 0; fast < 2; ++fast) {
      if (fast)
        select(FastPath{2, NExecution::Isa::generic, true, 0});
      else
        selectPlain();
      messages[fast] = captureCerr([&] {
        EXPECT_THROW(COpticFlow::warpingGeometric(first, second, flows[fast], none, none, none,
                                                  nullptr, 0.0f, 9.0f, 300.0f, 1.0f, 0.0f, 0.95f,
                                                  5, 5, 1.85f),
                     ETensorIncompatibleSize);
      });
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_FALSE(messages[0].empty());
    ASSERT_TRUE(sameTensors(flows[0], flows[1]));
    EXPECT_EQ(flows[1].xSize(), W);
  }
}

TEST(SolverFastPath, warpKernelGivesThePlainBits) {
  // Positions inside, in (-1, 0) (cell 0, extrapolated), at -1 and at the last
  // sample (the cell leaves the frame), far outside, infinite and NaN, and
  // -0; 2 x 2 has a single cell, 7 x 3 and 37 x 5 a tail after whole vectors.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float special[] = {-0.5f, -1.0f, -0.999f, 0.0f, -0.0f, 1e30f, -1e30f, inf, -inf, nan};
  const int sizes[][2] = {{2, 2}, {7, 3}, {37, 5}};
  for (const NExecution::Isa isa :
       {NExecution::Isa::generic, NExecution::Isa::avx2, NExecution::Isa::avx512}) {
    if (!NExecution::supported(isa)) continue;
    for (const auto& size : sizes) {
      const int W = size[0], H = size[1];
      SCOPED_TRACE(::testing::Message() << NExecution::isaName(isa) << " " << W << "x" << H);
      Sequence r;
      CTensor<float> first(W, H, 3), second(W, H, 3), flow(W, H, 2);
      for (int i = 0; i < first.size(); ++i) first.data()[i] = r.next(-50.0f, 300.0f);
      for (int i = 0; i < second.size(); ++i) second.data()[i] = r.next(-50.0f, 300.0f);
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const int i = y * W + x;
          // Every few pixels one component lands on a special position.
          flow(x, y, 0) = i % 5 == 1 ? special[i / 5 % 10] - x : r.next(-3.0f, 3.0f);
          flow(x, y, 1) = i % 7 == 3 ? special[i / 7 % 10] - y : r.next(-2.0f, 2.0f);
        }
      CTensor<float> plain(W, H, 3);
      CMatrix<float> plainMask(W, H);
      plainMask = 1.0f;
      COpticFlow::warpByFlow(first, second, flow, plain, plainMask);
      std::vector<float> warped(3 * W * H, 7.0f), mask(W * H, 7.0f), scratch(3 * W);
      const COpticFlow::WarpJob job{
          W, H, 3, first.data(), second.data(), flow.data(), warped.data(), mask.data()};
      COpticFlow::solverKernels(isa).warpRows(job, scratch.data(), 0, H);
      for (int i = 0; i < W * H; ++i) ASSERT_TRUE(sameBits(plainMask.data()[i], mask[i])) << i;
      for (int i = 0; i < 3 * W * H; ++i) ASSERT_TRUE(sameBits(plain.data()[i], warped[i])) << i;
    }
  }
}

struct AreaCase {
  int W, H, w, h;
};

TEST(SolverFastPath, areaDownsamplingGivesThePlainBits) {
  // The pass along x takes rows in blocks of 16 and 8 lanes, then 4 and 1
  // (H = 31 = 16 + 8 + 4 + 3); it holds 64 source and 64 target columns at a
  // time and transposes them in tiles of 8: 203 -> 150 and 129 -> 128 cross
  // both kinds of block, 203 -> 202 keeps nearly every column, 203 -> 5 and
  // 64 -> 1 span many source blocks per target, W = 7 has no whole tile.
  // Heights below 8 and kept widths take the other paths.
  // clang-format off
  const AreaCase cases[] = {{203, 31, 150, 20}, {203, 31, 202, 31}, {203, 29,   5,  3},
                            {129, 24, 128, 23}, { 64, 40,   1, 40}, {  7, 16,   3, 16},
                            {130,  7,  64,  7}, { 50, 33,  50, 20}, { 97, 61,  92, 58}};
  // clang-format on
  Sequence r;
  for (const AreaCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << " -> " << c.w << "x" << c.h);
    CMatrix<float> plane(c.W, c.H);
    for (int i = 0; i < c.W * c.H; ++i) {
      // Zeros, negative zeros and values of both signs.
      const int kind = i % 7;
      plane.data()[i] = kind == 0 ? 0.0f : kind == 1 ? -0.0f : r.next(-300.0f, 300.0f);
    }
    std::vector<float> fast(static_cast<std::size_t>(c.w) * c.h, 1.0f);
    COpticFlow::areaDownsampleFast(plane.data(), c.W, c.H, fast.data(), c.w, c.h);
    plane.downsample(c.w, c.h);
    for (int i = 0; i < c.w * c.h; ++i) ASSERT_TRUE(sameBits(plane.data()[i], fast[i])) << i;
  }
}

}  // namespace
