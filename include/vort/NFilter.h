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

#include <cmath>
#include <memory>
#include <utility>

#include "CFilter.h"
#include "CMatrix.h"
#include "CTensor.h"
#include "Exceptions.h"
#include "NMath.h"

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
// cut off at the ends of the line. `result` must have the sizes of `source`
// (EFilterIncompatibleSize otherwise); it may be the same container.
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
//
// Recursive smoothing (second-order Deriche recursion), for every line x[0..N-1]:
//   a = 2.5 / (sigma sqrt(pi)), e = exp(-a), k = (1 - e)^2 / ((2 a e + 1) - e^2),
//   cPlus = (a + 1) e, cMinus = (a - 1) e;
//   causal      y[n] = ((cMinus x[n-1] + x[n]) k + 2e y[n-1]) - e^2 y[n-2]
//   anticausal  z[n] = ((cPlus x[n+1] - e^2 x[n+2]) k + 2e z[n+1]) - e^2 z[n+2]
//   output      x[n] = y[n] + z[n]
// Each pass starts from half its end sample (y[-1] = y[-2] = x[0]/2 and
// z[N] = z[N+1] = x[N-1]/2), which the start formulas below fold in. Inside a
// long line this is the convolution with k (a|n| + 1) exp(-a|n|).
// Lines of one sample, a sigma that is not positive, and a sigma so extreme
// that the coefficients are not finite (e rounds to 1, or a overflows) leave
// the data unchanged.
//
// Box filter: result[l] = mean of x[max(l - r, 0) .. min(l + r, N - 1)] with
// r = windowSize / 2 after an even size has grown by one, from a running sum and
// a table of reciprocals 1/c. A negative window size acts like 0 (a copy).

