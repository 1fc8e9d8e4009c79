// One pass of the variational solver: the flow increment (du, dv) that
// minimises the energy linearised around the current flow (u, v).
//
// Euler-Lagrange equations divided by alpha, with a = 1 / alpha and the lagged
// robust weights psiD, psiG, h frozen per outer iteration:
//   psiD (J11 du + J12 dv + J13) + psiG (K11 du + K12 dv + K13)
//     + sum_q h_q (u + du - mu_q) - div(g grad(u + du)) = 0   (and the same for v)
// The tensors are J = sum_c theta0 (Ix, Iy, Iz)^T (Ix, Iy, Iz) and its
// second-derivative counterpart K, both zero where the warp left the frame.
// The linear system is solved by SOR sweeps in Gauss-Seidel order; all sweep
// arithmetic is in float. The normalisations theta, the robust weights and the
// matching weights take their root and quotient in double and are rounded once
// on the store.
//
// Layout: every quantity that stays fixed during a sweep is a whole plane,
// allocated once per call; a sweep reads planes row by row and allocates
// nothing.
#include <cmath>
#include <stdexcept>

#include "CFilter.h"
#include "COpticFlowPart.h"
#include "Exceptions.h"
#include "Execution.h"
#include "NFilter.h"
#include "solverFast.h"

