// The variational solver: diffusivity, the inner iteration and the
// coarse-to-fine scheme around it.
#include <cmath>
#include <vector>

#include "../src/solver/solverSeam.h"
#include "testing.h"
#include "vort/CFilter.h"
#include "vort/CMatrix.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/NFilter.h"

namespace {

const float kThousand = 1000.0f;  // 1 / sqrt(0 + 1e-6): the weight of a flat pair

float psiPrime(double s) { return static_cast<float>(1.0 / std::sqrt(s + 1e-6)); }

// A smooth texture with several orientations and wavelengths of 9 to 40 pixels,
// values within 0..255, defined everywhere so that it can be shifted exactly.
double texture(double x, double y, int c) {
  const double p = 0.7 * c;
  return 128.0 + 45.0 * std::sin(0.31 * x + 0.17 * y + p) + 35.0 * std::cos(0.23 * y - 0.11 * x) +
         20.0 * std::sin(0.47 * x + p) * std::cos(0.41 * y - p) +
         10.0 * std::sin(0.16 * x - 0.69 * y);
}

// Frame with planes texture(x - shiftX, y - shiftY, c).
CTensor<float> shiftedTexture(int xSize, int ySize, int planes, double shiftX, double shiftY) {
  CTensor<float> frame(xSize, ySize, planes);
  for (int c = 0; c < planes; ++c)
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x)
        frame(x, y, c) = static_cast<float>(texture(x - shiftX, y - shiftY, c));
  return frame;
}

// Deterministic values in [lo, hi).
struct Sequence {
  unsigned state = 12345u;
  float next(float lo, float hi) {
    state = state * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(state >> 8) / 16777216.0f;
  }
};

bool sameTensors(const CTensor<float>& a, const CTensor<float>& b) {
  if (a.xSize() != b.xSize() || a.ySize() != b.ySize() || a.zSize() != b.zSize()) return false;
  for (int i = 0; i < a.size(); ++i)
    if (!sameBits(a.data()[i], b.data()[i])) return false;
  return true;
}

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
