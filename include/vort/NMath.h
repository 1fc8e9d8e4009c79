// Numerical constants shared by the filters, the descriptors and the colour wheel.
#ifndef VORT_NMATH_H
#define VORT_NMATH_H

namespace NMath {
// pi rounded to single precision (3.14159274); computations in double widen
// this value rather than using a more exact one, and results depend on it.
constexpr float Pi = 3.14159265358979323846f;
}  // namespace NMath

#endif  // VORT_NMATH_H