namespace detail {

// Coefficients of the recursion; a, e, e2, twoE in float, k, cPlus, cMinus
// from them in double and rounded to float.
struct DericheCoefficients {
  float k, e2, twoE, cPlus, cMinus;
  double twoEMinusE2;  // 2e - e^2 in double, for the second causal start value
  bool usable;
};

inline DericheCoefficients dericheCoefficients(float sigma) {
  DericheCoefficients c{};
  c.usable = false;
  if (!(sigma > 0.0f)) return c;
  const float a = static_cast<float>(
      2.5 / (static_cast<double>(sigma) * std::sqrt(static_cast<double>(NMath::Pi))));
  const float e = std::exp(-a);
  const double oneMinusE = 1.0 - static_cast<double>(e);
  c.e2 = e * e;
  c.twoE = e + e;
  c.k = static_cast<float>(
      oneMinusE * oneMinusE /
      ((2.0 * static_cast<double>(a) * static_cast<double>(e) + 1.0) - static_cast<double>(c.e2)));
  c.cPlus = static_cast<float>((static_cast<double>(a) + 1.0) * static_cast<double>(e));
  c.cMinus = static_cast<float>((static_cast<double>(a) - 1.0) * static_cast<double>(e));
  c.twoEMinusE2 = 2.0 * static_cast<double>(e) - static_cast<double>(c.e2);
  c.usable = std::isfinite(c.k) && std::isfinite(c.cPlus) && std::isfinite(c.cMinus);
  return c;
}

// One contiguous line of n >= 2 samples, in place; y and z hold n samples each.
template <class T>
void recursiveSmoothLine(T* x, int n, const DericheCoefficients& c, T* y, T* z) {
  const T k = c.k, e2 = c.e2, twoE = c.twoE, cPlus = c.cPlus, cMinus = c.cMinus;
  // Causal pass.
  y[0] = static_cast<T>(0.5) * x[0];
  y[1] = static_cast<T>(static_cast<double>(k * (cMinus * x[0] + x[1])) +
                        c.twoEMinusE2 * static_cast<double>(y[0]));
  for (int i = 2; i < n; ++i)
    y[i] = ((cMinus * x[i - 1] + x[i]) * k + twoE * y[i - 1]) - e2 * y[i - 2];
  // Anticausal pass.
  z[n - 1] = static_cast<T>(0.5) * x[n - 1];
  z[n - 2] = ((cPlus - e2) * x[n - 1]) * k + z[n - 1] * (twoE - e2);
  for (int i = n - 3; i >= 0; --i)
    z[i] = ((cPlus * x[i + 1] - e2 * x[i + 2]) * k + twoE * z[i + 1]) - e2 * z[i + 2];
  for (int i = 0; i < n; ++i) x[i] = y[i] + z[i];
}

// `width` neighbouring columns of `height` >= 2 rows, rows `stride` apart, in
// place, a row at a time so that memory is read in order; every sample sees
// exactly the operations of recursiveSmoothLine. yPlane holds width * height
// samples (the causal pass); z1, z2 (z at rows n+1, n+2) and x1, x2 (the
// original samples at rows n+1, n+2, which the output overwrites) one row each.
template <class T>
void recursiveSmoothColumns(T* data,
                            int width,
                            int height,
                            int stride,
                            const DericheCoefficients& c,
                            T* yPlane,
                            T* z1,
                            T* z2,
                            T* x1,
                            T* x2) {
  const T k = c.k, e2 = c.e2, twoE = c.twoE, cPlus = c.cPlus, cMinus = c.cMinus;
  // Causal pass, top down.
  for (int x = 0; x < width; ++x) yPlane[x] = static_cast<T>(0.5) * data[x];
  {
    const T* x0 = data;
    const T* x1Row = data + stride;
    const T* y0 = yPlane;
    T* y1 = yPlane + width;
    for (int x = 0; x < width; ++x)
      y1[x] = static_cast<T>(static_cast<double>(k * (cMinus * x0[x] + x1Row[x])) +
                             c.twoEMinusE2 * static_cast<double>(y0[x]));
  }
  for (int i = 2; i < height; ++i) {
    const T* xPrev = data + (i - 1) * stride;
    const T* xCur = data + i * stride;
    const T* yPrev = yPlane + (i - 1) * width;
    const T* yPrev2 = yPlane + (i - 2) * width;
    T* yCur = yPlane + i * width;
    for (int x = 0; x < width; ++x)
      yCur[x] = ((cMinus * xPrev[x] + xCur[x]) * k + twoE * yPrev[x]) - e2 * yPrev2[x];
  }
  // Anticausal pass, bottom up. Row i's output replaces row i once its
  // original samples are saved for rows i-1 and i-2: the new z goes into the
  // storage of z[i+2], the saved row into that of x[i+2], then the roles swap.
  for (int i = height - 1; i >= 0; --i) {
    T* row = data + i * stride;
    const T* yRow = yPlane + i * width;
    if (i == height - 1) {
      for (int x = 0; x < width; ++x) {
        const T zi = static_cast<T>(0.5) * row[x];
        z2[x] = zi;
        x2[x] = row[x];
        row[x] = yRow[x] + zi;
      }
    } else if (i == height - 2) {
      for (int x = 0; x < width; ++x) {
        const T zi = ((cPlus - e2) * x1[x]) * k + z1[x] * (twoE - e2);
        z2[x] = zi;
        x2[x] = row[x];
        row[x] = yRow[x] + zi;
      }
    } else {
      for (int x = 0; x < width; ++x) {
        const T zi = ((cPlus * x1[x] - e2 * x2[x]) * k + twoE * z1[x]) - e2 * z2[x];
        z2[x] = zi;
        x2[x] = row[x];
        row[x] = yRow[x] + zi;
      }
    }
    std::swap(z1, z2);
    std::swap(x1, x2);
  }
}

// Smooths `lines` contiguous lines of n samples each.
template <class T>
void recursiveSmoothRows(T* data, int n, int lines, float sigma) {
  if (n < 2 || lines <= 0) return;
  const DericheCoefficients c = dericheCoefficients(sigma);
  if (!c.usable) return;
  std::unique_ptr<T[]> scratch(new T[2 * n]);
  for (int l = 0; l < lines; ++l)
    recursiveSmoothLine(data + l * n, n, c, scratch.get(), scratch.get() + n);
}

// Smooths the columns of `planes` planes of width x height samples, in strips
// of kColumnStrip columns so that the causal pass of a strip stays in cache.
constexpr int kColumnStrip = 64;

template <class T>
void recursiveSmoothPlanes(T* data, int width, int height, int planes, float sigma) {
  if (height < 2 || width <= 0 || planes <= 0) return;
  const DericheCoefficients c = dericheCoefficients(sigma);
  if (!c.usable) return;
  const int strip = width < kColumnStrip ? width : kColumnStrip;
  std::unique_ptr<T[]> scratch(new T[strip * height + 4 * strip]);
  T* yPlane = scratch.get();
  T* rows = yPlane + strip * height;
  for (int z = 0; z < planes; ++z)
    for (int x0 = 0; x0 < width; x0 += strip) {
      const int columns = width - x0 < strip ? width - x0 : strip;
      recursiveSmoothColumns(data + z * width * height + x0, columns, height, width, c, yPlane,
                             rows, rows + strip, rows + 2 * strip, rows + 3 * strip);
    }
}

// Reciprocals 1/c for c = 0 .. windowSize (entry 0 is 1), each computed in
// double and rounded. No count exceeds the line length either, so a window
// wider than the line needs no longer table.
template <class T>
std::unique_ptr<T[]> reciprocalTable(int windowSize, int lineLength) {
  const int last = windowSize < lineLength ? windowSize : lineLength;
  std::unique_ptr<T[]> table(new T[last + 1]);
  table[0] = 1;
  for (int i = 1; i <= last; ++i) table[i] = static_cast<T>(1.0 / static_cast<double>(i));
  return table;
}

// The window size actually used: non-negative and odd.
inline int oddWindow(int windowSize) {
  if (windowSize < 0) windowSize = 0;
  if (windowSize % 2 == 0) ++windowSize;
  return windowSize;
}

template <class T>
void checkSameSize(const CTensor<T>& source, const CTensor<T>& result) {
  if (source.xSize() != result.xSize() || source.ySize() != result.ySize() ||
      source.zSize() != result.zSize())
    throw EFilterIncompatibleSize(source.size(), result.size());
}

}  // namespace detail

