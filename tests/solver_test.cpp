// The solver's inner pieces: the diffusivity of the smoothness term and the
// nonlinear inner iteration with its SOR sweeps.
#include <cmath>
#include <vector>

#include "solverTesting.h"
#include "testing.h"
#include "vort/CFilter.h"
#include "vort/CMatrix.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/NFilter.h"

namespace {

const float kThousand = 1000.0f;  // 1 / sqrt(0 + 1e-6): the weight of a flat pair

float psiPrime(double s) { return static_cast<float>(1.0 / std::sqrt(s + 1e-6)); }

// Deterministic values in [lo, hi).
struct Sequence {
  unsigned state = 12345u;
  float next(float lo, float hi) {
    state = state * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
  }
};

}  // namespace

// ---- diffusivity ----

TEST(Diffusivity, constantTotalFlowGivesThousandEverywhere) {
  // u + du = 2.5 and v + dv = -0.75 everywhere: every squared gradient is 0.
  CTensor<float> flow = constantFlow(6, 5, 2.0f, -1.0f),
                 increment = constantFlow(6, 5, 0.5f, 0.25f);
  CMatrix<float> map(6, 5, 3.0f);
  // clang-format off
  struct MapCase { const char* name; CMatrix<float>* map; float weight; };
  const MapCase cases[] = {{"noMap", nullptr, 0.0f}, {"noMapWithWeight", nullptr, 7.0f},
                           {"mapWithWeightZero", &map, 0.0f}};
  // clang-format on
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    CMatrix<float> wx(6, 5, -1.0f), wy(6, 5, -1.0f);
    COpticFlow::diffusivity(flow, increment, wx, wy, c.map, c.weight);
    for (int i = 0; i < wx.size(); ++i) {
      EXPECT_TRUE(sameBits(kThousand, wx.data()[i])) << "i=" << i;
      EXPECT_TRUE(sameBits(kThousand, wy.data()[i])) << "i=" << i;
    }
  }
}

// A unit step between columns 4 and 5 (or rows 4 and 5 when transposed), carried by
// any one of u, v, du, dv. Only the pair across the step has a forward difference;
// the central difference along the step is 0.5 in the two columns beside it, so the
// pairs along the step there weigh 1 / sqrt(0.25 + 1e-6). Everything else is flat.
TEST(Diffusivity, stepEdgeWeighsOnlyTheCrossingAndAdjacentPairs) {
  const float crossing = psiPrime(1.0), adjacent = psiPrime(0.25);
  // clang-format off
  struct StepCase { const char* name; bool inIncrement; int plane; bool transposed; };
  const StepCase cases[] = {{"u", false, 0, false}, {"v", false, 1, false},
                            {"du", true, 0, false}, {"dv", true, 1, false},
                            {"uTransposed", false, 0, true}, {"dvTransposed", true, 1, true}};
  // clang-format on
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int W = c.transposed ? 5 : 8, H = c.transposed ? 8 : 5;
    CTensor<float> flow(W, H, 2, 0.0f), increment(W, H, 2, 0.0f);
    CTensor<float>& carrier = c.inIncrement ? increment : flow;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if ((c.transposed ? y : x) >= 5) carrier(x, y, c.plane) = 1.0f;
    CMatrix<float> wx(W, H), wy(W, H);
    COpticFlow::diffusivity(flow, increment, wx, wy, nullptr, 0.0f);
    // across: pairs that cross the step; along: pairs parallel to it.
    CMatrix<float>& across = c.transposed ? wy : wx;
    CMatrix<float>& along = c.transposed ? wx : wy;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int a = c.transposed ? y : x, b = c.transposed ? x : y;  // across, along the step
        const int alongSize = c.transposed ? W : H;
        const float expectedAlong = (a == 4 || a == 5) && b <= alongSize - 2 ? adjacent : kThousand;
        EXPECT_TRUE(sameBits(a == 4 ? crossing : kThousand, across(x, y))) << x << "," << y;
        EXPECT_TRUE(sameBits(expectedAlong, along(x, y))) << x << "," << y;
      }
  }
}

TEST(Diffusivity, mapAddsWeightedSquareAtThePixelItself) {
  // Flat flow: each entry is psi'(lambda m^2) with m taken at the pixel, not
  // averaged over the pair, and the same for both directions (also the last
  // column and row, which belong to no pair).
  CTensor<float> flow = constantFlow(4, 3, 1.0f, 1.0f), increment(4, 3, 2, 0.0f);
  CMatrix<float> map(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) map(x, y) = static_cast<float>(x + 4 * y);
  CMatrix<float> wx(4, 3), wy(4, 3);
  COpticFlow::diffusivity(flow, increment, wx, wy, &map, 0.5f);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      const float m = map(x, y);
      const float expected = psiPrime(static_cast<double>(0.5f * (m * m)));
      EXPECT_TRUE(sameBits(expected, wx(x, y))) << x << "," << y;
      EXPECT_TRUE(sameBits(expected, wy(x, y))) << x << "," << y;
    }
}

