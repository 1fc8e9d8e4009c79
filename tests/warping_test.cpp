// The coarse-to-fine scheme: warping, the pass plan and warpingGeometric.
#include <cmath>
#include <vector>

#include "../src/solver/solverSeam.h"
#include "solverTesting.h"
#include "testing.h"
#include "vort/CMatrix.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"

namespace {

// Arguments of warpingGeometric besides the frames; the pipeline's values.
struct Settings {
  float sigma = 0.0f, alpha = 9.0f, beta = 300.0f, gamma = 1.0f, mapWeight = 0.0f, eta = 0.95f;
  int outer = 5, inner = 5;
  float omega = 1.85f;
};

CTensor<float> solve(const CTensor<float>& first,
                     const CTensor<float>& second,
                     CTensor<float>& matchU,
                     CTensor<float>& matchV,
                     CTensor<float>& matchWeight,
                     const Settings& s,
                     CTensor<float> flow = CTensor<float>()) {
  COpticFlow::warpingGeometric(first, second, flow, matchU, matchV, matchWeight, nullptr, s.sigma,
                               s.alpha, s.beta, s.gamma, s.mapWeight, s.eta, s.outer, s.inner,
                               s.omega);
  return flow;
}

// Without matches: one candidate plane of weight 0.
CTensor<float> solve(const CTensor<float>& first,
                     const CTensor<float>& second,
                     const Settings& s,
                     CTensor<float> flow = CTensor<float>()) {
  CTensor<float> none(first.xSize(), first.ySize(), 1, 0.0f);
  return solve(first, second, none, none, none, s, flow);
}

// What warpingGeometric reports of each pass, reduced to what the tests check.
struct ObservedPass {
  int k, nx, ny, inner;
  float gamma;
  double meanU, meanV;  // flow entering the pass, mean over the central three fifths
  bool maskAllOnes;     // warpMask is 1 everywhere
  bool maskEdgesZero;   // warpMask is 0 in the last column and the last row
  bool anyMatch;        // some match weight > 0 on the level
};
std::vector<ObservedPass> gObserved;

void recordPass(const COpticFlow::PassReport& r) {
  ObservedPass o{r.k, r.nx, r.ny, r.innerIterations, r.gamma, 0.0, 0.0, true, true, false};
  const CTensor<float>& flow = *r.flow;
  const CMatrix<float>& mask = *r.warpMask;
  int n = 0;
  for (int y = r.ny / 5; y < r.ny - r.ny / 5; ++y)
    for (int x = r.nx / 5; x < r.nx - r.nx / 5; ++x, ++n) {
      o.meanU += flow(x, y, 0);
      o.meanV += flow(x, y, 1);
    }
  o.meanU /= n;
  o.meanV /= n;
  for (int y = 0; y < r.ny; ++y)
    for (int x = 0; x < r.nx; ++x) {
      if (mask(x, y) != 1.0f) o.maskAllOnes = false;
      if ((x == r.nx - 1 || y == r.ny - 1) && mask(x, y) != 0.0f) o.maskEdgesZero = false;
    }
  for (int i = 0; i < r.matchWeight->size(); ++i)
    if (r.matchWeight->data()[i] > 0.0f) o.anyMatch = true;
  gObserved.push_back(o);
}

struct ObserverScope {
  ObserverScope() {
    gObserved.clear();
    COpticFlow::passObserver = recordPass;
  }
  ~ObserverScope() { COpticFlow::passObserver = nullptr; }
};

// A 32 x 32 square of its own texture at (16, 32) on a textured background of
// 96 x 96, moved by `shift` pixels to the right in the second frame.
void movingSquare(CTensor<float>& first, CTensor<float>& second, int shift) {
  const int W = 96, H = 96, x0 = 16, y0 = 32, side = 32;
  first.setSize(W, H, 3);
  second.setSize(W, H, 3);
  auto inside = [&](int x, int y, int left) {
    return x >= left && x < left + side && y >= y0 && y < y0 + side;
  };
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const double background = texture(x, y, c);
        const double square1 = 255.0 - texture(1.7 * (x - x0), 1.7 * (y - y0), c + 1);
        const double square2 = 255.0 - texture(1.7 * (x - x0 - shift), 1.7 * (y - y0), c + 1);
        first(x, y, c) = static_cast<float>(inside(x, y, x0) ? square1 : background);
        second(x, y, c) = static_cast<float>(inside(x, y, x0 + shift) ? square2 : background);
      }
}

}  // namespace

