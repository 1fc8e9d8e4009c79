// Resampling members of CMatrix<float> and CTensor<float>. Included by CTensor.h.
//
//   downsample(w, h)           area averaging: every target is the mean of the
//                              source pixels it covers, weighted by covered area;
//                              separable, x pass then y pass, in float.
//   downsample(w, h, weights)  source pixel (x, y) lands at (x w/W, y h/H) and is
//                              spread bilinearly over the four targets around it,
//                              carrying its weight; targets divide by their weight.
//   upsampleBilinear(w, h)     bilinear interpolation with pixel centres aligned
//                              (half-pixel offsets), ends clamped.
//
// A tensor is resampled plane by plane through a temporary matrix.
//
// Sizes: every new size must be positive and the source must not be empty;
// otherwise ETensorIncompatibleSize reports "x = new:old, y = new:old" and the
// container is left as it was. Weights of another width or height are reported
// the same way ("x = old:weights, y = old:weights"), too few weight planes by
// EFilterIncompatibleSize with the two element counts. downsample(w, h) asked to enlarge an axis
// first shrinks the axes that shrink by area and then hands the enlargement to upsampleBilinear,
// which leaves an axis of unchanged size exactly as it is.
#ifndef VORT_RESAMPLING_H
#define VORT_RESAMPLING_H

#include <algorithm>
#include <memory>

#include "CMatrix.h"
#include "CTensor.h"
#include "Exceptions.h"

namespace resampling_detail {

// Rejects non-positive target sizes and empty sources before anything changes.
inline void requireSizes(int newXSize, int newYSize, int oldXSize, int oldYSize) {
  if (newXSize <= 0 || newYSize <= 0 || oldXSize <= 0 || oldYSize <= 0)
    throw ETensorIncompatibleSize(newXSize, oldXSize, newYSize, oldYSize);
  NContainer::elementCount("CMatrix", newXSize, newYSize, 1, 2);
}

// The area walk from n source cells to m < n target cells, in float:
// `need` is what target d still lacks (in source cells), `avail` what is left
// of source cell s. step(s, d, part) adds part * source(s) to target(d).
// The walk is the same for every line, so callers may apply one step to a
// whole row of lines at once.
template <class Step>
inline void areaWalk(int n, int m, Step step) {
  const float f = static_cast<float>(n) / static_cast<float>(m);
  float need = f, avail = 1.0f;
  int s = 0, d = 0;
  while (s < n && d < m) {
    if (need > 1.0f) {
      step(s, d, avail);
      need = need - avail;
      ++s;
      avail = 1.0f;
    } else {
      step(s, d, need);
      ++d;
      avail = 1.0f - need;
      need = f;
    }
  }
}

// Source cells and fraction for target cell i of a pixel-centre aligned map
// with scale s = old / new: f = (i + 0.5) s - 0.5 in double, rounded to float.
// Left of the first centre the first cell is taken unchanged (t = 0); i1 is
// cut to the last cell.
inline void bilinearCell(int i, float s, int n, int& i0, int& i1, float& t) {
  const float f = static_cast<float>((static_cast<double>(i) + 0.5) * static_cast<double>(s) - 0.5);
  if (f < 0.0f) {
    i0 = 0;
    i1 = 1;
    t = 0.0f;
  } else {
    i0 = static_cast<int>(f);
    i1 = i0 + 1;
    t = f - static_cast<float>(i0);
  }
  // f < n - 0.5 for every i < new size; the guard only keeps rounding at
  // absurd sizes from leaving the line.
  if (i0 > n - 1) i0 = n - 1;
  if (i1 >= n) i1 = n - 1;
}

// Tensor forms: plane z goes through a temporary matrix of the old sizes, is
// resampled there by `resample(plane, z)` and copied to plane z of the new
// array, which the caller installs only after the last plane, so a failure
// leaves the tensor as it was.
template <class Resample>
NContainer::ArrayPtr<float> resamplePlanes(const CTensor<float>& tensor,
                                           int newXSize,
                                           int newYSize,
                                           Resample resample) {
  const int planeSize = newXSize * newYSize;
  NContainer::ArrayPtr<float> result(NContainer::newArray<float>(
      NContainer::elementCount("CTensor", newXSize, newYSize, tensor.zSize(), 3)));
  for (int z = 0; z < tensor.zSize(); ++z) {
    CMatrix<float> plane(tensor.xSize(), tensor.ySize());
    tensor.getMatrix(plane, z);
    resample(plane, z);
    const float* in = plane.data();
    float* out = result.get() + z * planeSize;
    for (int i = 0; i < planeSize; ++i) out[i] = in[i];
  }
  return result;
}

}  // namespace resampling_detail

