// makeSamplePair <folder>: a synthetic colour frame pair with exact ground truth.
//
// Writes <folder>/frame10.ppm and frame11.ppm (320 x 240), the same pixels as
// frame10.png and frame11.png, flow10.flo (the flow from frame10 to frame11)
// and list.txt (the pair as a batch list).
//
// Both frames are rendered from continuous textures, so the ground truth is
// exact at every pixel: a smooth random colour background drifts by
// (1.25, -0.5) pixels, and an elliptic object with its own texture moves by
// (36, 12) pixels, farther than the image pyramid alone can follow. A pixel of
// frame10 inside the object has the object's motion, every other pixel the
// background's (also where the object covers it in frame11).
//
// Texture: value noise, i.e. a hashed random value per lattice point, blended
// with the smoothstep weight 3t^2 - 2t^3, summed over three lattice spacings.
// The hash fixes the pictures on every platform; values are rounded to whole
// grey levels so that the PPM files hold exactly what was rendered.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "COpticFlowPart.h"
#include "CTensor.h"
#include "Driver.h"
#include "Image.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

constexpr double kBackgroundU = 1.25, kBackgroundV = -0.5;
constexpr double kObjectU = 36.0, kObjectV = 12.0;
// The object in frame10: centre and half axes of the ellipse.
constexpr double kCentreX = 110.0, kCentreY = 105.0;
constexpr double kRadiusX = 62.0, kRadiusY = 48.0;

struct Octave {
  double spacing;  // pixels between lattice points
  double amplitude;
};
// The background is coarse and many-coloured, the object finer and warm, so
// that it stands out in the pictures.
constexpr Octave kBackgroundOctaves[] = {{19.0, 1.0}, {7.0, 0.5}, {3.0, 0.3}};
constexpr Octave kObjectOctaves[] = {{9.0, 1.0}, {4.0, 0.6}, {2.0, 0.3}};
// Grey-level range of each colour channel: background, object.
constexpr double kLow[2][3] = {{15.0, 15.0, 15.0}, {90.0, 40.0, 0.0}};
constexpr double kHigh[2][3] = {{240.0, 240.0, 240.0}, {255.0, 200.0, 90.0}};

// A uniform value in [0, 1) for lattice point (i, j) of texture `seed`.
double latticeValue(std::int64_t i, std::int64_t j, std::uint32_t seed) {
  std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full ^
                    static_cast<std::uint64_t>(seed) * 0x165667B19E3779F9ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return static_cast<double>(h >> 11) / 9007199254740992.0;  // 2^53
}

double smoothstep(double t) { return t * t * (3.0 - 2.0 * t); }

double valueNoise(double x, double y, double spacing, std::uint32_t seed) {
  const double u = x / spacing, v = y / spacing;
  const double i0 = std::floor(u), j0 = std::floor(v);
  const double s = smoothstep(u - i0), t = smoothstep(v - j0);
  const auto i = static_cast<std::int64_t>(i0);
  const auto j = static_cast<std::int64_t>(j0);
  const double top = (1.0 - s) * latticeValue(i, j, seed) + s * latticeValue(i + 1, j, seed);
  const double bottom =
      (1.0 - s) * latticeValue(i, j + 1, seed) + s * latticeValue(i + 1, j + 1, seed);
  return (1.0 - t) * top + t * bottom;
}

enum Texture { kBackground = 0, kObject = 1 };

// Colour channel c (0..2) of a texture at the continuous point (x, y), a whole
// grey level in the texture's range for that channel.
float texel(double x, double y, Texture texture, int c) {
  double sum = 0.0, weight = 0.0;
  std::uint32_t seed = static_cast<std::uint32_t>(texture * 16 + c * 4);
  for (const Octave& o : texture == kBackground ? kBackgroundOctaves : kObjectOctaves) {
    sum += o.amplitude * valueNoise(x, y, o.spacing, seed++);
    weight += o.amplitude;
  }
  const double low = kLow[texture][c], high = kHigh[texture][c];
  return static_cast<float>(std::round(low + (high - low) * sum / weight));
}

bool insideObject(double x, double y, double centreX, double centreY) {
  const double dx = (x - centreX) / kRadiusX, dy = (y - centreY) / kRadiusY;
  return dx * dx + dy * dy <= 1.0;
}

// Frame `t` (0 or 1): the background moved t times its motion, the object
// t times its motion, both textures fixed to the surface that carries them.
void render(int t, CTensor<float>& frame) {
  const double centreX = kCentreX + t * kObjectU, centreY = kCentreY + t * kObjectV;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        frame(x, y, c) = insideObject(x, y, centreX, centreY)
                             ? texel(x - centreX, y - centreY, kObject, c)
                             : texel(x - t * kBackgroundU, y - t * kBackgroundV, kBackground, c);
}

void groundTruth(CTensor<float>& flow) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const bool object = insideObject(x, y, kCentreX, kCentreY);
      flow(x, y, 0) = static_cast<float>(object ? kObjectU : kBackgroundU);
      flow(x, y, 1) = static_cast<float>(object ? kObjectV : kBackgroundV);
    }
}

}  // namespace

int main(int argc, char** argv) {
  NDriver::protectStandardDescriptors();
  if (argc != 2) {
    std::cerr << "usage: makeSamplePair <folder>   (writes frame10.ppm, frame11.ppm, "
                 "frame10.png, frame11.png, flow10.flo and list.txt there)"
              << std::endl;
    return 2;
  }
  const std::string folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::cerr << "makeSamplePair: cannot create folder '" << folder << "': " << error.message()
              << std::endl;
    return 1;
  }

  CTensor<float> frame10(kWidth, kHeight, 3), frame11(kWidth, kHeight, 3), flow(kWidth, kHeight, 2);
  render(0, frame10);
  render(1, frame11);
  groundTruth(flow);

  bool written = frame10.writeToPPM((folder + "/frame10.ppm").c_str());
  written = frame11.writeToPPM((folder + "/frame11.ppm").c_str()) && written;
  for (const auto& [frame, name] :
       {std::pair<const CTensor<float>*, const char*>{&frame10, "frame10"},
        {&frame11, "frame11"}}) {
    try {
      NImage::writePNG(*frame, folder + "/" + name + ".png");
    } catch (const NImage::EImageFile& e) {
      std::cerr << "makeSamplePair: cannot write " << e.what() << std::endl;
      written = false;
    }
  }
  written = COpticFlow::writeMiddlebury(flow, (folder + "/flow10.flo").c_str()) && written;
  std::ofstream list(folder + "/list.txt");
  list << "1 1\nframe10 frame11 flow10\n";
  list.close();
  if (!list) {
    std::cerr << "makeSamplePair: cannot write '" << folder << "/list.txt'" << std::endl;
    written = false;
  }
  return written ? 0 : 1;
}
