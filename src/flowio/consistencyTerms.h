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

// The tests of the consistency mask at pixel (x, y) of `flow`: its target
// (x + u, y + v) inside the frame; with `other` (the flow the other way) the
// flows cancelling there within the mismatch bound; and no motion boundary
// at (x, y). All must hold; each is pure, so their order does not matter.
inline bool consistentAt(const CTensor<float>& flow, const CTensor<float>* other, int x, int y) {
  const int W = flow.xSize(), H = flow.ySize();
  const double u = flow(x, y, 0), v = flow(x, y, 1);
  const double px = x + u, py = y + v;
  if (!(px >= 0.0 && px <= W - 1 && py >= 0.0 && py <= H - 1)) return false;
  const double w2 = u * u + v * v;
  if (other) {
    const double bu = bilinear(*other, px, py, 0), bv = bilinear(*other, px, py, 1);
    const double sumU = u + bu, sumV = v + bv, b2 = bu * bu + bv * bv;
    if (!(sumU * sumU + sumV * sumV < kRelativeMismatch * (w2 + b2) + kAbsoluteMismatch))
      return false;
  }
  const double ux = derivativeX(flow, x, y, 0), uy = derivativeY(flow, x, y, 0);
  const double vx = derivativeX(flow, x, y, 1), vy = derivativeY(flow, x, y, 1);
  return ux * ux + uy * uy + vx * vx + vy * vy <= kRelativeMotionEdge * w2 + kAbsoluteMotionEdge;
}

}  // namespace NConsistency
}  // namespace NFlowFormats

#endif  // VORT_FLOWIO_CONSISTENCYTERMS_H