// ---- warping ----

TEST(Warping, zeroFlowMasksTheLastColumnAndRow) {
  // The cell [x, x + 1] of the last column leaves the frame even without motion;
  // there the warped frame takes the first frame's value.
  const CTensor<float> first = shiftedTexture(5, 4, 2, 0, 0),
                       second = shiftedTexture(5, 4, 2, 9, 9);
  const CTensor<float> flow = constantFlow(5, 4, 0.0f, 0.0f);
  CTensor<float> warped(5, 4, 2);
  CMatrix<float> mask(5, 4, 1.0f);
  COpticFlow::warpByFlow(first, second, flow, warped, mask);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        const bool outside = x == 4 || y == 3;
        EXPECT_EQ(mask(x, y), outside ? 0.0f : 1.0f) << x << "," << y;
        EXPECT_TRUE(sameBits(outside ? first(x, y, c) : second(x, y, c), warped(x, y, c)))
            << x << "," << y << "," << c;
      }
}

TEST(Warping, positionsBetweenMinusOneAndZeroExtrapolateLinearly) {
  // trunc(-0.5) = 0: the cell [0, 1] is used with weight -0.5 on column 1. At
  // -1 or beyond the cell starts at -1 and the pixel is outside.
  CTensor<float> first(4, 3, 1, 7.0f), second(4, 3, 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) second(x, y, 0) = static_cast<float>(10 * x + 100 * y);
  CTensor<float> flow = constantFlow(4, 3, 0.0f, 0.0f);
  flow(0, 0, 0) = -0.5f;  // to (-0.5, 0)
  flow(0, 1, 1) = -1.5f;  // to (0, -0.5)
  flow(1, 1, 0) = -2.0f;  // to (-1, 1): outside
  CTensor<float> warped(4, 3, 1);
  CMatrix<float> mask(4, 3, 1.0f);
  COpticFlow::warpByFlow(first, second, flow, warped, mask);
  // 1.5 * 0 - 0.5 * 10, and 1.5 * 0 - 0.5 * 100.
  EXPECT_TRUE(sameBits(-5.0f, warped(0, 0, 0)));
  EXPECT_TRUE(sameBits(-50.0f, warped(0, 1, 0)));
  EXPECT_EQ(mask(0, 0), 1.0f);
  EXPECT_EQ(mask(0, 1), 1.0f);
  EXPECT_EQ(mask(1, 1), 0.0f);
  EXPECT_TRUE(sameBits(7.0f, warped(1, 1, 0)));
}

TEST(Warping, bilinearWeightsRoundEachLineOnce) {
  // top = 0.75 * 1 + 0.25 * 2 = 1.25, bottom = 0.75 * 5 + 0.25 * 6 = 5.25,
  // value = 0.5 * 1.25 + 0.5 * 5.25 = 3.25.
  CTensor<float> first(3, 3, 1, 0.0f), second(3, 3, 1);
  for (int i = 0; i < 9; ++i) second.data()[i] = static_cast<float>(i + 1 + (i / 3));
  CTensor<float> flow = constantFlow(3, 3, 0.0f, 0.0f);
  flow(0, 0, 0) = 0.25f;
  flow(0, 0, 1) = 0.5f;
  CTensor<float> warped(3, 3, 1);
  CMatrix<float> mask(3, 3, 1.0f);
  COpticFlow::warpByFlow(first, second, flow, warped, mask);
  EXPECT_TRUE(sameBits(3.25f, warped(0, 0, 0)));
}

// ---- pass plan ----

