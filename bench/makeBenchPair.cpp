// makeBenchPair FOLDER: a synthetic 640 x 480 colour pair for the benchmarks,
// FOLDER/frame10.ppm and frame11.ppm. A smooth texture of several
// orientations drifts by (2.5, -1.25) pixels, and a square of 96 pixels with a
// finer texture of its own moves by (30, 10) pixels, beyond what the pyramid
// alone follows, so that the matching carries it.
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>

#include "vort/CTensor.h"

namespace {

constexpr int kW = 640, kH = 480;
constexpr double kDriftX = 2.5, kDriftY = -1.25;
constexpr int kSquareX = 200, kSquareY = 160, kSide = 96;
constexpr double kMoveX = 30.0, kMoveY = 10.0;

double background(double x, double y, int c) {
  const double p = 0.7 * c;
  return 128.0 + 45.0 * std::sin(0.031 * x + 0.017 * y + p) + 35.0 * std::cos(0.23 * y - 0.11 * x) +
         20.0 * std::sin(0.47 * x + p) * std::cos(0.41 * y - p);
}

double square(double x, double y, int c) {
  const double p = 1.3 * c;
  return 128.0 + 60.0 * std::sin(0.9 * x + 0.4 * y + p) * std::cos(0.7 * y - 0.3 * x - p);
}

// The frame at time t (0 or 1): background shifted by t times the drift,
// square shifted by t times its motion; values rounded to whole grey levels.
CTensor<float> frame(int t) {
  CTensor<float> f(kW, kH, 3);
  const double sx = kSquareX + t * kMoveX, sy = kSquareY + t * kMoveY;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const bool inside = x >= sx && x < sx + kSide && y >= sy && y < sy + kSide;
        const double value = inside ? square(x - sx, y - sy, c)
                                    : background(x - t * kDriftX, y - t * kDriftY, c);
        f(x, y, c) = static_cast<float>(std::round(std::fmin(255.0, std::fmax(0.0, value))));
      }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: makeBenchPair FOLDER" << std::endl;
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const bool written = frame(0).writeToPPM((folder + "/frame10.ppm").c_str()) &&
                       frame(1).writeToPPM((folder + "/frame11.ppm").c_str());
  return written ? 0 : 1;
}
