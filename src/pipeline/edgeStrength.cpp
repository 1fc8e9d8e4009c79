// Edge strength of a frame: one number that grows with its contrast.
//
//   |grad|(p) = sqrtf(sum over planes of dx^2 then dy^2)     (float, planes in order)
//   mean = (sum of |grad| in pixel order) / float(W H),  max = max |grad| (from 0)
//   s = float((0.3 mean + 0.7 max) / 100)                    (double)
//   result = s * s                                           (float)
//
// A frame of constant colour gives 0; a frame with no pixels gives NaN.
#include <cmath>

#include "vort/CFilter.h"
#include "vort/NFilter.h"
#include "vort/vortmiddlebury.h"

float edgeStrength(CTensor<float>& image) {
  const int xSize = image.xSize(), ySize = image.ySize();
  CTensor<float> dx(xSize, ySize, image.zSize()), dy(xSize, ySize, image.zSize());
  {
    const CDerivative<float> derivative(3);
    NFilter::filter(image, dx, derivative, 1, 1);
    NFilter::filter(image, dy, 1, derivative, 1);
  }

  float sum = 0.0f, max = 0.0f;
  for (int y = 0; y < ySize; ++y)
    for (int x = 0; x < xSize; ++x) {
      float squares = 0.0f;
      for (int c = 0; c < image.zSize(); ++c) {
        squares += dx(x, y, c) * dx(x, y, c);
        squares += dy(x, y, c) * dy(x, y, c);
      }
      const float magnitude = std::sqrt(squares);
      sum += magnitude;
      if (magnitude > max) max = magnitude;
    }
  const float mean = sum / static_cast<float>(xSize * ySize);
  const float s = static_cast<float>(
      (0.3 * static_cast<double>(mean) + 0.7 * static_cast<double>(max)) / 100.0);
  return s * s;
}
