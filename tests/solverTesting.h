// Frames and comparisons shared by the solver tests.
#ifndef VORT_TESTS_SOLVERTESTING_H
#define VORT_TESTS_SOLVERTESTING_H

#include <cmath>

#include "testing.h"
#include "vort/CTensor.h"

// A smooth texture with several orientations and wavelengths of about 9 to 25 pixels,
// values within 0..255, defined everywhere so that it can be shifted exactly.
inline double texture(double x, double y, int c) {
  const double p = 0.7 * c;
  return 128.0 + 45.0 * std::sin(0.31 * x + 0.17 * y + p) + 35.0 * std::cos(0.23 * y - 0.11 * x) +
         20.0 * std::sin(0.47 * x + p) * std::cos(0.41 * y - p) +
         10.0 * std::sin(0.16 * x - 0.69 * y);
}

// Frame with planes texture(x - shiftX, y - shiftY, c).
inline CTensor<float> shiftedTexture(
    int xSize, int ySize, int planes, double shiftX, double shiftY) {
  CTensor<float> frame(xSize, ySize, planes);
  for (int c = 0; c < planes; ++c)
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x)
        frame(x, y, c) = static_cast<float>(texture(x - shiftX, y - shiftY, c));
  return frame;
}

// Same sizes and the same bits everywhere.
inline bool sameTensors(const CTensor<float>& a, const CTensor<float>& b) {
  if (a.xSize() != b.xSize() || a.ySize() != b.ySize() || a.zSize() != b.zSize()) return false;
  for (int i = 0; i < a.size(); ++i)
    if (!sameBits(a.data()[i], b.data()[i])) return false;
  return true;
}

#endif  // VORT_TESTS_SOLVERTESTING_H