TEST(WarpingPlan, levelsAndPassesForTypicalAndTinyFrames) {
  // 640 x 480 at eta 0.95: 0.95^67 * 480 = 15.4 >= 15 > 0.95^68 * 480, levels
  // 67 .. 0 all differ in size, so 68 pyramid passes and 5 refinement passes.
  // Sides of 19 or less keep their size from level 0 to level 1
  // (ceil(0.95 N) = N), so level 0 and the refinement are skipped.
  // clang-format off
  struct PlanCase { const char* name; int W, H; float eta; int L, passes, firstK, firstW, firstH; };
  const PlanCase cases[] = {
      {"640x480",     640, 480, 0.95f, 67, 73, 67,  21, 16},
      {"15x40",        15,  40, 0.95f,  0,  6,  0,  15, 40},
      {"16x16",        16,  16, 0.95f,  1,  1,  1,  16, 16},
      {"15x15",        15,  15, 0.95f,  0,  0,  0,   0,  0},
      {"3x2",           3,   2, 0.95f,  0,  0,  0,   0,  0},
      {"etaOne",      640, 480, 1.0f,   0,  0,  0,   0,  0},
      {"etaAboveOne",  64,  48, 1.5f,   0,  6,  0,  64, 48},
  };
  // clang-format on
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(COpticFlow::topLevel(c.W, c.H, c.eta), c.L);
    const std::vector<COpticFlow::SolverPass> passes = COpticFlow::solverPasses(c.W, c.H, c.eta);
    ASSERT_EQ(static_cast<int>(passes.size()), c.passes);
    if (passes.empty()) continue;
    EXPECT_EQ(passes.front().k, c.firstK);
    EXPECT_EQ(passes.front().nx, c.firstW);
    EXPECT_EQ(passes.front().ny, c.firstH);
    EXPECT_EQ(passes.back().nx, c.passes > 1 ? c.W : c.firstW);
  }
  // 640 x 480: k runs 67 .. -5 without a gap, each level smaller than the next finer.
  const std::vector<COpticFlow::SolverPass> passes = COpticFlow::solverPasses(640, 480, 0.95f);
  for (int i = 0; i < 73; ++i) {
    EXPECT_EQ(passes[i].k, 67 - i);
    EXPECT_GT(passes[i].nx, passes[i].cx);
    if (i > 0 && passes[i].k >= 0) {
      EXPECT_EQ(passes[i].cx, passes[i - 1].nx);
    }
  }
}

TEST(WarpingGeometric, runsThePlannedPassesWithDoubledSweepsAndScaledGamma) {
  // 40 x 24: L = 9 (0.95^9 * 24 = 15.1), so 10 pyramid passes and 5 refinement
  // passes; 15 x 40 has only full-size passes; 16 x 16 only the pass k = 1.
  // Matches everywhere: they reach every pyramid pass and no refinement pass.
  // clang-format off
  struct RunCase { int W, H; };
  const RunCase cases[] = {{40, 24}, {15, 40}, {16, 16}, {15, 15}};
  // clang-format on
  Settings s;
  s.gamma = 2.0f;
  for (const RunCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H);
    const std::vector<COpticFlow::SolverPass> plan = COpticFlow::solverPasses(c.W, c.H, 0.95f);
    const int L = COpticFlow::topLevel(c.W, c.H, 0.95f);
    CTensor<float> matchU(c.W, c.H, 1, 0.5f), matchV(c.W, c.H, 1, 0.25f), weight(c.W, c.H, 1, 1.0f);
    ObserverScope observe;
    const CTensor<float> flow =
        solve(shiftedTexture(c.W, c.H, 3, 0, 0), shiftedTexture(c.W, c.H, 3, 0.5, 0.25), matchU,
              matchV, weight, s);
    EXPECT_EQ(flow.xSize(), c.W);
    EXPECT_EQ(flow.ySize(), c.H);
    EXPECT_EQ(flow.zSize(), 2);
    ASSERT_EQ(gObserved.size(), plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      const ObservedPass& o = gObserved[i];
      SCOPED_TRACE(::testing::Message() << "k=" << o.k);
      EXPECT_EQ(o.k, plan[i].k);
      EXPECT_EQ(o.nx, plan[i].nx);
      EXPECT_EQ(o.ny, plan[i].ny);
      EXPECT_EQ(o.inner, o.k < 0 ? 10 : 5);
      const float gammaLevel = static_cast<float>(2.0 * std::pow(double(0.95f), plan[i].level));
      EXPECT_TRUE(sameBits(gammaLevel, o.gamma));
      // The top pass compares the unwarped frames; every other pass warps,
      // which always leaves the last column and row.
      EXPECT_EQ(o.maskAllOnes, o.k == L);
      EXPECT_EQ(o.maskEdgesZero, o.k != L);
      EXPECT_EQ(o.anyMatch, o.k >= 0);
    }
  }
}

