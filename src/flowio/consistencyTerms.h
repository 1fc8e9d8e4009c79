// The terms of the forward-backward consistency test, shared by the masks
// (at pixels) and the point tracks (at real positions), so both apply the
// same inequalities in double:
//   mismatch:       |w + b^|^2 < 0.01 (|w|^2 + |b^|^2) + 0.5
//   motion edge:    |grad u|^2 + |grad v|^2 <= 0.01 |w|^2 + 0.002
// with the derivatives central inside the frame and one-sided at its edges.
#ifndef VORT_FLOWIO_CONSISTENCYTERMS_H
#define VORT_FLOWIO_CONSISTENCYTERMS_H

#include <cmath>

#include "CTensor.h"

namespace NFlowFormats {
namespace NConsistency {

constexpr double kRelativeMismatch = 0.01;     // |w + b^|^2 against 0.01 (|w|^2 + |b^|^2) ...
constexpr double kAbsoluteMismatch = 0.5;      // ... + 0.5
constexpr double kRelativeMotionEdge = 0.01;   // |grad w|^2 against 0.01 |w|^2 ...
constexpr double kAbsoluteMotionEdge = 0.002;  // ... + 0.002

// d/dx of plane z at (x, y): central inside, one-sided at the edges.
inline double derivativeX(const CTensor<float>& f, int x, int y, int z) {
  const int last = f.xSize() - 1;
  if (last == 0) return 0.0;
  if (x == 0) return double(f(1, y, z)) - f(0, y, z);
  if (x == last) return double(f(last, y, z)) - f(last - 1, y, z);
  return (double(f(x + 1, y, z)) - f(x - 1, y, z)) / 2.0;
}

inline double derivativeY(const CTensor<float>& f, int x, int y, int z) {
  const int last = f.ySize() - 1;
  if (last == 0) return 0.0;
  if (y == 0) return double(f(x, 1, z)) - f(x, 0, z);
  if (y == last) return double(f(x, last, z)) - f(x, last - 1, z);
  return (double(f(x, y + 1, z)) - f(x, y - 1, z)) / 2.0;
}

// Plane z of `f` at (px, py) inside the frame, bilinearly; neighbours of
// weight 0 are left out.
inline double bilinear(const CTensor<float>& f, double px, double py, int z) {
  const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
  const double fx = px - x0, fy = py - y0;
  double value = (1.0 - fx) * (1.0 - fy) * f(x0, y0, z);
  if (fx > 0.0) value += fx * (1.0 - fy) * f(x0 + 1, y0, z);
  if (fy > 0.0) value += (1.0 - fx) * fy * f(x0, y0 + 1, z);
  if (fx > 0.0 && fy > 0.0) value += fx * fy * f(x0 + 1, y0 + 1, z);
  return value;
}

}  // namespace NConsistency
}  // namespace NFlowFormats

#endif  // VORT_FLOWIO_CONSISTENCYTERMS_H
