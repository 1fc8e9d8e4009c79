// Point tracks over the flows of consecutive pairs (vort/Tracks.h).
//
// Structure: g the mean of the planes, gx and gy central differences
// (one-sided at the frame's edge), J = sum over the 5 x 5 window (clipped at
// the edge) of [gx^2 gx gy; gx gy gy^2], all in double; the smaller
// eigenvalue (J11 + J22) / 2 - sqrt(((J11 - J22) / 2)^2 + J12^2) is stored
// as float.
//
// A point's step reads the forward flow, the backward flow at its target and
// the flow's derivatives at its real position, each by bilinear interpolation
// of the pixel values the consistency mask uses, in double; the tests are the
// mask's inequalities, so a point on a pixel centre ends exactly where the
// mask is 0.
//
// Refinement (inverse-compositional Lucas-Kanade on the translation p):
// minimise sum_d w(d) [T(d + D) - I(p + d)]^2 over D, linearised:
// D = H^-1 sum_d w(d) grad T(d) e(d), e = (I - mean I) - (T - mean T),
// H = sum_d w(d) grad T grad T^T, with the template's derivatives taken once
// at the seed; then p <- p - D. The patches match while the weighted
// residual sum e^2 stays below a share of the template's sum (T - mean T)^2
// (plus a noise floor): a flat patch, or one unrelated to the template, has
// a residual about as large as the template's variance or larger. The image
// is read bilinearly; patch pixels outside the frame, in the template or the
// image, weigh 0 (so w, the means and H are summed again at every
// iteration). Sums run over the patch in one order, in double.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "../flowio/consistencyTerms.h"
#include "Tracks.h"