TEST(WarpingGeometric, tinyFrameOrNoOuterIterationsGiveZeroFlowAtFullSize) {
  // The flow argument holds data of another size; it comes back reset to the
  // frame's size, and zero when no pass runs or no pass iterates.
  Settings noOuter, negativeOuter, plain;
  noOuter.outer = 0;
  negativeOuter.outer = -2;
  // clang-format off
  struct ZeroCase { const char* name; int W, H; const Settings* s; };
  const ZeroCase cases[] = {{"15x15", 15, 15, &plain},
                            {"outer0", 24, 20, &noOuter},
                            {"outerNegative", 24, 20, &negativeOuter}};
  // clang-format on
  for (const ZeroCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CTensor<float> flow =
        solve(shiftedTexture(c.W, c.H, 3, 0, 0), shiftedTexture(c.W, c.H, 3, 1, 1), *c.s,
              constantFlow(7, 3, 5.0f, 5.0f));
    ASSERT_EQ(flow.xSize(), c.W);
    ASSERT_EQ(flow.ySize(), c.H);
    ASSERT_EQ(flow.zSize(), 2);
    for (int i = 0; i < flow.size(); ++i) ASSERT_TRUE(sameBits(0.0f, flow.data()[i])) << i;
  }
  // A 1 x 1 frame runs at full size for eta > 1. Black in the first frame: no
  // gradient, no neighbour, no match, so its equation is 0 = 0 and the flow
  // stays 0 rather than becoming 0 / 0.
  Settings etaAboveOne;
  etaAboveOne.eta = 1.5f;
  const CTensor<float> flow =
      solve(CTensor<float>(1, 1, 3, 0.0f), CTensor<float>(1, 1, 3, 100.0f), etaAboveOne);
  EXPECT_TRUE(sameBits(0.0f, flow(0, 0, 0)));
  EXPECT_TRUE(sameBits(0.0f, flow(0, 0, 1)));
}

TEST(WarpingGeometric, flowArgumentOfAnotherSizeDoesNotChangeTheResult) {
  const CTensor<float> first = shiftedTexture(24, 20, 3, 0, 0);
  const CTensor<float> second = shiftedTexture(24, 20, 3, 0.5, -0.5);
  Settings s, negativeSigma;
  negativeSigma.sigma = -1.0f;
  const CTensor<float> fresh = solve(first, second, s);
  const CTensor<float> reused = solve(first, second, s, constantFlow(3, 50, 9.0f, -9.0f));
  EXPECT_EQ(reused.xSize(), 24);
  EXPECT_EQ(reused.ySize(), 20);
  EXPECT_TRUE(sameTensors(fresh, reused));
  // No presmoothing for sigma <= 0: the same bits as sigma = 0.
  EXPECT_TRUE(sameTensors(fresh, solve(first, second, negativeSigma)));
}

