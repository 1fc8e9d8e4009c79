// The passes of the coarse-to-fine scheme, fast path: the same levels, the
// same resampling and warping arithmetic as warpingGeometric.cpp and the
// resampling members of CMatrix / CTensor, but every working plane of every
// pass lives in buffers sized once for the full resolution.
//
// - Frames and the smoothness map are area-averaged straight from the
//   full-resolution inputs into the level buffers; the area walk of a level is
//   computed once and applied to every row and plane.
// - The three match planes of a candidate share their scatter weights: the
//   weighted downsampling visits only the pixels with a positive weight (the
//   others contribute nothing), listed once per call in raster order, and adds
//   to the three value sums and the one weight sum in the order the resampling
//   member would.
// - The flow is carried between two level buffers; the warp writes the mask
//   (1 inside, 0 outside) and the warped frame in one pass, split by rows.
// - Refinement passes read the full-resolution matches directly and skip the
//   matching term, whose weights are all 0 there.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "Exceptions.h"
#include "Execution.h"
#include "Resampling.h"
#include "solverFast.h"
#include "solverSeam.h"

// Element-wise loops (the area walk along y, scaling, the warp) vectorise
// without changing a bit: each lane does the scalar operations of its element.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif

namespace COpticFlow {

namespace {

// One step of an area walk: target d receives part * source s.
struct AreaStep {
  int s, d;
  float part;
};

void areaSteps(int n, int m, std::vector<AreaStep>& steps) {
  steps.clear();
  resampling_detail::areaWalk(n, m, [&](int s, int d, float part) {
    steps.push_back(AreaStep{s, d, part});
  });
}

// Four lanes, one per row of a group of rows: one SSE register.
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float Lanes4Unaligned __attribute__((vector_size(16), aligned(4)));

// Four rows of four floats, transposed in registers: o[c][r] = in[r][c].
inline void transpose4(Lanes4& r0, Lanes4& r1, Lanes4& r2, Lanes4& r3) {
  const Lanes4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const Lanes4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const Lanes4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const Lanes4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Columns [c0, c0 + n) of 4 rows (row r at in + r * stride) into n column
// vectors columns[0], columns[step], ..., lane r from row r.
inline void rowsToColumns(
    const float* in, std::size_t stride, int c0, int n, Lanes4* columns, std::ptrdiff_t step) {
  const float* in0 = in + c0;
  const float* in1 = in0 + stride;
  const float* in2 = in1 + stride;
  const float* in3 = in2 + stride;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes4 r0 = *reinterpret_cast<const Lanes4Unaligned*>(in0 + i);
    Lanes4 r1 = *reinterpret_cast<const Lanes4Unaligned*>(in1 + i);
    Lanes4 r2 = *reinterpret_cast<const Lanes4Unaligned*>(in2 + i);
    Lanes4 r3 = *reinterpret_cast<const Lanes4Unaligned*>(in3 + i);
    transpose4(r0, r1, r2, r3);
    Lanes4* c = columns + i * step;
    c[0] = r0, c[step] = r1, c[2 * step] = r2, c[3 * step] = r3;
  }
  for (; i < n; ++i) columns[i * step] = Lanes4{in0[i], in1[i], in2[i], in3[i]};
}

// The way back: n column vectors columns[0], columns[step], ... into columns
// [c0, c0 + n) of 4 rows.
inline void columnsToRows(
    const Lanes4* columns, std::ptrdiff_t step, int c0, int n, float* out, std::size_t stride) {
  float* out0 = out + c0;
  float* out1 = out0 + stride;
  float* out2 = out1 + stride;
  float* out3 = out2 + stride;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes4* c = columns + i * step;
    Lanes4 r0 = c[0], r1 = c[step], r2 = c[2 * step], r3 = c[3 * step];
    transpose4(r0, r1, r2, r3);
    *reinterpret_cast<Lanes4Unaligned*>(out0 + i) = r0;
    *reinterpret_cast<Lanes4Unaligned*>(out1 + i) = r1;
    *reinterpret_cast<Lanes4Unaligned*>(out2 + i) = r2;
    *reinterpret_cast<Lanes4Unaligned*>(out3 + i) = r3;
  }
  for (; i < n; ++i) {
    const Lanes4 c = columns[i * step];
    out0[i] = c[0], out1[i] = c[1], out2[i] = c[2], out3[i] = c[3];
  }
}

// Area averaging of one W x H plane to w x h (w <= W, h <= H), as
// CMatrix<float>::downsample: along x into a zero-filled w x H intermediate
// (skipped when the width stays), along y into a zero-filled result (skipped
// when the height stays), then the sums scaled to means; both sizes unchanged
// leaves the values as they are.
class CAreaDownsampler {
 public:
  void setSizes(int W, int H, int w, int h) {
    mW = W, mH = H, mw = w, mh = h;
    if (w > W || h > H) return;
    if (w < W) areaSteps(W, w, mStepsX);
    if (h < H) areaSteps(H, h, mStepsY);
    mScale = static_cast<float>(w * h) / static_cast<float>(W * H);
  }
  // `scratch` holds w * H floats.
  void run(const float* src, float* dst, float* scratch) const {
    const int W = mW, H = mH, w = mw, h = mh;
    const std::size_t count = static_cast<std::size_t>(w) * h;
    if (w > W || h > H) {
      // Only a pyramid with eta > 1 enlarges; the member handles it.
      CMatrix<float> plane(W, H);
      std::copy(src, src + static_cast<std::size_t>(W) * H, plane.data());
      plane.downsample(w, h);
      std::copy(plane.data(), plane.data() + count, dst);
      return;
    }
    if (w == W && h == H) {
      std::memcpy(dst, src, count * sizeof(float));
      return;
    }
    // The walk visits the targets 0, 1, ... in order, each in one run of
    // steps, so a target's sum can start from 0 at its first step instead of
    // from a zero-filled array: the same additions, 0 + first term included.
    // Targets the walk never reaches (float rounding at the end) stay 0.
    const float* rows = src;
    if (w < W) {
      const int reached = mStepsX.empty() ? 0 : mStepsX.back().d + 1;
      // Sixteen rows at a time across the lanes of four vectors, then eight,
      // then four, then single rows.
      int y = 0;
      for (; y + 16 <= H; y += 16)
        alongXRows<4>(src + static_cast<std::size_t>(y) * W,
                      scratch + static_cast<std::size_t>(y) * w, reached);
      for (; y + 8 <= H; y += 8)
        alongXRows<2>(src + static_cast<std::size_t>(y) * W,
                      scratch + static_cast<std::size_t>(y) * w, reached);
      for (; y + 4 <= H; y += 4)
        alongXRows<1>(src + static_cast<std::size_t>(y) * W,
                      scratch + static_cast<std::size_t>(y) * w, reached);
      for (; y < H; ++y) {
        const float* in = src + static_cast<std::size_t>(y) * W;
        float* out = scratch + static_cast<std::size_t>(y) * w;
        for (int t = 0; t < w; ++t) out[t] = 0.0f;
        for (const AreaStep& step : mStepsX) out[step.d] = out[step.d] + step.part * in[step.s];
      }
      rows = scratch;
    }
    if (h < H) {
      int current = -1;
      for (const AreaStep& step : mStepsY) {
        const float* in = rows + static_cast<std::size_t>(step.s) * w;
        float* out = dst + static_cast<std::size_t>(step.d) * w;
        const float part = step.part;
        if (step.d != current) {
          for (int x = 0; x < w; ++x) out[x] = 0.0f + part * in[x];
          current = step.d;
        } else {
          for (int x = 0; x < w; ++x) out[x] = out[x] + part * in[x];
        }
      }
      for (std::size_t i = static_cast<std::size_t>(current + 1) * w; i < count; ++i) dst[i] = 0.0f;
      for (std::size_t i = 0; i < count; ++i) dst[i] = dst[i] * mScale;
    } else {
      for (std::size_t i = 0; i < count; ++i) dst[i] = rows[i] * mScale;
    }
  }