TEST(Diffusivity, outputsOfAnotherSizeTakeTheFlowSize) {
  CTensor<float> flow = constantFlow(5, 4, 0.0f, 0.0f), increment = flow;
  CMatrix<float> wx(2, 2, 0.0f), wy;
  COpticFlow::diffusivity(flow, increment, wx, wy, nullptr, 0.0f);
  EXPECT_EQ(wx.xSize(), 5);
  EXPECT_EQ(wy.ySize(), 4);
  EXPECT_TRUE(sameBits(kThousand, wy(4, 3)));
}

// ---- nonlinearIteration ----

namespace {

// Inputs of one inner iteration on a small level.
struct Level {
  CTensor<float> first, second, matchU, matchV, matchWeight, flow;
  CMatrix<float> mask;
  Level(int W, int H, int C, int K)
      : first(W, H, C),
        second(W, H, C),
        matchU(W, H, K, 0.0f),
        matchV(W, H, K, 0.0f),
        matchWeight(W, H, K, 0.0f),
        flow(W, H, 2, 0.0f),
        mask(W, H, 1.0f) {}
  void run(float alpha,
           float beta,
           float gamma,
           int outer,
           int inner,
           float omega = 1.85f,
           CMatrix<float>* map = nullptr,
           float mapWeight = 0.0f) {
    COpticFlow::nonlinearIteration(first, second, mask, matchU, matchV, matchWeight, flow, map,
                                   alpha, beta, gamma, mapWeight, outer, inner, omega);
  }
};

// The inner iteration written the plain way: eight neighbour-difference planes,
// the neighbour list gathered at every pixel, the denominators formed in the
// update. The library's layout (shared differences, stored denominators, an
// interior loop without tests) must give the same bits.
void plainNonlinearIteration(Level& l,
                             CMatrix<float>* map,
                             float mapWeight,
                             float alpha,
                             float beta,
                             float gamma,
                             int outer,
                             int inner,
                             float omega) {
  const int W = l.first.xSize(), H = l.first.ySize(), C = l.first.zSize(), K = l.matchU.zSize();
  std::vector<float> J[6], T[6];  // 11 22 33 12 13 23
  for (int e = 0; e < 6; ++e) J[e].assign(W * H, 0.0f), T[e].assign(W * H, 0.0f);
  CDerivative<float> d5(5);
  for (int c = 0; c < C; ++c) {
    CMatrix<float> I(W, H), Iz(W, H), Ix(W, H), Iy(W, H), Ixx(W, H), Ixy(W, H), Iyy(W, H),
        Ixz(W, H), Iyz(W, H);
    l.first.getMatrix(I, c);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) Iz(x, y) = l.second(x, y, c) - I(x, y);
    NFilter::filter(I, Ix, d5, 1), NFilter::filter(I, Iy, 1, d5);
    NFilter::filter(Ix, Ixx, d5, 1), NFilter::filter(Ix, Ixy, 1, d5);
    NFilter::filter(Iy, Iyy, 1, d5);
    NFilter::filter(Iz, Ixz, d5, 1), NFilter::filter(Iz, Iyz, 1, d5);
    for (int i = 0; i < W * H; ++i) {
      const float ix = Ix.data()[i], iy = Iy.data()[i], iz = Iz.data()[i], ixx = Ixx.data()[i],
                  ixy = Ixy.data()[i], iyy = Iyy.data()[i], ixz = Ixz.data()[i],
                  iyz = Iyz.data()[i];
      const float t0 = static_cast<float>(1.0 / std::sqrt(double(ix * ix + iy * iy + 1e-6f)));
      const float tx = static_cast<float>(1.0 / std::sqrt(double(ixx * ixx + ixy * ixy + 1e-6f)));
      const float ty = static_cast<float>(1.0 / std::sqrt(double(ixy * ixy + iyy * iyy + 1e-6f)));
      J[0][i] += t0 * (ix * ix), J[1][i] += t0 * (iy * iy), J[2][i] += t0 * (iz * iz);
      J[3][i] += t0 * ix * iy, J[4][i] += t0 * ix * iz, J[5][i] += t0 * iy * iz;
      T[0][i] += tx * (ixx * ixx) + ty * (ixy * ixy);
      T[1][i] += tx * (ixy * ixy) + ty * (iyy * iyy);
      T[2][i] += tx * (ixz * ixz) + ty * (iyz * iyz);
      T[3][i] += (tx * ixx + ty * iyy) * ixy;
      T[4][i] += tx * ixz * ixx + ty * ixy * iyz;
      T[5][i] += tx * ixz * ixy + ty * iyz * iyy;
    }
  }
  for (int e = 0; e < 6; ++e)
    for (int i = 0; i < W * H; ++i) J[e][i] *= l.mask.data()[i], T[e][i] *= l.mask.data()[i];
  CTensor<float> inc(W, H, 2, 0.0f);
  const float a = 1.0f / alpha;
  // Neighbours left, up, right, down and their differences u(n) - u(p).
  const int ox[4] = {-1, 0, 1, 0}, oy[4] = {0, -1, 0, 1};
  CTensor<float> diffU(W, H, 4, 0.0f), diffV(W, H, 4, 0.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int n = 0; n < 4; ++n) {
        const int nx = x + ox[n], ny = y + oy[n];
        if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
        diffU(x, y, n) = l.flow(nx, ny, 0) - l.flow(x, y, 0);
        diffV(x, y, n) = l.flow(nx, ny, 1) - l.flow(x, y, 1);
      }
  CMatrix<float> gX(W, H), gY(W, H);
  for (int o = 0; o < outer; ++o) {
    COpticFlow::diffusivity(l.flow, inc, gX, gY, map, mapWeight);
    std::vector<float> pD(W * H), pG(W * H), M(W * H, 0.0f), Mu(W * H, 0.0f), Mv(W * H, 0.0f);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int i = y * W + x;
        const float du = inc(x, y, 0), dv = inc(x, y, 1);
        float rD =
            static_cast<float>(double(du * du * J[0][i] + dv * dv * J[1][i] + J[2][i]) +
                               2.0 * double(du * dv * J[3][i] + du * J[4][i] + dv * J[5][i]));
        float rG =
            static_cast<float>(double(du * du * T[0][i] + dv * dv * T[1][i] + T[2][i]) +
                               2.0 * double(du * dv * T[3][i] + du * T[4][i] + dv * T[5][i]));
        if (rD < 0) rD = 0;
        if (rG < 0) rG = 0;
        pD[i] = static_cast<float>(double(a) / std::sqrt(double(rD) + 1e-6));
        pG[i] = static_cast<float>(double(a * gamma) / std::sqrt(double(rG) + 1e-6));
        for (int q = 0; q < K; ++q) {
          const float w = l.matchWeight(x, y, q);
          if (w <= 0) continue;
          const float u = l.flow(x, y, 0), v = l.flow(x, y, 1);
          const float eu = du + u - l.matchU(x, y, q), ev = dv + v - l.matchV(x, y, q);
          const float h = static_cast<float>(double(a * beta * w) /
                                             std::sqrt(double(eu * eu + ev * ev) + 1e-6));
          M[i] += h, Mu[i] += h * (u - l.matchU(x, y, q)), Mv[i] += h * (v - l.matchV(x, y, q));
        }
      }
    for (int s = 0; s < inner; ++s)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const int i = y * W + x;
          float sg = 0, su = 0, sv = 0;
          for (int n = 0; n < 4; ++n) {
            const int nx = x + ox[n], ny = y + oy[n];
            if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
            const float g = n == 0   ? gX(x - 1, y)
                            : n == 1 ? gY(x, y - 1)
                            : n == 2 ? gX(x, y)
                                     : gY(x, y);
            sg += g;
            su += g * (inc(nx, ny, 0) + diffU(x, y, n));
            sv += g * (inc(nx, ny, 1) + diffV(x, y, n));
          }
          float& du = inc(x, y, 0);
          float& dv = inc(x, y, 1);
          du = (1.0f - omega) * du + omega *
                                         (su - pD[i] * (dv * J[3][i] + J[4][i]) -
                                          pG[i] * (dv * T[3][i] + T[4][i]) - Mu[i]) /
                                         (pD[i] * J[0][i] + sg + pG[i] * T[0][i] + M[i]);
          dv = (1.0f - omega) * dv + omega *
                                         (sv - pD[i] * (du * J[3][i] + J[5][i]) -
                                          pG[i] * (du * T[3][i] + T[5][i]) - Mv[i]) /
                                         (sg + pD[i] * J[1][i] + pG[i] * T[1][i] + M[i]);
        }
  }
  for (int i = 0; i < 2 * W * H; ++i) l.flow.data()[i] += inc.data()[i];
}

}  // namespace