template <>
inline void CMatrix<float>::upsampleBilinear(int newXSize, int newYSize) {
  resampling_detail::requireSizes(newXSize, newYSize, mXSize, mYSize);
  const int W = mXSize, H = mYSize, w = newXSize, h = newYSize;
  const float sx = static_cast<float>(W) / static_cast<float>(w);
  const float sy = static_cast<float>(H) / static_cast<float>(h);
  // The column lookup is the same for every row.
  std::unique_ptr<int[]> c0(new int[w]), c1(new int[w]);
  std::unique_ptr<float[]> tx(new float[w]);
  for (int x = 0; x < w; ++x) resampling_detail::bilinearCell(x, sx, W, c0[x], c1[x], tx[x]);
  NContainer::ArrayPtr<float> result(NContainer::newArray<float>(w * h));
  for (int y = 0; y < h; ++y) {
    int r0, r1;
    float ty;
    resampling_detail::bilinearCell(y, sy, H, r0, r1, ty);
    const float* row0 = mData + r0 * W;
    const float* row1 = mData + r1 * W;
    const double oneMinusTy = 1.0 - static_cast<double>(ty);
    float* out = result.get() + y * w;
    for (int x = 0; x < w; ++x) {
      // top/bottom = S0 (1 - tx) + tx S1: weight 1 - tx and its product in
      // double, tx S1 in float, the double sum rounded to float.
      const double oneMinusTx = 1.0 - static_cast<double>(tx[x]);
      const float top = static_cast<float>(static_cast<double>(row0[c0[x]]) * oneMinusTx +
                                           static_cast<double>(tx[x] * row0[c1[x]]));
      const float bottom = static_cast<float>(static_cast<double>(row1[c0[x]]) * oneMinusTx +
                                              static_cast<double>(tx[x] * row1[c1[x]]));
      out[x] = static_cast<float>(static_cast<double>(top) * oneMinusTy +
                                  static_cast<double>(bottom * ty));
    }
  }
  NContainer::deleteArray(mData);
  mData = result.release();
  mXSize = w;
  mYSize = h;
}

template <>
inline void CMatrix<float>::downsample(int newXSize, int newYSize) {
  resampling_detail::requireSizes(newXSize, newYSize, mXSize, mYSize);
  const int W = mXSize, H = mYSize;
  if (newXSize > W || newYSize > H) {
    // Area averaging cannot enlarge: shrink what shrinks, interpolate the rest.
    const int w = newXSize < W ? newXSize : W;
    const int h = newYSize < H ? newYSize : H;
    if (w < W || h < H) downsample(w, h);
    upsampleBilinear(newXSize, newYSize);
    return;
  }
  const int w = newXSize, h = newYSize;
  if (w == W && h == H) return;  // both passes skipped and the scale is 1

  // Along x into a zero-filled w x H intermediate; skipped if the width stays.
  NContainer::ArrayPtr<float> alongX;
  const float* rows = mData;
  if (w < W) {
    alongX.reset(NContainer::newArray<float>(w * H));
    std::fill(alongX.get(), alongX.get() + w * H, 0.0f);
    for (int y = 0; y < H; ++y) {
      const float* src = mData + y * W;
      float* dst = alongX.get() + y * w;
      resampling_detail::areaWalk(
          W, w, [&](int s, int d, float part) { dst[d] = dst[d] + part * src[s]; });
    }
    rows = alongX.get();
  }
  // Along y, down every column; the walk is shared by all columns, so each
  // step moves a whole row. Skipped if the height stays.
  NContainer::ArrayPtr<float> result;
  if (h < H) {
    result.reset(NContainer::newArray<float>(w * h));
    std::fill(result.get(), result.get() + w * h, 0.0f);
    resampling_detail::areaWalk(H, h, [&](int s, int d, float part) {
      const float* src = rows + s * w;
      float* dst = result.get() + d * w;
      for (int x = 0; x < w; ++x) dst[x] = dst[x] + part * src[x];
    });
  } else {
    result = std::move(alongX);
  }
  // Sums over f_x f_y source pixels become means.
  const float scale = static_cast<float>(w * h) / static_cast<float>(W * H);
  float* out = result.get();
  for (int i = 0; i < w * h; ++i) out[i] = out[i] * scale;
  NContainer::deleteArray(mData);
  mData = result.release();
  mXSize = w;
  mYSize = h;
}

