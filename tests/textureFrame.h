// A smooth, deterministic colour texture for tests and benchmarks.
#ifndef VORT_TESTS_TEXTUREFRAME_H
#define VORT_TESTS_TEXTUREFRAME_H

#include <random>

#include "vort/CTensor.h"

// Bilinear interpolation of random values 0..255 on a grid of `cell` pixels:
// texture with structure at the scale of the descriptors and of the pyramid.
inline CTensor<float> textureFrame(int xSize, int ySize, int cell, unsigned seed) {
  std::mt19937 random(seed);
  const int gx = xSize / cell + 2, gy = ySize / cell + 2;
  CTensor<float> grid(gx, gy, 3);
  for (int i = 0; i < grid.size(); ++i) grid.data()[i] = static_cast<float>(random() % 256);
  CTensor<float> frame(xSize, ySize, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x) {
        const int i = x / cell, j = y / cell;
        const float fx = static_cast<float>(x % cell) / static_cast<float>(cell);
        const float fy = static_cast<float>(y % cell) / static_cast<float>(cell);
        const float top = (1 - fx) * grid(i, j, c) + fx * grid(i + 1, j, c);
        const float bottom = (1 - fx) * grid(i, j + 1, c) + fx * grid(i + 1, j + 1, c);
        frame(x, y, c) = (1 - fy) * top + fy * bottom;
      }
  return frame;
}

#endif  // VORT_TESTS_TEXTUREFRAME_H
