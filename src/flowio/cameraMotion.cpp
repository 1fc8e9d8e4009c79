// The camera's motion in a flow as a homography, fitted by a fixed-seed
// RANSAC and refined by least squares (see CameraMotion.h), and the flow
// relative to it.
//
// A homography with h33 = 1 through p -> q = p + w(p) gives two linear
// equations per sample, in normalised coordinates p' = (p - centre) s,
// q' = (q - centre) s with s = 2 / max(W, H):
//   h11 x + h12 y + h13 - h31 x X - h32 y X = X
//   h21 x + h22 y + h23 - h31 x Y - h32 y Y = Y
// Four samples solve them exactly (RANSAC's hypotheses); the refinement
// solves their normal equations over all inliers, each row weighted by
// 1 / W of the previous fit so that the algebraic residual approaches the
// distance in pixels. Everything is double, summed in sample order; nothing
// depends on threads or on the instruction set.
#include "CameraMotion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Exceptions.h"
#include "consistencyTerms.h"

namespace NFlowFormats {
namespace {

using namespace NConsistency;

constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ULL;
constexpr double kSingular = 1e-12;  // smallest pivot of a solvable system (normalised units)

// splitmix64: a small generator whose sequence is fixed by its seed on every
// platform (std::uniform_int_distribution is not).
struct CSplitMix {
  std::uint64_t state = kSeed;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

struct Sample {
  double x, y, X, Y;  // normalised p and q
};

// Solves the n x n system A h = b (row major, overwritten) by Gaussian
// elimination with partial pivoting; false when a pivot is below kSingular.
bool solve(double* A, double* b, double* h, int n) {
  for (int k = 0; k < n; ++k) {
    int pivot = k;
    for (int r = k + 1; r < n; ++r)
      if (std::fabs(A[r * n + k]) > std::fabs(A[pivot * n + k])) pivot = r;
    if (!(std::fabs(A[pivot * n + k]) > kSingular)) return false;
    if (pivot != k) {
      for (int c = 0; c < n; ++c) std::swap(A[k * n + c], A[pivot * n + c]);
      std::swap(b[k], b[pivot]);
    }
    for (int r = k + 1; r < n; ++r) {
      const double f = A[r * n + k] / A[k * n + k];
      for (int c = k; c < n; ++c) A[r * n + c] -= f * A[k * n + c];
      b[r] -= f * b[k];
    }
  }
  for (int k = n - 1; k >= 0; --k) {
    double sum = b[k];
    for (int c = k + 1; c < n; ++c) sum -= A[k * n + c] * h[c];
    h[k] = sum / A[k * n + k];
  }
  return true;
}

// The two equation rows of a sample: a . h = X and c . h = Y.
void rows(const Sample& s, double* a, double* c) {
  const double ar[8] = {s.x, s.y, 1, 0, 0, 0, -s.x * s.X, -s.y * s.X};
  const double cr[8] = {0, 0, 0, s.x, s.y, 1, -s.x * s.Y, -s.y * s.Y};
  std::copy(ar, ar + 8, a);
  std::copy(cr, cr + 8, c);
}

// The homography (h33 = 1) through four samples; false when degenerate.
bool throughFour(const Sample* const four[4], double* h) {
  double A[64], b[8];
  for (int i = 0; i < 4; ++i) {
    rows(*four[i], A + 16 * i, A + 16 * i + 8);
    b[2 * i] = four[i]->X;
    b[2 * i + 1] = four[i]->Y;
  }
  return solve(A, b, h, 8);
}

// Squared distance in normalised units between H p and q; infinite when p
// maps to or beyond infinity (W <= 0).
double squaredResidual(const double* h, const Sample& s) {
  const double W = h[6] * s.x + h[7] * s.y + 1.0;
  if (!(W > 0.0)) return HUGE_VAL;
  const double dX = (h[0] * s.x + h[1] * s.y + h[2]) / W - s.X;
  const double dY = (h[3] * s.x + h[4] * s.y + h[5]) / W - s.Y;
  return dX * dX + dY * dY;
}

// Least squares over the samples within `limit2` of h, weighted by 1 / W of
// h; the result in h. False when the system is singular.
bool refine(const std::vector<Sample>& samples, double limit2, double* h) {
  double N[64] = {}, r[8] = {};
  for (const Sample& s : samples) {
    if (!(squaredResidual(h, s) < limit2)) continue;
    const double weight = 1.0 / (h[6] * s.x + h[7] * s.y + 1.0);
    double a[8], c[8];
    rows(s, a, c);
    for (int i = 0; i < 8; ++i) {
      a[i] *= weight;
      c[i] *= weight;
    }
    const double X = s.X * weight, Y = s.Y * weight;
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) N[i * 8 + j] += a[i] * a[j] + c[i] * c[j];
      r[i] += a[i] * X + c[i] * Y;
    }
  }
  double g[8];
  if (!solve(N, r, g, 8)) return false;
  std::copy(g, g + 8, h);
  return true;
}

}  // namespace