namespace NTracks {
namespace {

constexpr int kWindowRadius = 2;  // the 5 x 5 window
constexpr double kPercentile = 0.99;
constexpr int kPatchRadius = 7;  // 15 x 15 pixels
constexpr int kPatchSide = 2 * kPatchRadius + 1;
constexpr int kPatchPixels = kPatchSide * kPatchSide;
constexpr int kIterations = 10;
constexpr double kConverged = 0.01;  // px: a step below this ends the fit
constexpr double kMaxShift = 2.0;    // px from the flow's target
constexpr double kMismatch = 0.8;    // residual / template variance: the patch matches
constexpr double kLost = 0.95;       // ... at the flow's target: the patch is gone
constexpr double kNoiseFloor = 1.0;  // grey levels^2 added to the variance
// The consistency mask's inequalities and derivatives, applied at real positions.
using namespace NFlowFormats::NConsistency;

// The four neighbours of a real position inside the frame and their weights;
// neighbours of weight 0 are left out (so a position on the last row or
// column reads nothing beyond it).
struct Corners {
  int x0, y0;
  double fx, fy;
  Corners(double px, double py)
      : x0(static_cast<int>(std::floor(px))),
        y0(static_cast<int>(std::floor(py))),
        fx(px - x0),
        fy(py - y0) {}
  template <class Value>
  double blend(Value value) const {
    double sum = (1.0 - fx) * (1.0 - fy) * value(x0, y0);
    if (fx > 0.0) sum += fx * (1.0 - fy) * value(x0 + 1, y0);
    if (fy > 0.0) sum += (1.0 - fx) * fy * value(x0, y0 + 1);
    if (fx > 0.0 && fy > 0.0) sum += fx * fy * value(x0 + 1, y0 + 1);
    return sum;
  }
};

bool inside(double px, double py, int xSize, int ySize) {
  return px >= 0.0 && px <= xSize - 1 && py >= 0.0 && py <= ySize - 1;
}

// The patch's Gaussian weights, row by row: exp(-d^2 / (2 sigma^2)) with
// sigma 3.5 px along each axis, written out (a library exp may differ in its
// last bit from one instruction set to another), times each other.
constexpr double kAxisWeight[kPatchRadius + 1] = {
    1.0, 0.9600054412854777, 0.8493658165683124, 0.6925693242051977,
    0.5204501210207021, 0.360447788597821, 0.23006629899380907, 0.1353352832366127};
struct PatchWeights {
  double w[kPatchPixels];
  PatchWeights() {
    for (int k = 0; k < kPatchPixels; ++k) {
      const int dx = k % kPatchSide - kPatchRadius, dy = k / kPatchSide - kPatchRadius;
      w[k] = kAxisWeight[dx < 0 ? -dx : dx] * kAxisWeight[dy < 0 ? -dy : dy];
    }
  }
};
const PatchWeights& patchWeights() {
  static const PatchWeights weights;
  return weights;
}

// The mean of the planes, summed in double from 0 in plane order.
std::vector<double> greyOf(const CTensor<float>& frame) {
  const int W = frame.xSize(), H = frame.ySize(), Z = frame.zSize();
  std::vector<double> grey(static_cast<std::size_t>(W) * H, 0.0);
  if (Z < 1) return grey;
  for (int z = 0; z < Z; ++z)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) grey[static_cast<std::size_t>(y) * W + x] += frame(x, y, z);
  for (double& g : grey) g /= Z;
  return grey;
}

CMatrix<float> smallerEigenvalueOf(const std::vector<double>& grey, int W, int H) {
  CMatrix<float> lambda(W, H, 0.0f);
  if (W < 2 || H < 2) return lambda;
  auto g = [&](int x, int y) { return grey[static_cast<std::size_t>(y) * W + x]; };
  // Products of the derivatives, then the window's sums along x, then along y.
  const std::size_t n = static_cast<std::size_t>(W) * H;
  std::vector<double> j11(n), j12(n), j22(n);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double gx = x == 0       ? g(1, y) - g(0, y)
                        : x == W - 1 ? g(W - 1, y) - g(W - 2, y)
                                     : (g(x + 1, y) - g(x - 1, y)) / 2.0;
      const double gy = y == 0       ? g(x, 1) - g(x, 0)
                        : y == H - 1 ? g(x, H - 1) - g(x, H - 2)
                                     : (g(x, y + 1) - g(x, y - 1)) / 2.0;
      const std::size_t k = static_cast<std::size_t>(y) * W + x;
      j11[k] = gx * gx;
      j12[k] = gx * gy;
      j22[k] = gy * gy;
    }
  std::vector<double> row(n);
  for (std::vector<double>* j : {&j11, &j12, &j22}) {
    std::vector<double>& plane = *j;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double sum = 0.0;
        for (int d = std::max(0, x - kWindowRadius); d <= std::min(W - 1, x + kWindowRadius); ++d)
          sum += plane[static_cast<std::size_t>(y) * W + d];
        row[static_cast<std::size_t>(y) * W + x] = sum;
      }
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double sum = 0.0;
        for (int d = std::max(0, y - kWindowRadius); d <= std::min(H - 1, y + kWindowRadius); ++d)
          sum += row[static_cast<std::size_t>(d) * W + x];
        plane[static_cast<std::size_t>(y) * W + x] = sum;
      }
  }
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * W + x;
      const double half = (j11[k] - j22[k]) / 2.0;
      const double l = (j11[k] + j22[k]) / 2.0 - std::sqrt(half * half + j12[k] * j12[k]);
      lambda(x, y) = static_cast<float>(std::max(0.0, l));
    }
  return lambda;
}

}  // namespace

CMatrix<float> smallerEigenvalue(const CTensor<float>& frame) {
  if (frame.zSize() < 1) return CMatrix<float>(frame.xSize(), frame.ySize(), 0.0f);
  return smallerEigenvalueOf(greyOf(frame), frame.xSize(), frame.ySize());
}