namespace COpticFlow {

namespace {

constexpr float kThetaEps = 1e-6f;  // normalisations: added in float
constexpr double kPsiEps = 1e-6;    // robust weights: added in double

// Planes of the tensors J and K.
enum { k11 = 0, k22 = 1, k33 = 2, k12 = 3, k13 = 4, k23 = 5 };

void requireLevelSize(int xSize, int ySize, int W, int H) {
  if (xSize != W || ySize != H) throw ETensorIncompatibleSize(xSize, W, ySize, H);
}

// r = a^2 T11 + b^2 T22 + T33 + 2 (a b T12 + a T13 + b T23): the two groups in
// float, the doubling and the final sum in double, negative results clipped.
inline float quadraticForm(
    float a, float b, float T11, float T22, float T33, float T12, float T13, float T23) {
  const float squares = a * a * T11 + b * b * T22 + T33;
  const float mixed = a * b * T12 + a * T13 + b * T23;
  const float r =
      static_cast<float>(static_cast<double>(squares) + 2.0 * static_cast<double>(mixed));
  return r < 0.0f ? 0.0f : r;
}

// Read-only planes of one sweep and the increment it updates in place.
// Neighbour differences are stored once per pair as forward differences
//   diffX(x, y) = u(x+1, y) - u(x, y),  diffY(x, y) = u(x, y+1) - u(x, y);
// the difference towards the left / upper neighbour is their negation, and
// fl(a - b) = -fl(b - a) exactly, so du(n) - diff equals du(n) + (u(n) - u(p))
// bit for bit (the sums start at +0, so even the sign of zero agrees).
struct SorPlanes {
  int W, H;
  const float *J12, *J13, *J23, *K12, *K13, *K23;
  const float *psiD, *psiG, *Mu, *Mv;
  const float *denomU, *denomV;  // psiD J11 + sum g + psiG K11 + M, and the v counterpart
  const float *gX, *gY;          // diffusivities of the pairs to the right / below
  const float *uDiffX, *uDiffY, *vDiffX, *vDiffY;
  float *du, *dv;
  float omega, oneMinusOmega;
};

// One Gauss-Seidel update at pixel i = y W + x. Neighbours in the order left,
// up, right, down; the left and upper ones already hold this sweep's values.
template <bool kInterior>
inline void updatePixel(const SorPlanes& p, int x, int y) {
  const int W = p.W;
  const int i = y * W + x;
  const bool hasLeft = kInterior || x > 0;
  const bool hasUp = kInterior || y > 0;
  const bool hasRight = kInterior || x < W - 1;
  const bool hasDown = kInterior || y < p.H - 1;
  float su = 0.0f;
  float sv = 0.0f;
  if (hasLeft) {
    const float g = p.gX[i - 1];
    su += g * (p.du[i - 1] - p.uDiffX[i - 1]);
    sv += g * (p.dv[i - 1] - p.vDiffX[i - 1]);
  }
  if (hasUp) {
    const float g = p.gY[i - W];
    su += g * (p.du[i - W] - p.uDiffY[i - W]);
    sv += g * (p.dv[i - W] - p.vDiffY[i - W]);
  }
  if (hasRight) {
    const float g = p.gX[i];
    su += g * (p.du[i + 1] + p.uDiffX[i]);
    sv += g * (p.dv[i + 1] + p.vDiffX[i]);
  }
  if (hasDown) {
    const float g = p.gY[i];
    su += g * (p.du[i + W] + p.uDiffY[i]);
    sv += g * (p.dv[i + W] + p.vDiffY[i]);
  }
  const float du = p.du[i];
  const float dv = p.dv[i];
  const float numU = p.omega * (su - p.psiD[i] * (dv * p.J12[i] + p.J13[i]) -
                                p.psiG[i] * (dv * p.K12[i] + p.K13[i]) - p.Mu[i]);
  // A pixel without neighbours, data gradient or matches (a 1 x 1 level) has
  // the equation 0 = 0: it takes no correction rather than 0 / 0 = NaN.
  const float denomU = p.denomU[i];
  const float duNew = p.oneMinusOmega * du + (kInterior || denomU != 0.0f ? numU / denomU : 0.0f);
  p.du[i] = duNew;
  const float numV = p.omega * (sv - p.psiD[i] * (duNew * p.J12[i] + p.J23[i]) -
                                p.psiG[i] * (duNew * p.K12[i] + p.K23[i]) - p.Mv[i]);
  const float denomV = p.denomV[i];
  p.dv[i] = p.oneMinusOmega * dv + (kInterior || denomV != 0.0f ? numV / denomV : 0.0f);
}

// One sweep: rows top to bottom, each row left to right. Border pixels test
// which neighbours exist; the interior runs without tests.
void sorSweep(const SorPlanes& p) {
  for (int y = 0; y < p.H; ++y) {
    if (y == 0 || y == p.H - 1 || p.W < 3) {
      for (int x = 0; x < p.W; ++x) updatePixel<false>(p, x, y);
      continue;
    }
    updatePixel<false>(p, 0, y);
    for (int x = 1; x < p.W - 1; ++x) updatePixel<true>(p, x, y);
    updatePixel<false>(p, p.W - 1, y);
  }
}

// One red-black sweep: the red pixels ((x + y) even), then the black ones,
// each in row order. A pixel's neighbours all have the other colour, so the
// order inside a half-sweep does not matter; the fast kernel relies on that.
void redBlackSweep(const SorPlanes& p) {
  for (int colour = 0; colour < 2; ++colour)
    for (int y = 0; y < p.H; ++y)
      for (int x = (y + colour) & 1; x < p.W; x += 2) {
        if (y == 0 || y == p.H - 1 || x == 0 || x == p.W - 1)
          updatePixel<false>(p, x, y);
        else
          updatePixel<true>(p, x, y);
      }
}

}  // namespace

void nonlinearIteration(CTensor<float>& first,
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
                        float omega) {
  nonlinearIterationOrdered(first, warpedSecond, warpMask, matchU, matchV, matchWeight, flow,
                            smoothnessMap, alpha, beta, gamma, smoothnessMapWeight, outerIterations,
                            innerIterations, omega, SweepOrder::gaussSeidel);
}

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
                               SweepOrder order) {
  const int W = first.xSize();
  const int H = first.ySize();
  const int C = first.zSize();
  const int K = matchU.zSize();
  // Sizes that would send the loops below out of bounds.
  requireLevelSize(warpedSecond.xSize(), warpedSecond.ySize(), W, H);
  requireLevelSize(warpMask.xSize(), warpMask.ySize(), W, H);
  requireLevelSize(matchU.xSize(), matchU.ySize(), W, H);
  requireLevelSize(matchV.xSize(), matchV.ySize(), W, H);
  requireLevelSize(matchWeight.xSize(), matchWeight.ySize(), W, H);
  requireLevelSize(flow.xSize(), flow.ySize(), W, H);
  if (smoothnessMap != nullptr)
    requireLevelSize(smoothnessMap->xSize(), smoothnessMap->ySize(), W, H);
  if (warpedSecond.zSize() < C || matchV.zSize() < K || matchWeight.zSize() < K ||
      flow.zSize() != 2)
    throw std::invalid_argument(
        "nonlinearIteration: too few planes in warpedSecond, matchV or matchWeight, or a flow "
        "without 2 planes");

  // The fast path computes the same bits; this one is the reference.
  if (NExecution::settings().path == NExecution::Path::fast) {
    nonlinearIterationFast(first, warpedSecond, warpMask, matchU, matchV, matchWeight, flow,
                           smoothnessMap,
                           SolverConstants{alpha, beta, gamma, smoothnessMapWeight, outerIterations,
                                           innerIterations, omega, order});
    return;
  }

  const int n = W * H;

  // 1. Data tensor J and gradient tensor K, summed over the planes, each plane
  //    with its own normalisation theta.
  CTensor<float> J(W, H, 6, 0.0f);
  CTensor<float> Kt(W, H, 6, 0.0f);
  {
    const CDerivative<float> firstDerivative(5);
    const CDerivative<float> secondDerivative(5);
    CMatrix<float> I(W, H), Iz(W, H), Ix(W, H), Iy(W, H), Ixx(W, H), Ixy(W, H), Iyy(W, H),
        Ixz(W, H), Iyz(W, H);
    float* j[6];
    float* k[6];
    for (int e = 0; e < 6; ++e) {
      j[e] = J.data() + e * n;
      k[e] = Kt.data() + e * n;
    }
    for (int c = 0; c < C; ++c) {
      first.getMatrix(I, c);
      const float* second = warpedSecond.data() + c * n;
      for (int i = 0; i < n; ++i) Iz.data()[i] = second[i] - I.data()[i];
      // Spatial derivatives come from the first frame alone; the warped second
      // frame enters only through the temporal difference.
      NFilter::filter(I, Ix, firstDerivative, 1);
      NFilter::filter(I, Iy, 1, firstDerivative);
      NFilter::filter(Ix, Ixx, secondDerivative, 1);
      NFilter::filter(Ix, Ixy, 1, secondDerivative);
      NFilter::filter(Iy, Iyy, 1, secondDerivative);
      NFilter::filter(Iz, Ixz, secondDerivative, 1);
      NFilter::filter(Iz, Iyz, 1, secondDerivative);
      for (int i = 0; i < n; ++i) {
        const float ix = Ix.data()[i], iy = Iy.data()[i], iz = Iz.data()[i];
        const float ixx = Ixx.data()[i], ixy = Ixy.data()[i], iyy = Iyy.data()[i];
        const float ixz = Ixz.data()[i], iyz = Iyz.data()[i];
        // theta = 1 / sqrt(|grad|^2 + 1e-6): squares and constant in float,
        // root and reciprocal in double.
        const float theta0 =
            static_cast<float>(1.0 / std::sqrt(static_cast<double>(ix * ix + iy * iy + kThetaEps)));
        const float thetaX = static_cast<float>(
            1.0 / std::sqrt(static_cast<double>(ixx * ixx + ixy * ixy + kThetaEps)));
        const float thetaY = static_cast<float>(
            1.0 / std::sqrt(static_cast<double>(ixy * ixy + iyy * iyy + kThetaEps)));
        j[k11][i] += theta0 * (ix * ix);
        j[k22][i] += theta0 * (iy * iy);
        j[k33][i] += theta0 * (iz * iz);
        j[k12][i] += theta0 * ix * iy;
        j[k13][i] += theta0 * ix * iz;
        j[k23][i] += theta0 * iy * iz;
        k[k11][i] += thetaX * (ixx * ixx) + thetaY * (ixy * ixy);
        k[k22][i] += thetaX * (ixy * ixy) + thetaY * (iyy * iyy);
        k[k33][i] += thetaX * (ixz * ixz) + thetaY * (iyz * iyz);
        k[k12][i] += (thetaX * ixx + thetaY * iyy) * ixy;
        k[k13][i] += thetaX * ixz * ixx + thetaY * ixy * iyz;
        k[k23][i] += thetaX * ixz * ixy + thetaY * iyz * iyy;
      }
    }
    // 2. No data or gradient constancy where the warp left the frame.
    const float* mask = warpMask.data();
    for (int e = 0; e < 6; ++e)
      for (int i = 0; i < n; ++i) {
        j[e][i] *= mask[i];
        k[e][i] *= mask[i];
      }
  }

  // 3. Zero increment, forward differences of the flow (fixed for the call).
  CTensor<float> increment(W, H, 2, 0.0f);
  const float a = 1.0f / alpha;
  const float* u = flow.data();
  const float* v = flow.data() + n;
  CMatrix<float> uDiffX(W, H, 0.0f), uDiffY(W, H, 0.0f), vDiffX(W, H, 0.0f), vDiffY(W, H, 0.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int i = y * W + x;
      if (x < W - 1) {
        uDiffX.data()[i] = u[i + 1] - u[i];
        vDiffX.data()[i] = v[i + 1] - v[i];
      }
      if (y < H - 1) {
        uDiffY.data()[i] = u[i + W] - u[i];
        vDiffY.data()[i] = v[i + W] - v[i];
      }
    }

  // Planes recomputed once per outer iteration.
  CMatrix<float> diffusivityX(W, H), diffusivityY(W, H);
  CMatrix<float> psiD(W, H), psiG(W, H), M(W, H), Mu(W, H), Mv(W, H);
  CMatrix<float> denomU(W, H), denomV(W, H);

  float* du = increment.data();
  float* dv = increment.data() + n;
  const float aGamma = a * gamma;
  const float aBeta = a * beta;

  SorPlanes planes;
  planes.W = W;
  planes.H = H;
  planes.J12 = J.data() + k12 * n;
  planes.J13 = J.data() + k13 * n;
  planes.J23 = J.data() + k23 * n;
  planes.K12 = Kt.data() + k12 * n;
  planes.K13 = Kt.data() + k13 * n;
  planes.K23 = Kt.data() + k23 * n;
  planes.psiD = psiD.data();
  planes.psiG = psiG.data();
  planes.Mu = Mu.data();
  planes.Mv = Mv.data();
  planes.denomU = denomU.data();
  planes.denomV = denomV.data();
  planes.gX = diffusivityX.data();
  planes.gY = diffusivityY.data();
  planes.uDiffX = uDiffX.data();
  planes.uDiffY = uDiffY.data();
  planes.vDiffX = vDiffX.data();
  planes.vDiffY = vDiffY.data();
  planes.du = du;
  planes.dv = dv;
  planes.omega = omega;
  planes.oneMinusOmega = 1.0f - omega;

  // 4. Lagged nonlinearity.
  for (int outer = 0; outer < outerIterations; ++outer) {
    NExecution::checkCancelled();
    diffusivity(flow, increment, diffusivityX, diffusivityY, smoothnessMap, smoothnessMapWeight);

    // Robust weights of the data and gradient terms at the current increment.
    const float* j[6];
    const float* k[6];
    for (int e = 0; e < 6; ++e) {
      j[e] = J.data() + e * n;
      k[e] = Kt.data() + e * n;
    }
    for (int i = 0; i < n; ++i) {
      const float rD = quadraticForm(du[i], dv[i], j[k11][i], j[k22][i], j[k33][i], j[k12][i],
                                     j[k13][i], j[k23][i]);
      const float rG = quadraticForm(du[i], dv[i], k[k11][i], k[k22][i], k[k33][i], k[k12][i],
                                     k[k13][i], k[k23][i]);
      psiD.data()[i] =
          static_cast<float>(static_cast<double>(a) / std::sqrt(static_cast<double>(rD) + kPsiEps));
      psiG.data()[i] = static_cast<float>(static_cast<double>(aGamma) /
                                          std::sqrt(static_cast<double>(rG) + kPsiEps));
    }

    // Matching: each candidate with a positive weight pulls with
    // h = a beta w / sqrt(|u + du - m|^2 + 1e-6).
    M = 0.0f;
    Mu = 0.0f;
    Mv = 0.0f;
    for (int q = 0; q < K; ++q) {
      const float* mu = matchU.data() + q * n;
      const float* mv = matchV.data() + q * n;
      const float* w = matchWeight.data() + q * n;
      for (int i = 0; i < n; ++i) {
        if (!(w[i] > 0.0f)) continue;
        const float eu = du[i] + u[i] - mu[i];
        const float ev = dv[i] + v[i] - mv[i];
        const float h =
            static_cast<float>(static_cast<double>(aBeta * w[i]) /
                               std::sqrt(static_cast<double>(eu * eu + ev * ev) + kPsiEps));
        M.data()[i] += h;
        Mu.data()[i] += h * (u[i] - mu[i]);
        Mv.data()[i] += h * (v[i] - mv[i]);
      }
    }

    // Denominators of the SOR update, fixed during the sweeps. The neighbour
    // weights are summed from 0 in the order left, up, right, down.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const int i = y * W + x;
        float gSum = 0.0f;
        if (x > 0) gSum += diffusivityX.data()[i - 1];
        if (y > 0) gSum += diffusivityY.data()[i - W];
        if (x < W - 1) gSum += diffusivityX.data()[i];
        if (y < H - 1) gSum += diffusivityY.data()[i];
        denomU.data()[i] =
            psiD.data()[i] * j[k11][i] + gSum + psiG.data()[i] * k[k11][i] + M.data()[i];
        denomV.data()[i] =
            gSum + psiD.data()[i] * j[k22][i] + psiG.data()[i] * k[k22][i] + M.data()[i];
      }

    for (int sweep = 0; sweep < innerIterations; ++sweep)
      order == SweepOrder::redBlack ? redBlackSweep(planes) : sorSweep(planes);
  }

  // 5. flow += increment.
  float* f = flow.data();
  const float* inc = increment.data();
  for (int i = 0; i < 2 * n; ++i) f[i] += inc[i];
}

}  // namespace COpticFlow