 private:
  // The pass along x for rows [0, 4 G) of `in` into rows [0, 4 G) of `out`
  // (w wide), one lane per row: each lane does the additions of the scalar
  // walk, in its order, so each row gets the same bits. The walk reads
  // blocks of source columns transposed into column vectors and collects
  // the targets' sums as column vectors, transposed back a block at a time;
  // both blocks are small enough for the stack and the first-level cache.
  template <int G>
  void alongXRows(const float* in, float* out, int reached) const {
    constexpr int kBlock = 64;
    const int W = mW, w = mw;
    const std::size_t inGroup = static_cast<std::size_t>(4) * W;
    const std::size_t outGroup = static_cast<std::size_t>(4) * w;
    Lanes4 source[kBlock][G], target[kBlock][G];
    // The sums of the current target, in registers (a1 from G = 2, a2 and
    // a3 for G = 4).
    static_assert(G == 1 || G == 2 || G == 4, "groups of 4, 8 or 16 rows");
    Lanes4 a0{}, a1{}, a2{}, a3{};
    const auto keep = [&](Lanes4* t) {
      t[0] = a0;
      if constexpr (G >= 2) t[1] = a1;
      if constexpr (G == 4) t[2] = a2, t[3] = a3;
    };
    int c0 = 0, c1 = 0;  // source columns held: [c0, c1)
    int d0 = 0;          // target column of target[0]
    int d = 0;
    const auto flush = [&](int n) {
      for (int g = 0; g < G; ++g) columnsToRows(&target[0][g], G, d0, n, out + g * outGroup, w);
    };
    for (const AreaStep& step : mStepsX) {
      if (step.d != d) {
        keep(target[d - d0]);
        a0 = Lanes4{}, a1 = Lanes4{}, a2 = Lanes4{}, a3 = Lanes4{};
        d = step.d;
        if (d - d0 == kBlock) {
          flush(kBlock);
          d0 = d;
        }
      }
      if (step.s >= c1) {
        c0 = step.s;
        c1 = std::min(c0 + kBlock, W);
        for (int g = 0; g < G; ++g)
          rowsToColumns(in + g * inGroup, W, c0, c1 - c0, &source[0][g], G);
      }
      const Lanes4* column = source[step.s - c0];
      const float part = step.part;
      a0 = a0 + part * column[0];
      if constexpr (G >= 2) a1 = a1 + part * column[1];
      if constexpr (G == 4) {
        a2 = a2 + part * column[2];
        a3 = a3 + part * column[3];
      }
    }
    if (reached > 0) {
      keep(target[d - d0]);
      flush(d - d0 + 1);
    }
    for (int r = 0; r < 4 * G; ++r)
      for (int t = reached; t < w; ++t) out[static_cast<std::size_t>(r) * w + t] = 0.0f;
  }