TEST(NonlinearIteration, matchesThePlainFormulaBitForBit) {
  // Random frames, flow, smoothness map and two candidate planes (some weights
  // <= 0), a mask with holes; sizes with 1 and 2 interior columns included.
  // clang-format off
  struct SizeCase { int W, H, C; };
  const SizeCase sizes[] = {{9, 7, 3}, {3, 4, 1}, {4, 3, 2}, {2, 5, 1}};
  // clang-format on
  for (const SizeCase& sc : sizes) {
    SCOPED_TRACE(::testing::Message() << sc.W << "x" << sc.H << "x" << sc.C);
    Sequence r;
    Level lib(sc.W, sc.H, sc.C, 2);
    for (int i = 0; i < lib.first.size(); ++i) {
      lib.first.data()[i] = r.next(0, 255);
      lib.second.data()[i] = lib.first.data()[i] + r.next(-20, 20);
    }
    for (int i = 0; i < lib.flow.size(); ++i) lib.flow.data()[i] = r.next(-2, 2);
    for (int i = 0; i < lib.matchU.size(); ++i) {
      lib.matchU.data()[i] = r.next(-3, 3);
      lib.matchV.data()[i] = r.next(-3, 3);
      lib.matchWeight.data()[i] = r.next(-0.5f, 1);
    }
    for (int i = 0; i < lib.mask.size(); ++i)
      lib.mask.data()[i] = r.next(0, 1) < 0.2f ? 0.0f : 1.0f;
    Level plain = lib;
    CMatrix<float> map(sc.W, sc.H);
    for (int i = 0; i < map.size(); ++i) map.data()[i] = r.next(0, 0.3f);
    lib.run(2.0f, 30.0f, 0.7f, 3, 4, 1.85f, &map, 0.5f);
    plainNonlinearIteration(plain, &map, 0.5f, 2.0f, 30.0f, 0.7f, 3, 4, 1.85f);
    for (int i = 0; i < lib.flow.size(); ++i)
      ASSERT_TRUE(sameBits(plain.flow.data()[i], lib.flow.data()[i])) << "i=" << i;
  }
}

