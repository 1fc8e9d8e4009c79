// Filtering along one axis: mask convolution with reflected borders, recursive
// Gaussian smoothing and box means.
//
// Convolution of a line s(0..n-1) with taps m(0..size-1) centred at delta:
//   out(p) = sum_k m(k) * s(i),  i = p + k - delta, k ascending, in float,
// where an index beyond an end is reflected back (s(-1) = s(0), s(n) = s(n-1)).
// Each line is split into a left border zone, an interior where no index can
// leave the line (no tests) and a right border zone. A line shorter than the
// mask's reach is reflected repeatedly until the index lies inside.
//
// The position of the mask among the axis arguments names the axis; the int
// placeholders stand for the axes left alone (callers pass 1).
#ifndef VORT_NFILTER_H
#define VORT_NFILTER_H

#include "CFilter.h"
#include "CMatrix.h"
#include "CTensor.h"
#include "Exceptions.h"

namespace NFilter {

// Mask convolution; `result` must have the sizes of `source` and be another container.
template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, const CFilter<T>& mask, int, int);
template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, const CFilter<T>& mask, int);
template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, int, const CFilter<T>& mask);
template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, const CFilter<T>& mask, int);
template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, int, const CFilter<T>& mask);

// In place: filter into a temporary of the same sizes and assign it back.
template <class T>
void filter(CTensor<T>& tensor, const CFilter<T>& mask, int, int);
template <class T>
void filter(CTensor<T>& tensor, int, const CFilter<T>& mask, int);
template <class T>
void filter(CTensor<T>& tensor, int, int, const CFilter<T>& mask);

// Recursive (Deriche) Gaussian smoothing of every row / column, in place.
template <class T>
void recursiveSmoothX(CTensor<T>& tensor, float sigma);
template <class T>
void recursiveSmoothY(CTensor<T>& tensor, float sigma);
template <class T>
void recursiveSmoothX(CMatrix<T>& matrix, float sigma);
template <class T>
void recursiveSmoothY(CMatrix<T>& matrix, float sigma);

// Mean over a window of windowSize samples (an even size grows by one),
// cut off at the ends of the line.
template <class T>
void boxFilterX(const CTensor<T>& source, CTensor<T>& result, int windowSize);
template <class T>
void boxFilterY(const CTensor<T>& source, CTensor<T>& result, int windowSize);

}  // namespace NFilter

// ---- implementation ----

namespace NFilter {
namespace detail {

// Brings an index beyond either end of a line of n samples back into it by
// reflection, repeated for lines shorter than the mask's reach.
inline int reflect(int i, int n) {
  while (i < 0 || i >= n) i = (i < 0) ? -i - 1 : 2 * n - 1 - i;
  return i;
}

// One contiguous line: out(p) = sum_k m(k) * in(p + k - delta).
template <class T>
void filterLine(const T* in, T* out, int n, const T* m, int size, int delta) {
  const int lo = delta < n ? delta : n;
  int hi = n - size + delta + 1;
  if (hi < lo) hi = lo;
  for (int p = 0; p < lo; ++p) {
    T acc = 0;
    for (int k = 0; k < size; ++k) acc = m[k] * in[reflect(p + k - delta, n)] + acc;
    out[p] = acc;
  }
  // Interior: k outermost so the loop over p runs without dependencies; each
  // out(p) still receives its terms in the order k = 0, 1, ...
  for (int p = lo; p < hi; ++p) out[p] = 0;
  for (int k = 0; k < size; ++k) {
    const T mk = m[k];
    const T* src = in + k - delta;
    for (int p = lo; p < hi; ++p) out[p] = mk * src[p] + out[p];
  }
  for (int p = hi; p < n; ++p) {
    T acc = 0;
    for (int k = 0; k < size; ++k) acc = m[k] * in[reflect(p + k - delta, n)] + acc;
    out[p] = acc;
  }
}

// Lines that run across `count` rows of `width` contiguous elements, `stride`
// apart (columns of a plane, or the planes at each pixel): row p of the result
// is sum_k m(k) * row(p + k - delta). Working a whole row at a time keeps the
// memory access sequential; the border rows differ only in which rows they read.
template <class T>
void filterAcross(const T* in, T* out, int count, int width, int stride, const T* m, int size,
                  int delta) {
  for (int p = 0; p < count; ++p) {
    T* o = out + p * stride;
    for (int x = 0; x < width; ++x) o[x] = 0;
    const bool interior = p - delta >= 0 && p + size - 1 - delta < count;
    for (int k = 0; k < size; ++k) {
      const int i = interior ? p + k - delta : reflect(p + k - delta, count);
      const T mk = m[k];
      const T* s = in + i * stride;
      for (int x = 0; x < width; ++x) o[x] = mk * s[x] + o[x];
    }
  }
}

}  // namespace detail

template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, const CFilter<T>& mask, int, int) {
  if (source.xSize() != result.xSize() || source.ySize() != result.ySize() ||
      source.zSize() != result.zSize())
    throw EFilterIncompatibleSize(source.size(), result.size());
  const int n = source.xSize(), lines = source.ySize() * source.zSize();
  for (int l = 0; l < lines; ++l)
    detail::filterLine(source.data() + l * n, result.data() + l * n, n, mask.data(), mask.size(),
                       mask.delta());
}

