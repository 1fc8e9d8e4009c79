// panSequence FRAME COUNT STEP WIDTH HEIGHT FOLDER: a sequence of COUNT
// frames for the benchmarks, a window panning STEP pixels to the right per
// frame across FRAME (a PPM), each resized bilinearly to WIDTH x HEIGHT and
// written as FOLDER/f00.ppm, f01.ppm, ... The window is as high as FRAME and
// as wide as the pan leaves room for.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "vort/CTensor.h"
#include "vort/Exceptions.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: panSequence FRAME COUNT STEP WIDTH HEIGHT FOLDER" << std::endl;
    return 2;
  }
  const int count = std::atoi(argv[2]), step = std::atoi(argv[3]);
  const int width = std::atoi(argv[4]), height = std::atoi(argv[5]);
  if (count < 2 || count > 1000 || step < 0 || width < 1 || height < 1 || width > 16384 ||
      height > 16384) {
    std::cerr << "panSequence: COUNT 2 ... 1000, STEP >= 0, WIDTH and HEIGHT 1 ... 16384"
              << std::endl;
    return 2;
  }
  const std::string folder = argv[6];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  try {
    CTensor<float> source;
    source.readFromPPM(argv[1]);
    const int window = source.xSize() - (count - 1) * step;
    if (window < 2) {
      std::cerr << "panSequence: " << argv[1] << " is too narrow for that pan" << std::endl;
      return 2;
    }
    for (int k = 0; k < count; ++k) {
      CTensor<float> frame(window, source.ySize(), source.zSize());
      for (int z = 0; z < source.zSize(); ++z)
        for (int y = 0; y < source.ySize(); ++y)
          for (int x = 0; x < window; ++x) frame(x, y, z) = source(x + k * step, y, z);
      frame.upsampleBilinear(width, height);
      for (int i = 0; i < frame.size(); ++i)
        frame.data()[i] = std::round(std::fmin(255.0f, std::fmax(0.0f, frame.data()[i])));
      char name[32];
      std::snprintf(name, sizeof name, "/f%02d.ppm", k);
      if (!frame.writeToPPM((folder + name).c_str())) return 1;
    }
    return 0;
  } catch (...) {
    // The reader has printed its message.
  }
  return 1;
}