  int mW = 0, mH = 0, mw = 0, mh = 0;
  float mScale = 1.0f;
  std::vector<AreaStep> mStepsX, mStepsY;
};

// Bilinear upsampling of one plane from W x H to w x h with centres aligned,
// as CMatrix<float>::upsampleBilinear.
class CBilinearUpsampler {
 public:
  void setSizes(int W, int H, int w, int h) {
    mW = W, mH = H, mw = w, mh = h;
    const float sx = static_cast<float>(W) / static_cast<float>(w);
    mSy = static_cast<float>(H) / static_cast<float>(h);
    mC0.resize(static_cast<std::size_t>(w));
    mC1.resize(static_cast<std::size_t>(w));
    mTx.resize(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x) resampling_detail::bilinearCell(x, sx, W, mC0[x], mC1[x], mTx[x]);
  }
  void run(const float* src, float* dst) const {
    const int W = mW, H = mH, w = mw, h = mh;
    for (int y = 0; y < h; ++y) {
      int r0, r1;
      float ty;
      resampling_detail::bilinearCell(y, mSy, H, r0, r1, ty);
      const float* row0 = src + static_cast<std::size_t>(r0) * W;
      const float* row1 = src + static_cast<std::size_t>(r1) * W;
      const double oneMinusTy = 1.0 - static_cast<double>(ty);
      float* out = dst + static_cast<std::size_t>(y) * w;
      for (int x = 0; x < w; ++x) {
        const float tx = mTx[x];
        const double oneMinusTx = 1.0 - static_cast<double>(tx);
        const float top = static_cast<float>(static_cast<double>(row0[mC0[x]]) * oneMinusTx +
                                             static_cast<double>(tx * row0[mC1[x]]));
        const float bottom = static_cast<float>(static_cast<double>(row1[mC0[x]]) * oneMinusTx +
                                                static_cast<double>(tx * row1[mC1[x]]));
        out[x] = static_cast<float>(static_cast<double>(top) * oneMinusTy +
                                    static_cast<double>(bottom * ty));
      }
    }
  }