template <>
inline void CMatrix<float>::downsample(int newXSize, int newYSize, CMatrix<float>& weights) {
  resampling_detail::requireSizes(newXSize, newYSize, mXSize, mYSize);
  if (weights.xSize() != mXSize || weights.ySize() != mYSize)
    throw ETensorIncompatibleSize(mXSize, weights.xSize(), mYSize, weights.ySize());
  const int W = mXSize, H = mYSize, w = newXSize, h = newYSize;
  NContainer::ArrayPtr<float> valueSum(NContainer::newArray<float>(w * h));
  std::unique_ptr<float[]> weightSum(new float[w * h]());
  std::fill(valueSum.get(), valueSum.get() + w * h, 0.0f);
  float* value = valueSum.get();
  float* weight = weightSum.get();
  const float sx = static_cast<float>(w) / static_cast<float>(W);
  const float sy = static_cast<float>(h) / static_cast<float>(H);
  for (int y = 0; y < H; ++y) {
    const float fy = static_cast<float>(y) * sy;
    const int iy = static_cast<int>(fy);
    const float dy = fy - static_cast<float>(iy);
    const bool below = iy + 1 < h;
    for (int x = 0; x < W; ++x) {
      const float c = weights(x, y);
      if (!(c > 0.0f)) continue;  // weight 0 or less: no data here
      const float fx = static_cast<float>(x) * sx;
      const int ix = static_cast<int>(fx);
      const float dx = fx - static_cast<float>(ix);
      const bool right = ix + 1 < w;
      const float v = c * mData[y * W + x];
      // Each of the four targets around (fx, fy) adds v b and b c.
      const auto add = [&](int i, float b) {
        value[i] = value[i] + v * b;
        weight[i] = weight[i] + b * c;
      };
      const int i = iy * w + ix;
      add(i, (1.0f - dx) * (1.0f - dy));
      if (right) add(i + 1, dx * (1.0f - dy));
      if (below) add(i + w, (1.0f - dx) * dy);
      if (right && below) add(i + w + 1, dx * dy);
    }
  }
  for (int i = 0; i < w * h; ++i)
    if (weight[i] > 0.0f) value[i] = value[i] / weight[i];
  NContainer::deleteArray(mData);
  mData = valueSum.release();
  mXSize = w;
  mYSize = h;
}

template <>
inline void CTensor<float>::downsample(int newXSize, int newYSize) {
  resampling_detail::requireSizes(newXSize, newYSize, mXSize, mYSize);
  NContainer::ArrayPtr<float> result = resampling_detail::resamplePlanes(
      *this, newXSize, newYSize,
      [&](CMatrix<float>& plane, int) { plane.downsample(newXSize, newYSize); });
  NContainer::deleteArray(mData);
  mData = result.release();
  mXSize = newXSize;
  mYSize = newYSize;
}

template <>
inline void CTensor<float>::downsample(int newXSize, int newYSize, CTensor<float>& weights) {
  resampling_detail::requireSizes(newXSize, newYSize, mXSize, mYSize);
  // Plane z of the tensor is weighted by plane z of `weights`. A width or
  // height that differs is reported as getMatrix would report it; too few
  // weight planes would be read beyond their array.
  if (mZSize > 0 && (weights.xSize() != mXSize || weights.ySize() != mYSize))
    throw ETensorIncompatibleSize(mXSize, weights.xSize(), mYSize, weights.ySize());
  if (weights.zSize() < mZSize) throw EFilterIncompatibleSize(size(), weights.size());
  CMatrix<float> planeWeights(mXSize, mYSize);
  NContainer::ArrayPtr<float> result = resampling_detail::resamplePlanes(
      *this, newXSize, newYSize, [&](CMatrix<float>& plane, int z) {
        weights.getMatrix(planeWeights, z);
        plane.downsample(newXSize, newYSize, planeWeights);
      });
  NContainer::deleteArray(mData);
  mData = result.release();
  mXSize = newXSize;
  mYSize = newYSize;
}

template <>
inline void CTensor<float>::upsampleBilinear(int newXSize, int newYSize) {
  resampling_detail::requireSizes(newXSize, newYSize, mXSize, mYSize);
  NContainer::ArrayPtr<float> result = resampling_detail::resamplePlanes(
      *this, newXSize, newYSize,
      [&](CMatrix<float>& plane, int) { plane.upsampleBilinear(newXSize, newYSize); });
  NContainer::deleteArray(mData);
  mData = result.release();
  mXSize = newXSize;
  mYSize = newYSize;
}

#endif  // VORT_RESAMPLING_H