template <class T>
void recursiveSmoothX(CTensor<T>& tensor, float sigma) {
  detail::recursiveSmoothRows(tensor.data(), tensor.xSize(), tensor.ySize() * tensor.zSize(),
                              sigma);
}

template <class T>
void recursiveSmoothY(CTensor<T>& tensor, float sigma) {
  detail::recursiveSmoothPlanes(tensor.data(), tensor.xSize(), tensor.ySize(), tensor.zSize(),
                                sigma);
}

template <class T>
void recursiveSmoothX(CMatrix<T>& matrix, float sigma) {
  detail::recursiveSmoothRows(matrix.data(), matrix.xSize(), matrix.ySize(), sigma);
}

template <class T>
void recursiveSmoothY(CMatrix<T>& matrix, float sigma) {
  detail::recursiveSmoothPlanes(matrix.data(), matrix.xSize(), matrix.ySize(), 1, sigma);
}

// The running sum s starts with the first min(r, N - 1) + 1 samples; at each l
// the mean is written, x[l - r] leaves the window and x[l + r + 1] enters.
template <class T>
void boxFilterX(const CTensor<T>& source, CTensor<T>& result, int windowSize) {
  detail::checkSameSize(source, result);
  if (&source == &result) {  // the sum would read samples already overwritten
    const CTensor<T> copy(source);
    boxFilterX(copy, result, windowSize);
    return;
  }
  windowSize = detail::oddWindow(windowSize);
  const int r = windowSize / 2;
  const int n = source.xSize(), lines = source.ySize() * source.zSize();
  if (n <= 0) return;
  const std::unique_ptr<T[]> reciprocal = detail::reciprocalTable<T>(windowSize, n);
  const int first = (r < n - 1 ? r : n - 1) + 1;
  for (int line = 0; line < lines; ++line) {
    const T* x = source.data() + line * n;
    T* out = result.data() + line * n;
    T s = x[0];
    for (int i = 1; i < first; ++i) s += x[i];
    int c = first;
    for (int l = 0; l < n; ++l) {
      out[l] = reciprocal[c] * s;
      if (l - r >= 0) {
        s -= x[l - r];
        --c;
      }
      if (l + r + 1 < n) {
        s += x[l + r + 1];
        ++c;
      }
    }
  }
}

// Row by row over all columns at once, one running sum per column; the count
// is the same for every column.
template <class T>
void boxFilterY(const CTensor<T>& source, CTensor<T>& result, int windowSize) {
  detail::checkSameSize(source, result);
  if (&source == &result) {  // the sum would read samples already overwritten
    const CTensor<T> copy(source);
    boxFilterY(copy, result, windowSize);
    return;
  }
  windowSize = detail::oddWindow(windowSize);
  const int r = windowSize / 2;
  const int width = source.xSize(), n = source.ySize();
  if (width <= 0 || n <= 0) return;
  const std::unique_ptr<T[]> reciprocal = detail::reciprocalTable<T>(windowSize, n);
  const int first = (r < n - 1 ? r : n - 1) + 1;
  std::unique_ptr<T[]> sums(new T[width]);
  T* s = sums.get();
  for (int z = 0; z < source.zSize(); ++z) {
    const T* x = source.data() + z * width * n;
    T* out = result.data() + z * width * n;
    for (int col = 0; col < width; ++col) s[col] = x[col];
    for (int i = 1; i < first; ++i)
      for (int col = 0; col < width; ++col) s[col] += x[i * width + col];
    int c = first;
    for (int l = 0; l < n; ++l) {
      const T scale = reciprocal[c];
      T* outRow = out + l * width;
      for (int col = 0; col < width; ++col) outRow[col] = scale * s[col];
      if (l - r >= 0) {
        const T* leaving = x + (l - r) * width;
        for (int col = 0; col < width; ++col) s[col] -= leaving[col];
        --c;
      }
      if (l + r + 1 < n) {
        const T* entering = x + (l + r + 1) * width;
        for (int col = 0; col < width; ++col) s[col] += entering[col];
        ++c;
      }
    }
  }
}

}  // namespace NFilter

#endif  // VORT_NFILTER_H