TEST(NonlinearIteration, identicalFramesWithoutMatchesGiveExactlyZeroIncrement) {
  // Iz = 0, zero flow: every numerator is 0. Candidates of weight 0 or below
  // contribute nothing, so they may hold any displacement.
  Level l(12, 9, 3, 2);
  l.first = shiftedTexture(12, 9, 3, 0, 0);
  l.second = l.first;
  for (int i = 0; i < l.matchU.size(); ++i) {
    l.matchU.data()[i] = 4.0f;
    l.matchWeight.data()[i] = (i % 2) ? 0.0f : -1.0f;
  }
  l.run(9.0f, 300.0f, 1.0f, 5, 5);
  for (int i = 0; i < l.flow.size(); ++i) ASSERT_TRUE(sameBits(0.0f, l.flow.data()[i])) << i;
}

TEST(NonlinearIteration, zeroMaskSwitchesDataAndGradientTermsOff) {
  // A second frame unrelated to the first, but masked out everywhere: only the
  // smoothness of the zero flow acts, and the increment stays 0.
  Level l(10, 8, 3, 1);
  l.first = shiftedTexture(10, 8, 3, 0, 0);
  l.second = shiftedTexture(10, 8, 3, 3.3, -2.1);
  l.mask = 0.0f;
  l.run(9.0f, 300.0f, 1.0f, 5, 5);
  for (int i = 0; i < l.flow.size(); ++i) ASSERT_TRUE(sameBits(0.0f, l.flow.data()[i])) << i;
}

TEST(NonlinearIteration, noIterationsLeaveTheFlowUnchanged) {
  const int counts[][2] = {{0, 5}, {5, 0}, {-1, 5}, {5, -3}};
  for (const auto& count : counts) {
    SCOPED_TRACE(::testing::Message() << "outer " << count[0] << " inner " << count[1]);
    Level l(8, 6, 1, 1);
    l.first = shiftedTexture(8, 6, 1, 0, 0);
    l.second = shiftedTexture(8, 6, 1, 1, 1);
    l.flow = constantFlow(8, 6, 0.25f, -0.5f);
    l.matchWeight = 1.0f;
    const CTensor<float> before = l.flow;
    l.run(9.0f, 300.0f, 1.0f, count[0], count[1]);
    EXPECT_TRUE(sameTensors(before, l.flow));
  }
}

TEST(NonlinearIteration, matchesAloneDrawTheFlowToThem) {
  // No data (mask 0) and one candidate (3, -2) everywhere: a uniform flow costs
  // no smoothness, so the fixed point is the match itself. The L1 penalty's
  // weight grows as the flow nears the match, so it gets there within a few
  // outer iterations; measured deviation 2e-6 px.
  Level l(8, 6, 1, 1);
  l.first = shiftedTexture(8, 6, 1, 0, 0);
  l.second = l.first;
  l.mask = 0.0f;
  l.matchU = 3.0f;
  l.matchV = -2.0f;
  l.matchWeight = 1.0f;
  l.run(1.0f, 300.0f, 1.0f, 10, 10);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      EXPECT_NEAR(l.flow(x, y, 0), 3.0f, 1e-3) << x << "," << y;
      EXPECT_NEAR(l.flow(x, y, 1), -2.0f, 1e-3) << x << "," << y;
    }
}