double structureThreshold(const CMatrix<float>& lambda, double share) {
  const std::size_t n = static_cast<std::size_t>(lambda.size());
  if (n == 0) return 0.0;
  std::vector<float> values(lambda.data(), lambda.data() + n);
  const std::size_t k = static_cast<std::size_t>(kPercentile * static_cast<double>(n - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return share * values[k];
}

SeedGrid seedGrid(const CTensor<float>& frame, int spacing, bool keepGrey) {
  if (spacing < 1) throw std::invalid_argument("seedGrid: spacing below 1");
  SeedGrid grid;
  grid.spacing = spacing;
  auto count = [&](int size) {
    int n = 0;
    while (gridPosition(n, spacing) <= size - 1) ++n;
    return n;
  };
  grid.columns = count(frame.xSize());
  grid.rows = count(frame.ySize());
  grid.structured.assign(static_cast<std::size_t>(grid.columns) * grid.rows, 0);
  const int W = frame.xSize(), H = frame.ySize();
  const std::vector<double> grey = greyOf(frame);
  if (keepGrey) grid.grey.assign(grey.begin(), grey.end());  // rounded to float
  if (grid.structured.empty()) return grid;
  const CMatrix<float> lambda =
      frame.zSize() < 1 ? CMatrix<float>(W, H, 0.0f) : smallerEigenvalueOf(grey, W, H);
  const double threshold = structureThreshold(lambda, kSeedShare);
  for (int j = 0; j < grid.rows; ++j)
    for (int i = 0; i < grid.columns; ++i) {
      const int x = static_cast<int>(gridPosition(i, spacing));
      const int y = static_cast<int>(gridPosition(j, spacing));
      grid.structured[static_cast<std::size_t>(j) * grid.columns + i] = lambda(x, y) > threshold;
    }
  return grid;
}

CTracker::CTracker(int xSize, int ySize, int spacing, CTrackSink& sink, bool refine)
    : mXSize(xSize), mYSize(ySize), mSpacing(spacing), mSink(sink), mRefine(refine) {
  if (spacing < 1) throw std::invalid_argument("CTracker: spacing below 1");
}

CTracker::Appearance CTracker::appearance(const std::vector<float>& grey, int x, int y) const {
  auto g = [&](int px, int py) {
    px = std::min(mXSize - 1, std::max(0, px));
    py = std::min(mYSize - 1, std::max(0, py));
    return static_cast<double>(grey[static_cast<std::size_t>(py) * mXSize + px]);
  };
  const PatchWeights& w = patchWeights();
  Appearance a;
  a.values.resize(4 * kPatchPixels);
  for (int k = 0; k < kPatchPixels; ++k) {
    const int px = x + k % kPatchSide - kPatchRadius, py = y + k / kPatchSide - kPatchRadius;
    const bool in = px >= 0 && px < mXSize && py >= 0 && py < mYSize;
    a.values[4 * k] = in ? static_cast<float>(w.w[k]) : 0.0f;
    a.values[4 * k + 1] = static_cast<float>(g(px, py));
    a.values[4 * k + 2] = static_cast<float>((g(px + 1, py) - g(px - 1, py)) / 2.0);
    a.values[4 * k + 3] = static_cast<float>((g(px, py + 1) - g(px, py - 1)) / 2.0);
  }
  return a;
}

// The fit from the flow's target (px, py); px, py become the fit's position
// when it is applied.
CTracker::Fit CTracker::refine(const Appearance& a,
                               const std::vector<float>& grey,
                               double& px,
                               double& py,
                               bool doubted) const {
  double image[kPatchPixels], weight[kPatchPixels];
  double x = px, y = py, first = -1.0, last = -1.0;
  bool converged = false;
  for (int it = 0; it < kIterations; ++it) {
    // The patch at (x, y): pixels outside the frame (in either) weigh 0.
    double sumW = 0.0, sumI = 0.0, sumT = 0.0;
    for (int k = 0; k < kPatchPixels; ++k) {
      const double qx = x + (k % kPatchSide - kPatchRadius),
                   qy = y + (k / kPatchSide - kPatchRadius);
      weight[k] = inside(qx, qy, mXSize, mYSize) ? a.values[4 * k] : 0.0;
      if (weight[k] == 0.0) continue;
      const Corners c(qx, qy);
      image[k] = c.blend([&](int ix, int iy) {
        return static_cast<double>(grey[static_cast<std::size_t>(iy) * mXSize + ix]);
      });
      sumW += weight[k];
      sumI += weight[k] * image[k];
      sumT += weight[k] * a.values[4 * k + 1];
    }
    if (!(sumW > 0.0)) break;
    const double meanI = sumI / sumW, meanT = sumT / sumW;
    double b1 = 0.0, b2 = 0.0, h11 = 0.0, h12 = 0.0, h22 = 0.0, r = 0.0, v = 0.0;
    for (int k = 0; k < kPatchPixels; ++k) {
      if (weight[k] == 0.0) continue;
      const double t = a.values[4 * k + 1] - meanT;
      const double tx = a.values[4 * k + 2], ty = a.values[4 * k + 3];
      const double e = (image[k] - meanI) - t;
      b1 += weight[k] * tx * e;
      b2 += weight[k] * ty * e;
      h11 += weight[k] * tx * tx;
      h12 += weight[k] * tx * ty;
      h22 += weight[k] * ty * ty;
      r += weight[k] * e * e;
      v += weight[k] * t * t;
    }
    last = r / (v + kNoiseFloor * sumW);
    if (it == 0) first = last;
    const double det = h11 * h22 - h12 * h12;
    if (!(det > 0.0)) break;
    const double d1 = (h22 * b1 - h12 * b2) / det, d2 = (h11 * b2 - h12 * b1) / det;
    x -= d1;
    y -= d2;
    const double ox = x - px, oy = y - py;
    if (!(ox * ox + oy * oy <= 4.0 * kMaxShift * kMaxShift)) break;  // running off (or NaN)
    if (d1 * d1 + d2 * d2 < kConverged * kConverged) {
      converged = true;
      break;
    }
  }
  const double ox = x - px, oy = y - py;
  if (converged && ox * ox + oy * oy <= kMaxShift * kMaxShift && last <= kMismatch &&
      inside(x, y, mXSize, mYSize)) {
    px = x;
    py = y;
    return Fit::applied;
  }
  if (doubted || !(first >= 0.0 && first <= kLost)) return Fit::ended;
  return Fit::kept;
}

void CTracker::start(const SeedGrid& seeds) {
  if (mRefine && seeds.grey.size() != static_cast<std::size_t>(mXSize) * mYSize)
    throw std::invalid_argument("CTracker::start: no grey frame of the frames' size to refine on");
  mFrames = 1;
  seed(seeds);
}

void CTracker::advance(const CTensor<float>& forward,
                       const CTensor<float>& backward,
                       const SeedGrid& next) {
  if (forward.xSize() != mXSize || forward.ySize() != mYSize || backward.xSize() != mXSize ||
      backward.ySize() != mYSize || forward.zSize() < 2 || backward.zSize() < 2)
    throw std::invalid_argument("CTracker::advance: flows of another size");
  if (mRefine && next.grey.size() != static_cast<std::size_t>(mXSize) * mYSize)
    throw std::invalid_argument(
        "CTracker::advance: no grey frame of the frames' size to refine on");
  std::vector<Live> kept;
  kept.reserve(mLive.size());
  for (Live& live : mLive) {
    const Corners at(live.x, live.y);
    const double u = at.blend([&](int x, int y) { return forward(x, y, 0); });
    const double v = at.blend([&](int x, int y) { return forward(x, y, 1); });
    double px = live.x + u, py = live.y + v;
    bool moves = inside(px, py, mXSize, mYSize);
    if (moves) {
      const Corners target(px, py);
      const double bu = target.blend([&](int x, int y) { return backward(x, y, 0); });
      const double bv = target.blend([&](int x, int y) { return backward(x, y, 1); });
      const double sumU = u + bu, sumV = v + bv;
      const double w2 = u * u + v * v, b2 = bu * bu + bv * bv;
      const bool consistent =
          sumU * sumU + sumV * sumV < kRelativeMismatch * (w2 + b2) + kAbsoluteMismatch;
      bool smooth = false;
      if (consistent) {
        const double ux = at.blend([&](int x, int y) { return derivativeX(forward, x, y, 0); });
        const double uy = at.blend([&](int x, int y) { return derivativeY(forward, x, y, 0); });
        const double vx = at.blend([&](int x, int y) { return derivativeX(forward, x, y, 1); });
        const double vy = at.blend([&](int x, int y) { return derivativeY(forward, x, y, 1); });
        smooth =
            ux * ux + uy * uy + vx * vx + vy * vy <= kRelativeMotionEdge * w2 + kAbsoluteMotionEdge;
      }
      // Refined, a point the flow's tests doubt goes on where its patch is found.
      moves = mRefine ? refine(live.look, next.grey, px, py, !(consistent && smooth)) != Fit::ended
                      : consistent && smooth;
    }
    if (!moves) {
      mSink.add(live.track);
      continue;
    }
    live.x = px;
    live.y = py;
    live.track.xy.push_back(static_cast<float>(px));
    live.track.xy.push_back(static_cast<float>(py));
    kept.push_back(std::move(live));
  }
  mLive = std::move(kept);
  ++mFrames;
  seed(next);
}

void CTracker::finish() {
  for (const Live& live : mLive) mSink.add(live.track);
  mLive.clear();
}

// New tracks at the structured grid points of the current frame that no live
// track passes within spacing / 2 of. The live points are bucketed in cells
// of `spacing`, so each grid point looks at the 3 x 3 cells around its own.
void CTracker::seed(const SeedGrid& seeds) {
  if (seeds.columns == 0 || seeds.rows == 0) return;
  const int cellsX = mXSize / mSpacing + 1, cellsY = mYSize / mSpacing + 1;
  std::vector<int> head(static_cast<std::size_t>(cellsX) * cellsY, -1), next(mLive.size(), -1);
  auto cellOf = [&](double p, int cells) {
    return std::min(cells - 1, std::max(0, static_cast<int>(p / mSpacing)));
  };
  for (std::size_t t = 0; t < mLive.size(); ++t) {
    const std::size_t c =
        static_cast<std::size_t>(cellOf(mLive[t].y, cellsY)) * cellsX + cellOf(mLive[t].x, cellsX);
    next[t] = head[c];
    head[c] = static_cast<int>(t);
  }
  const double radius = mSpacing / 2.0;
  for (int j = 0; j < seeds.rows; ++j)
    for (int i = 0; i < seeds.columns; ++i) {
      if (!seeds.structured[static_cast<std::size_t>(j) * seeds.columns + i]) continue;
      const double gx = gridPosition(i, seeds.spacing), gy = gridPosition(j, seeds.spacing);
      const int cx = cellOf(gx, cellsX), cy = cellOf(gy, cellsY);
      bool covered = false;
      for (int y = std::max(0, cy - 1); y <= std::min(cellsY - 1, cy + 1) && !covered; ++y)
        for (int x = std::max(0, cx - 1); x <= std::min(cellsX - 1, cx + 1) && !covered; ++x)
          for (int t = head[static_cast<std::size_t>(y) * cellsX + x]; t >= 0 && !covered;
               t = next[static_cast<std::size_t>(t)]) {
            const double dx = mLive[static_cast<std::size_t>(t)].x - gx;
            const double dy = mLive[static_cast<std::size_t>(t)].y - gy;
            covered = dx * dx + dy * dy <= radius * radius;
          }
      if (covered) continue;
      Live live;
      live.x = gx;
      live.y = gy;
      live.track.firstFrame = mFrames - 1;
      live.track.xy = {static_cast<float>(gx), static_cast<float>(gy)};
      if (mRefine) live.look = appearance(seeds.grey, static_cast<int>(gx), static_cast<int>(gy));
      mLive.push_back(std::move(live));
    }
}

}  // namespace NTracks
