// The terms of the forward-backward consistency test, shared by the masks
// (at pixels) and the point tracks (at real positions), so both apply the
// same inequalities in double:
//   mismatch:       |w + b^|^2 < 0.01 (|w|^2 + |b^|^2) + 0.5
//   motion edge:    |grad u|^2 + |grad v|^2 <= 0.01 |w|^2 + 0.002
// with the derivatives central inside the frame and one-sided at its edges.
#ifndef VORT_FLOWIO_CONSISTENCYTERMS_H
#define VORT_FLOWIO_CONSISTENCYTERMS_H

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

}  // namespace NConsistency
}  // namespace NFlowFormats

#endif  // VORT_FLOWIO_CONSISTENCYTERMS_H
