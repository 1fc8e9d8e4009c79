// A 1920 x 1080 pair with motions beyond 80 pixels through the vort program:
// a real frame (Sintel cave_4_0041 of ../shared/data, scaled up) moved as a
// whole by (170, -60), a textured square moving (-120, 90) over it. With
// --reach 256 and --reach auto both motions are found to within a pixel away
// from their borders; the default reach of 80 fails on both. Skips without
// the data.
#include <cmath>
#include <cstdlib>
#include <string>

#include "programRun.h"
#include "testing.h"
#include "textureFrame.h"
#include "vort/COpticFlowPart.h"
#include "vort/Image.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kMargin = 200;
constexpr int kBackgroundU = 170, kBackgroundV = -60;
constexpr int kObjectU = -120, kObjectV = 90;
constexpr int kObjectX = 900, kObjectY = 300, kObjectSide = 320;
constexpr int kBorder = 24;  // pixels left out next to every border

// Bilinear scaling of `source` to xSize x ySize (pixel centres aligned).
CTensor<float> scaled(const CTensor<float>& source, int xSize, int ySize) {
  CTensor<float> result(xSize, ySize, 3);
  const double sx = static_cast<double>(source.xSize()) / xSize;
  const double sy = static_cast<double>(source.ySize()) / ySize;
  for (int y = 0; y < ySize; ++y) {
    const double fy = std::max(0.0, (y + 0.5) * sy - 0.5);
    const int y0 = std::min(static_cast<int>(fy), source.ySize() - 2);
    const double wy = fy - y0;
    for (int x = 0; x < xSize; ++x) {
      const double fx = std::max(0.0, (x + 0.5) * sx - 0.5);
      const int x0 = std::min(static_cast<int>(fx), source.xSize() - 2);
      const double wx = fx - x0;
      for (int c = 0; c < 3; ++c) {
        const double top = (1 - wx) * source(x0, y0, c) + wx * source(x0 + 1, y0, c);
        const double bottom = (1 - wx) * source(x0, y0 + 1, c) + wx * source(x0 + 1, y0 + 1, c);
        result(x, y, c) = static_cast<float>((1 - wy) * top + wy * bottom);
      }
    }
  }
  return result;
}

struct Errors {
  double background, object;
};

// Mean endpoint errors on the background (pixels that stay in the frame,
// away from the square's path) and inside the square.
Errors errorsOf(const CTensor<float>& flow) {
  double background = 0, object = 0;
  long backgroundCount = 0, objectCount = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const bool inside = x >= kObjectX + kBorder && x < kObjectX + kObjectSide - kBorder &&
                          y >= kObjectY + kBorder && y < kObjectY + kObjectSide - kBorder;
      const bool nearObject = x >= kObjectX + kObjectU - kBorder - kBackgroundU &&
                              x < kObjectX + kObjectSide + kBorder + kBackgroundU &&
                              y >= kObjectY - kBorder + kBackgroundV &&
                              y < kObjectY + kObjectSide + kObjectV + kBorder - kBackgroundV;
      const bool staysIn = x >= kBorder && x < kWidth - kBackgroundU - kBorder &&
                           y >= kBorder - kBackgroundV && y < kHeight - kBorder;
      if (inside) {
        object += std::hypot(flow(x, y, 0) - kObjectU, flow(x, y, 1) - kObjectV);
        ++objectCount;
      } else if (!nearObject && staysIn) {
        background += std::hypot(flow(x, y, 0) - kBackgroundU, flow(x, y, 1) - kBackgroundV);
        ++backgroundCount;
      }
    }
  return {background / backgroundCount, object / objectCount};
}

TEST(ReachProgram, MotionsBeyond80PixelsAt1080p) {
  // The environment may name another copy of the data (a work tree elsewhere).
  const char* data = std::getenv("VORT_SHARED_DATA");
  const std::string source =
      std::string(data != nullptr ? data : VORT_SHARED_DATA) + "/sintel/cave_4_0041/frame10.ppm";
  if (!fs::exists(source)) GTEST_SKIP() << source << " is not there";
  CTensor<float> frame;
  NImage::readImage(source, frame);
  const CTensor<float> scene = scaled(frame, kWidth + 2 * kMargin, kHeight + 2 * kMargin);
  const CTensor<float> square = textureFrame(kObjectSide, kObjectSide, 8, 30);
  CTensor<float> first(kWidth, kHeight, 3), second(kWidth, kHeight, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        first(x, y, c) = scene(x + kMargin, y + kMargin, c);
        second(x, y, c) = scene(x + kMargin - kBackgroundU, y + kMargin - kBackgroundV, c);
      }
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kObjectSide; ++y)
      for (int x = 0; x < kObjectSide; ++x) {
        first(kObjectX + x, kObjectY + y, c) = square(x, y, c);
        second(kObjectX + kObjectU + x, kObjectY + kObjectV + y, c) = square(x, y, c);
      }
  ScratchDir dir;
  NImage::writePPM(first, dir / "a.ppm");
  NImage::writePPM(second, dir / "b.ppm");

  // auto: 256 at 1920 x 1080.
  for (const std::string reach : {"80", "256", "auto"}) {
    SCOPED_TRACE(reach);
    const ProgramRun run = runProgramFile(VORT_COMMAND, dir.path(),
                                          "flow a.ppm b.ppm --quiet -o f.flo --reach " + reach);
    ASSERT_EQ(run.status, 0) << run.err;
    CTensor<float> flow;
    COpticFlow::readMiddlebury((dir / "f.flo").c_str(), flow);
    const Errors e = errorsOf(flow);
    if (reach != "80") {
      EXPECT_LE(e.background, 1.0);
      EXPECT_LE(e.object, 1.0);
    } else {
      EXPECT_GT(e.background, 10.0);
      EXPECT_GT(e.object, 10.0);
    }
  }
}

// Repeated structure (the facades of Middlebury's Urban2 and Urban3) offers far
// matches as close as the true ones; with their checks a reach of 192 costs
// at most 3 % of the angular error of the default. Skips without the data.
TEST(ReachProgram, FacadesCostAtMostThreePercentWithReach192) {
  const char* data = std::getenv("VORT_SHARED_DATA");
  const std::string folder = std::string(data != nullptr ? data : VORT_SHARED_DATA) + "/middlebury";
  for (const std::string name : {"Urban2", "Urban3"}) {
    SCOPED_TRACE(name);
    const std::string pair = folder + "/" + name + "/";
    if (!fs::exists(pair + "flow10.flo")) GTEST_SKIP() << pair << " is not there";
    ScratchDir dir;
    float error[2];
    for (int i = 0; i < 2; ++i) {
      const ProgramRun run =
          runProgramFile(VORT_COMMAND, dir.path(),
                         "flow '" + pair + "frame10.ppm' '" + pair +
                             "frame11.ppm' --quiet -o f.flo --reach " + (i == 0 ? "80" : "192"));
      ASSERT_EQ(run.status, 0) << run.err;
      CTensor<float> flow, truth;
      COpticFlow::readMiddlebury((dir / "f.flo").c_str(), flow);
      COpticFlow::readMiddlebury((pair + "flow10.flo").c_str(), truth);
      error[i] = COpticFlow::angularError(flow, truth);
    }
    EXPECT_LE(error[1], 1.03f * error[0]) << error[0] << " degrees with reach 80";
  }
}

}  // namespace