 private:
  int mW = 0, mH = 0, mw = 0, mh = 0;
  float mSy = 1.0f;
  std::vector<int> mC0, mC1;
  std::vector<float> mTx;
};

// Weighted downsampling of the match planes of one candidate (u, v and the
// weight itself, all weighted by the weight plane), as
// CMatrix<float>::downsample(w, h, weights) three times over: source pixel
// (x, y) with weight c > 0 lands at (x w/W, y h/H) and is spread over the four
// targets around it; targets divide the value sums by the weight sum. The
// weight sums of the three are the same numbers, formed once.
void downsampleMatches(const float* u,
                       const float* v,
                       const float* weight,
                       const std::vector<int>& positive,  // raster order
                       int W,
                       int H,
                       int w,
                       int h,
                       float* outU,
                       float* outV,
                       float* outWeight,
                       float* weightSum) {
  const std::size_t count = static_cast<std::size_t>(w) * h;
  for (std::size_t i = 0; i < count; ++i)
    outU[i] = 0.0f, outV[i] = 0.0f, outWeight[i] = 0.0f, weightSum[i] = 0.0f;
  const float sx = static_cast<float>(w) / static_cast<float>(W);
  const float sy = static_cast<float>(h) / static_cast<float>(H);
  for (const int index : positive) {
    const int y = index / W, x = index % W;
    const float fy = static_cast<float>(y) * sy;
    const int iy = static_cast<int>(fy);
    const float dy = fy - static_cast<float>(iy);
    const bool below = iy + 1 < h;
    const float c = weight[index];
    const float fx = static_cast<float>(x) * sx;
    const int ix = static_cast<int>(fx);
    const float dx = fx - static_cast<float>(ix);
    const bool right = ix + 1 < w;
    const float vu = c * u[index];
    const float vv = c * v[index];
    const float vw = c * weight[index];
    const auto add = [&](std::size_t i, float b) {
      outU[i] = outU[i] + vu * b;
      outV[i] = outV[i] + vv * b;
      outWeight[i] = outWeight[i] + vw * b;
      weightSum[i] = weightSum[i] + b * c;
    };
    const std::size_t i = static_cast<std::size_t>(iy) * w + ix;
    add(i, (1.0f - dx) * (1.0f - dy));
    if (right) add(i + 1, dx * (1.0f - dy));
    if (below) add(i + w, (1.0f - dx) * dy);
    if (right && below) add(i + w + 1, dx * dy);
  }
  for (std::size_t i = 0; i < count; ++i)
    if (weightSum[i] > 0.0f) {
      outU[i] = outU[i] / weightSum[i];
      outV[i] = outV[i] / weightSum[i];
      outWeight[i] = outWeight[i] / weightSum[i];
    }
}

void scale(float* data, std::size_t count, float factor) {
  for (std::size_t i = 0; i < count; ++i) data[i] *= factor;
}

// Cell [i, i + 1] of a position f on a line of n samples, as warpByFlow.
inline bool cellOf(float f, int n, int& i) {
  if (!(f > -1.0f && f < static_cast<float>(n))) return false;
  i = static_cast<int>(f);
  return i >= 0 && i + 1 < n;
}

// Rows [y0, y1) of the warp: warpByFlow on raw planes, with the mask written
// everywhere (1 inside, 0 outside) instead of starting from all ones. Levels
// of at least 2 x 2 take the kernel of the same arithmetic (solverKernels.h).
void warpRows(const float* first,
              const float* second,
              const float* flow,
              float* warped,
              float* mask,
              int nx,
              int ny,
              int planes,
              int y0,
              int y1) {
  const std::size_t n = static_cast<std::size_t>(nx) * ny;
  const float* u = flow;
  const float* v = flow + n;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < nx; ++x) {
      const std::size_t p = static_cast<std::size_t>(y) * nx + x;
      const float fx = static_cast<float>(x) + u[p];
      const float fy = static_cast<float>(y) + v[p];
      int ix = 0, iy = 0;
      if (!cellOf(fx, nx, ix) || !cellOf(fy, ny, iy)) {
        mask[p] = 0.0f;
        for (int c = 0; c < planes; ++c) warped[c * n + p] = first[c * n + p];
        continue;
      }
      mask[p] = 1.0f;
      const float dx = fx - static_cast<float>(ix);
      const float dy = fy - static_cast<float>(iy);
      const double restX = 1.0 - static_cast<double>(dx);
      const double restY = 1.0 - static_cast<double>(dy);
      const std::size_t s = static_cast<std::size_t>(iy) * nx + ix;
      for (int c = 0; c < planes; ++c) {
        const float* S = second + c * n;
        const float top = static_cast<float>(restX * static_cast<double>(S[s]) +
                                             static_cast<double>(dx * S[s + 1]));
        const float bottom = static_cast<float>(restX * static_cast<double>(S[s + nx]) +
                                                static_cast<double>(dx * S[s + nx + 1]));
        warped[c * n + p] =
            static_cast<float>(restY * static_cast<double>(top) + static_cast<double>(dy * bottom));
      }
    }
}

}  // namespace