int sampleStride(int W, int H) {
  const double pixels = static_cast<double>(W) * H;
  return std::max(1, static_cast<int>(std::floor(std::sqrt(pixels / 10000.0))));
}

CameraMotion fitCameraMotion(const CTensor<float>& flow, const CTensor<float>* other) {
  if (flow.zSize() < 2 || (other && other->zSize() < 2))
    throw EInvalidArgument("fitCameraMotion: flows have two planes (u, v)");
  if (other && (other->xSize() != flow.xSize() || other->ySize() != flow.ySize()))
    throw ETensorIncompatibleSize(flow.xSize(), other->xSize(), flow.ySize(), other->ySize());
  const int W = flow.xSize(), H = flow.ySize();
  CameraMotion camera;
  const int stride = sampleStride(W, H);
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, scale = 2.0 / std::max(W, H);

  // 1. The trusted samples.
  std::vector<Sample> trusted;
  for (int y = stride / 2; y < H; y += stride)
    for (int x = stride / 2; x < W; x += stride) {
      ++camera.samples;
      if (!consistentAt(flow, other, x, y)) continue;
      const double u = flow(x, y, 0), v = flow(x, y, 1);
      const double px = x + u, py = y + v;
      trusted.push_back({(x - cx) * scale, (y - cy) * scale, (px - cx) * scale, (py - cy) * scale});
    }
  camera.trusted = static_cast<long long>(trusted.size());
  const auto share = [&](long long n) { return static_cast<double>(n) / camera.samples; };
  if (camera.trusted < kMinSamples || share(camera.trusted) < kMinTrustedShare) {
    camera.reason = "too little trusted flow to fit the camera's motion";
    return camera;
  }

  // 2. RANSAC, scored on every k-th trusted sample.
  const double limit2 = (kInlierDistance * scale) * (kInlierDistance * scale);
  const std::size_t every = (trusted.size() + kMaxScoredSamples - 1) / kMaxScoredSamples;
  CSplitMix generator;
  double best[8] = {1, 0, 0, 0, 1, 0, 0, 0};
  long long bestScore = -1;
  for (int k = 0; k < kHypotheses; ++k) {
    std::size_t pick[4];
    for (int i = 0; i < 4; ++i) {
      bool again;
      do {
        pick[i] = generator.below(trusted.size());
        again = std::find(pick, pick + i, pick[i]) != pick + i;
      } while (again);
    }
    const Sample* const four[4] = {&trusted[pick[0]], &trusted[pick[1]], &trusted[pick[2]],
                                   &trusted[pick[3]]};
    double h[8];
    if (!throughFour(four, h)) continue;
    long long score = 0;
    for (std::size_t i = 0; i < trusted.size(); i += every)
      if (squaredResidual(h, trusted[i]) < limit2) ++score;
    if (score > bestScore) {
      bestScore = score;
      std::copy(h, h + 8, best);
    }
  }

  // 3. Least squares over the inliers, inliers taken again.
  bool solvable = bestScore > 0;
  for (int k = 0; k < kRefinements && solvable; ++k) solvable = refine(trusted, limit2, best);
  double xMin = HUGE_VAL, xMax = -HUGE_VAL, yMin = HUGE_VAL, yMax = -HUGE_VAL;
  if (solvable)
    for (const Sample& s : trusted)
      if (squaredResidual(best, s) < limit2) {
        ++camera.inliers;
        xMin = std::min(xMin, s.x);
        xMax = std::max(xMax, s.x);
        yMin = std::min(yMin, s.y);
        yMax = std::max(yMax, s.y);
      }
  if (!solvable || camera.inliers < kMinSamples || share(camera.inliers) < kMinInlierShare) {
    camera.reason = "no motion moves enough of the frame to be the camera's";
    return camera;
  }
  if ((xMax - xMin) / scale < kMinSpan * (W - 1) || (yMax - yMin) / scale < kMinSpan * (H - 1)) {
    camera.reason = "the trusted flow covers too little of the frame";
    return camera;
  }

  // Back to pixels: H = T^-1 G T with T p = (p - centre) s.
  //   G = [g0 g1 g2; g3 g4 g5; g6 g7 1]
  const double* g = best;
  const double G[9] = {g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], 1.0};
  const double T[9] = {scale, 0, -cx * scale, 0, scale, -cy * scale, 0, 0, 1};
  const double Ti[9] = {1 / scale, 0, cx, 0, 1 / scale, cy, 0, 0, 1};
  double GT[9], M[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      GT[i * 3 + j] = G[i * 3] * T[j] + G[i * 3 + 1] * T[3 + j] + G[i * 3 + 2] * T[6 + j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      M[i * 3 + j] = Ti[i * 3] * GT[j] + Ti[i * 3 + 1] * GT[3 + j] + Ti[i * 3 + 2] * GT[6 + j];
  // W > 0 at the four corners keeps the whole frame on the near side (W is
  // affine in x and y); the scale makes h33 = 1.
  bool finite = true;
  for (double m : M) finite = finite && std::isfinite(m);
  const double corners[4][2] = {{0, 0}, {W - 1.0, 0}, {0, H - 1.0}, {W - 1.0, H - 1.0}};
  for (const auto& corner : corners)
    finite = finite && M[6] * corner[0] + M[7] * corner[1] + M[8] > 0.0;
  if (!finite) {
    camera.reason = "the fitted motion is degenerate";
    return camera;
  }
  for (int i = 0; i < 9; ++i) camera.H[i] = M[i] / M[8];
  camera.fitted = true;
  return camera;
}

void removeCameraMotion(CTensor<float>& flow, const CameraMotion& camera) {
  if (!camera.fitted) return;
  const double* h = camera.H;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      const double W = h[6] * x + h[7] * y + h[8];
      const double cu = (h[0] * x + h[1] * y + h[2]) / W - x;
      const double cv = (h[3] * x + h[4] * y + h[5]) / W - y;
      flow(x, y, 0) = static_cast<float>(flow(x, y, 0) - cu);
      flow(x, y, 1) = static_cast<float>(flow(x, y, 1) - cv);
    }
}

std::string cameraMotionJSON(const CameraMotion& camera) {
  std::string text = "{\"homography\": ";
  char number[32];
  if (camera.fitted) {
    for (int i = 0; i < 9; ++i) {
      std::snprintf(number, sizeof number, "%.17g", camera.H[i]);
      text += std::string(i % 3 == 0 ? (i == 0 ? "[[" : "], [") : ", ") + number;
    }
    text += "]]";
  } else {
    text += "null, \"reason\": \"" + camera.reason + "\"";
  }
  text += ", \"samples\": " + std::to_string(camera.samples) +
          ", \"trusted\": " + std::to_string(camera.trusted) +
          ", \"inliers\": " + std::to_string(camera.inliers) + "}\n";
  return text;
}

}  // namespace NFlowFormats