template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, const CFilter<T>& mask, int) {
  if (source.xSize() != result.xSize() || source.ySize() != result.ySize() ||
      source.zSize() != result.zSize())
    throw EFilterIncompatibleSize(source.size(), result.size());
  const int planeSize = source.xSize() * source.ySize();
  for (int z = 0; z < source.zSize(); ++z)
    detail::filterAcross(source.data() + z * planeSize, result.data() + z * planeSize,
                         source.ySize(), source.xSize(), source.xSize(), mask.data(), mask.size(),
                         mask.delta());
}

template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, int, const CFilter<T>& mask) {
  if (source.xSize() != result.xSize() || source.ySize() != result.ySize() ||
      source.zSize() != result.zSize())
    throw EFilterIncompatibleSize(source.size(), result.size());
  const int planeSize = source.xSize() * source.ySize();
  detail::filterAcross(source.data(), result.data(), source.zSize(), planeSize, planeSize,
                       mask.data(), mask.size(), mask.delta());
}

template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, const CFilter<T>& mask, int) {
  if (source.xSize() != result.xSize() || source.ySize() != result.ySize())
    throw EFilterIncompatibleSize(source.size(), result.size());
  const int n = source.xSize();
  for (int y = 0; y < source.ySize(); ++y)
    detail::filterLine(source.data() + y * n, result.data() + y * n, n, mask.data(), mask.size(),
                       mask.delta());
}

template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, int, const CFilter<T>& mask) {
  if (source.xSize() != result.xSize() || source.ySize() != result.ySize())
    throw EFilterIncompatibleSize(source.size(), result.size());
  detail::filterAcross(source.data(), result.data(), source.ySize(), source.xSize(),
                       source.xSize(), mask.data(), mask.size(), mask.delta());
}

template <class T>
void filter(CTensor<T>& tensor, const CFilter<T>& mask, int, int) {
  CTensor<T> temp(tensor.xSize(), tensor.ySize(), tensor.zSize());
  filter(tensor, temp, mask, 1, 1);
  tensor = temp;
}

template <class T>
void filter(CTensor<T>& tensor, int, const CFilter<T>& mask, int) {
  CTensor<T> temp(tensor.xSize(), tensor.ySize(), tensor.zSize());
  filter(tensor, temp, 1, mask, 1);
  tensor = temp;
}

template <class T>
void filter(CTensor<T>& tensor, int, int, const CFilter<T>& mask) {
  CTensor<T> temp(tensor.xSize(), tensor.ySize(), tensor.zSize());
  filter(tensor, temp, 1, 1, mask);
  tensor = temp;
}

// ---- recursive smoothing and box filters ----

}  // namespace NFilter

#endif  // VORT_NFILTER_H