TEST(WarpingGeometric, smoothnessMapIsResampledAndUsed) {
  // A map of zeros adds lambda * 0 = 0 on every level: the same bits as no map.
  // A map of ones adds lambda to every squared gradient and so weakens the
  // smoothness: the result changes.
  const CTensor<float> first = shiftedTexture(24, 20, 3, 0, 0);
  const CTensor<float> second = shiftedTexture(24, 20, 3, 0.5, -0.5);
  CTensor<float> none(24, 20, 1, 0.0f);
  const Settings s;
  const CTensor<float> withoutMap = solve(first, second, s);
  for (const float m : {0.0f, 1.0f}) {
    CMatrix<float> map(24, 20, m);
    CTensor<float> flow;
    COpticFlow::warpingGeometric(first, second, flow, none, none, none, &map, s.sigma, s.alpha,
                                 s.beta, s.gamma, 0.5f, s.eta, s.outer, s.inner, s.omega);
    EXPECT_EQ(sameTensors(withoutMap, flow), m == 0.0f) << "m=" << m;
  }
}

TEST(WarpingGeometric, recoversASubpixelShiftThroughThePyramid) {
  // Second frame = first shifted by (1.5, -0.75), made from the continuous
  // texture. Away from the borders (where the warp leaves the frame and only
  // smoothness fills in) the linearisation around the warped flow converges to
  // the true shift: measured mean endpoint error 0.005 px.
  // On the way down, the flow that enters a level is in pixels of that level:
  // the shift times nx / xSize and ny / ySize. Once the coarse levels have
  // converged (k <= 8 here) it is within 1.2 % of that (measured); a flow carried
  // over without the size ratio of the levels would be 5 % short.
  const int W = 64, H = 48, margin = 8;
  CTensor<float> flow;
  {
    ObserverScope observe;
    flow = solve(shiftedTexture(W, H, 3, 0, 0), shiftedTexture(W, H, 3, 1.5, -0.75), Settings());
    for (const ObservedPass& o : gObserved) {
      if (o.k > 8) continue;
      SCOPED_TRACE(::testing::Message() << "k=" << o.k);
      EXPECT_NEAR(o.meanU / (1.5 * o.nx / W), 1.0, 0.025);
      EXPECT_NEAR(o.meanV / (-0.75 * o.ny / H), 1.0, 0.025);
    }
  }
  double sum = 0.0;
  int count = 0;
  for (int y = margin; y < H - margin; ++y)
    for (int x = margin; x < W - margin; ++x, ++count)
      sum += std::hypot(flow(x, y, 0) - 1.5, flow(x, y, 1) + 0.75);
  EXPECT_LT(sum / count, 0.05);
}

TEST(WarpingGeometric, followsASingleMatchPlaneOverALargeShift) {
  // A textured square moves 20 px, beyond the reach of the linearised data term
  // even on the coarsest level (measured without matches: mean u = -1.5 on the
  // square). One match plane marks (20, 0) on every fourth pixel of the square;
  // the pyramid passes carry it over, and the refinement passes keep it with the
  // data term alone. Inside the square (4 px from its edges) the endpoint error
  // must be far below a pixel (measured 0.00002 px); the static background
  // stays at rest (measured 0.0000 px over the top 16 rows).
  CTensor<float> first, second;
  movingSquare(first, second, 20);
  CTensor<float> matchU(96, 96, 1, 0.0f), matchV(96, 96, 1, 0.0f), weight(96, 96, 1, 0.0f);
  for (int y = 32; y < 64; y += 4)
    for (int x = 16; x < 48; x += 4) {
      matchU(x, y, 0) = 20.0f;
      weight(x, y, 0) = 1.0f;
    }
  const CTensor<float> flow = solve(first, second, matchU, matchV, weight, Settings());
  double square = 0.0, background = 0.0;
  int nSquare = 0, nBackground = 0;
  for (int y = 36; y < 60; ++y)
    for (int x = 20; x < 44; ++x, ++nSquare)
      square += std::hypot(flow(x, y, 0) - 20, flow(x, y, 1));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 96; ++x, ++nBackground)
      background += std::hypot(flow(x, y, 0), flow(x, y, 1));
  EXPECT_LT(square / nSquare, 0.5);
  EXPECT_LT(background / nBackground, 0.1);
}
