// scalePair FRAME1 FRAME2 WIDTH HEIGHT FOLDER: both frames of a pair resized
// bilinearly to WIDTH x HEIGHT, written as FOLDER/frame10.ppm and
// frame11.ppm; for benchmarks at sizes the data sets lack (a 1024 x 436 pair
// at 1920 x 1080, say).
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>

#include "vort/CTensor.h"
#include "vort/Exceptions.h"

namespace {

bool scaleFrame(const char* in, int width, int height, const std::string& out) {
  CTensor<float> frame;
  frame.readFromPPM(in);
  frame.upsampleBilinear(width, height);
  for (int i = 0; i < frame.size(); ++i)
    frame.data()[i] = std::round(std::fmin(255.0f, std::fmax(0.0f, frame.data()[i])));
  return frame.writeToPPM(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: scalePair FRAME1 FRAME2 WIDTH HEIGHT FOLDER" << std::endl;
    return 2;
  }
  const int width = std::atoi(argv[3]), height = std::atoi(argv[4]);
  if (width < 1 || height < 1 || width > 16384 || height > 16384) {
    std::cerr << "scalePair: WIDTH and HEIGHT must be 1 ... 16384" << std::endl;
    return 2;
  }
  const std::string folder = argv[5];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  try {
    const bool written = scaleFrame(argv[1], width, height, folder + "/frame10.ppm") &&
                         scaleFrame(argv[2], width, height, folder + "/frame11.ppm");
    return written ? 0 : 1;
  } catch (...) {
    // The reader has printed its message.
  }
  return 1;
}