void areaDownsampleFast(const float* src, int W, int H, float* dst, int w, int h) {
  CAreaDownsampler area;
  area.setSizes(W, H, w, h);
  std::vector<float> scratch(static_cast<std::size_t>(w) * H + 1);
  area.run(src, dst, scratch.data());
}

void warpingPassesFast(const CTensor<float>& first,
                       const CTensor<float>& second,
                       CTensor<float>& flow,
                       const CTensor<float>& matchU,
                       const CTensor<float>& matchV,
                       const CTensor<float>& matchWeight,
                       const CMatrix<float>* smoothnessMap,
                       float alpha,
                       float beta,
                       float gamma,
                       float smoothnessMapWeight,
                       float eta,
                       int outerIterations,
                       int innerIterations,
                       float omega,
                       RefinementIterations refinement,
                       SweepOrder order) {
  const int xSize = first.xSize();
  const int ySize = first.ySize();
  const int C = first.zSize();
  const int K = matchU.zSize();
  const std::size_t full = static_cast<std::size_t>(xSize) * ySize;
  const std::vector<SolverPass> passes = solverPasses(xSize, ySize, eta);
  // The solver starts from the zero flow at full size; without passes that
  // is the result.
  const auto zeroFlow = [&] {
    flow.setSize(xSize, ySize, 2);
    flow = 0.0f;
  };
  if (passes.empty()) return zeroFlow();
  const int L = topLevel(xSize, ySize, eta);
  // The plain path copies the frames and matches for a pyramid level; a copy
  // of a tensor without planes is empty, and resampling it is refused. Same
  // report here, with the flow as the plain path leaves it.
  if (passes.front().k > 0 && (C == 0 || K == 0)) {
    zeroFlow();
    throw ETensorIncompatibleSize(passes.front().nx, 0, passes.front().ny, 0);
  }

  // Pixels of each candidate plane with a positive weight, in raster order.
  std::vector<std::vector<int>> positive(static_cast<std::size_t>(K));
  bool anyMatch = false;
  for (int q = 0; q < K; ++q) {
    const float* w = matchWeight.data() + q * full;
    for (std::size_t i = 0; i < full; ++i)
      if (w[i] > 0.0f) positive[q].push_back(static_cast<int>(i));
    anyMatch = anyMatch || !positive[q].empty();
  }

  // Buffers for the largest level (larger than the frame only for eta > 1);
  // the resampled frames and matches only for the levels above 0, which the
  // passes at level 0 read from the inputs.
  std::size_t largest = full, largestAbove = 1;
  for (const SolverPass& pass : passes) {
    largest = std::max(largest, static_cast<std::size_t>(pass.nx) * pass.ny);
    if (pass.k > 0)
      largestAbove = std::max(largestAbove, static_cast<std::size_t>(pass.nx) * pass.ny);
  }
  const std::size_t planes = std::max<std::size_t>(largest, 1);
  // Freed before `flow` is filled at the end.
  auto ownWorkspace = std::make_unique<CSolverWorkspace>(NExecution::activeThreads());
  CSolverWorkspace& workspace = *ownWorkspace;
  workspace.include(xSize, ySize);
  for (const SolverPass& pass : passes) workspace.include(pass.nx, pass.ny);
  // The solver's layout storage is free from the end of one pass's sweeps to
  // the moment the next pass's tensors are built. It holds meanwhile: the
  // resampling's scratch planes (one per thread, one more) and the resampled
  // flow; and, past the 8 planes of derivatives the tensors are built in, the
  // level's frames, the warped frame and the mask, which nothing reads once
  // the tensors exist.
  const std::size_t teamSize = static_cast<std::size_t>(workspace.threads());
  const bool pyramid = L > 0;
  const std::size_t levelBase = std::max((teamSize + 3) * planes, 8 * planes);
  const std::size_t levelFrames = pyramid ? C * largestAbove : 0;
  workspace.includeSpare(levelBase + 2 * levelFrames + C * planes + planes);
  workspace.allocate();
  float* const levelFirst = workspace.spare() + levelBase;
  float* const levelSecond = levelFirst + levelFrames;
  float* const warped = levelSecond + levelFrames;
  float* const mask = warped + C * planes;
  CFloatBuffer levelU, levelV, levelWeight, levelMap, flow2;
  if (pyramid) {
    levelU.reserve(K * largestAbove + 1);
    levelV.reserve(K * largestAbove + 1);
    levelWeight.reserve(K * largestAbove + 1);
    if (smoothnessMap != nullptr) levelMap.reserve(largestAbove);
  }
  flow2.reserve(2 * planes);
  // Thread t's resampling scratch at spare() + t * planes, then one more.
  float* const scratch = workspace.spare() + teamSize * planes;
  float* const next = scratch + planes;  // resampled flow before it is copied to `current`

  // The flow as the plain code holds it: its size and its two planes.
  float* current = flow2.data();
  int fw = xSize, fh = ySize;
  std::fill(current, current + 2 * full, 0.0f);

  CAreaDownsampler area;
  CBilinearUpsampler bilinear;
  for (const SolverPass& pass : passes) {
    NExecution::checkCancelled();
    const int k = pass.k;
    const int nx = pass.nx;
    const int ny = pass.ny;
    const std::size_t n = static_cast<std::size_t>(nx) * ny;
    // From level 0 on the passes read the full-resolution inputs: the
    // resampled matches and map are done with.
    if (k <= 0) {
      levelU.release();
      levelV.release();
      levelWeight.release();
      levelMap.release();
    }
    CThreadTeam* team = workspace.teamFor(static_cast<int>(n));

    // 5. Level data, straight from the full-resolution inputs.
    const float* F = first.data();
    const float* S = second.data();
    const float* U = matchU.data();
    const float* V = matchV.data();
    const float* Wt = matchWeight.data();
    const float* map = smoothnessMap != nullptr ? smoothnessMap->data() : nullptr;
    float sx = 1.0f, sy = 1.0f;
    if (k > 0) {
      // The planes of both frames (and the map) are independent of each
      // other: spread over the team, each thread with its own scratch plane.
      // The work grows with the full resolution, not with the level's size,
      // so even the smallest levels take the team.
      CThreadTeam* const fullTeam = workspace.teamFor(static_cast<int>(full));
      area.setSizes(xSize, ySize, nx, ny);
      const int planeJobs = 2 * C + (smoothnessMap != nullptr ? 1 : 0);
      auto resamplePlanes = [&](int t) {
        const int T = fullTeam != nullptr ? fullTeam->size() : 1;
        for (int job = t; job < planeJobs; job += T) {
          const float* src = job == 2 * C ? smoothnessMap->data()
                             : job < C    ? first.data() + job * full
                                          : second.data() + (job - C) * full;
          float* dst = job == 2 * C ? levelMap.data()
                       : job < C    ? levelFirst + job * n
                                    : levelSecond + (job - C) * n;
          area.run(src, dst, workspace.spare() + t * planes);
        }
      };
      if (fullTeam != nullptr)
        fullTeam->run(resamplePlanes);
      else
        resamplePlanes(0);
      if (smoothnessMap != nullptr) map = levelMap.data();
      for (int q = 0; q < K; ++q)
        downsampleMatches(matchU.data() + q * full, matchV.data() + q * full,
                          matchWeight.data() + q * full, positive[q], xSize, ySize, nx, ny,
                          levelU.data() + q * n, levelV.data() + q * n, levelWeight.data() + q * n,
                          scratch);
      sx = static_cast<float>(nx) / static_cast<float>(xSize);
      sy = static_cast<float>(ny) / static_cast<float>(ySize);
      scale(levelU.data(), K * n, sx);
      scale(levelV.data(), K * n, sy);
      F = levelFirst;
      S = levelSecond;
      U = levelU.data();
      V = levelV.data();
      Wt = levelWeight.data();
    }

    // 6. Flow onto the level grid.
    if (k > 0 && pass.level == L) {
      area.setSizes(fw, fh, nx, ny);
      area.run(current, next, scratch);
      area.run(current + static_cast<std::size_t>(fw) * fh, next + n, scratch);
      scale(next, n, sx);
      scale(next + n, n, sy);
      std::copy(next, next + 2 * n, current);
      fw = nx, fh = ny;
    } else if (k >= 0 && pass.level < L) {
      bilinear.setSizes(fw, fh, nx, ny);
      bilinear.run(current, next);
      bilinear.run(current + static_cast<std::size_t>(fw) * fh, next + n);
      scale(next, n, static_cast<float>(nx) / static_cast<float>(pass.cx));
      scale(next + n, n, static_cast<float>(ny) / static_cast<float>(pass.cy));
      std::copy(next, next + 2 * n, current);
      fw = nx, fh = ny;
    }

    // 7. Warping; the top pass compares the unwarped level frames.
    const float* warpedSecond = S;
    if (k == L) {
      std::fill(mask, mask + n, 1.0f);
    } else {
      if (nx >= 2 && ny >= 2) {
        const SolverKernels& kernels = solverKernels(NExecution::activeIsa());
        const WarpJob job{nx, ny, C, F, S, current, warped, mask};
        forRows(team, ny, [&](int t, int y0, int y1) {
          kernels.warpRows(job, workspace.scratch(t), y0, y1);
        });
      } else {
        warpRows(F, S, current, warped, mask, nx, ny, C, 0, ny);
      }
      warpedSecond = warped;
    }

    // 8. Refinement: doubled sweeps, no matching term.
    if (k == -1 && innerIterations > 0)
      innerIterations = innerIterations > INT_MAX / 2 ? INT_MAX : 2 * innerIterations;
    if (k == -1 && refinement.outer > 0) outerIterations = refinement.outer;
    if (k == -1 && refinement.inner > 0) innerIterations = refinement.inner;

    // 9. Solve.
    const float gammaLevel = static_cast<float>(static_cast<double>(gamma) *
                                                std::pow(static_cast<double>(eta), pass.level));
    if (passObserver != nullptr) {
      CTensor<float> flowView(nx, ny, 2);
      std::copy(current, current + 2 * n, flowView.data());
      CMatrix<float> maskView(nx, ny);
      std::copy(mask, mask + n, maskView.data());
      CTensor<float> weightView(nx, ny, K, 0.0f);
      if (k >= 0) std::copy(Wt, Wt + K * n, weightView.data());
      passObserver(
          PassReport{k, nx, ny, innerIterations, gammaLevel, &flowView, &maskView, &weightView});
    }
    if (k < 0 && K == 0) {
      // The plain path's all-zero weight tensor of a refinement pass is a copy
      // of a tensor without planes, hence empty, and its size is refused.
      flow.setSize(fw, fh, 2);
      std::copy(current, current + 2 * n, flow.data());
      throw ETensorIncompatibleSize(0, nx, 0, ny);
    }
    LevelInputs in;
    in.W = nx, in.H = ny, in.C = C, in.K = K;
    in.first = F;
    in.warpedSecond = warpedSecond;
    in.warpMask = mask;
    in.matchU = U, in.matchV = V, in.matchWeight = Wt;
    in.matchesOff = k < 0 || !anyMatch;
    in.flow = current;
    in.smoothnessMap = map;
    const SolverConstants constants{
        alpha,           beta,  gammaLevel, smoothnessMapWeight, outerIterations,
        innerIterations, omega, order};
    nonlinearIterationFast(in, constants, workspace);
  }

  ownWorkspace.reset();
  flow.setSize(fw, fh, 2);
  std::copy(current, current + 2 * static_cast<std::size_t>(fw) * fh, flow.data());
}

}  // namespace COpticFlow
