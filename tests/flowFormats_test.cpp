// Consistency masks on hand-made flows, and the samples and files of KITTI's
// 16-bit flow PNG and of the xy images against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "programRun.h"
#include "testing.h"
#include "vort/FlowFormats.h"
#include "vort/Image.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The pixels a mask marks inconsistent (0), as (x, y).
std::set<std::pair<int, int>> inconsistentPixels(const NFlowFormats::GreyImage& mask) {
  std::set<std::pair<int, int>> pixels;
  for (int y = 0; y < mask.height; ++y)
    for (int x = 0; x < mask.width; ++x) {
      const std::uint8_t s = mask.samples[static_cast<std::size_t>(y) * mask.width + x];
      EXPECT_TRUE(s == 0 || s == 255) << "x=" << x << " y=" << y;
      if (s == 0) pixels.insert({x, y});
    }
  return pixels;
}

std::set<std::pair<int, int>> columns(int height, std::initializer_list<int> xs) {
  std::set<std::pair<int, int>> pixels;
  for (int x : xs)
    for (int y = 0; y < height; ++y) pixels.insert({x, y});
  return pixels;
}

}  // namespace

// (2, 1) with its exact inverse, and a subpixel (1.5, -0.25): consistent
// wherever x + w stays in the frame (the last two columns and the first row
// of the second leave it).
TEST(Consistency, translationWithItsInverseIsConsistentInsideTheFrame) {
  const auto a = NFlowFormats::consistency(constantFlow(8, 6, 2, 1), constantFlow(8, 6, -2, -1));
  std::set<std::pair<int, int>> leaving = columns(6, {6, 7});
  for (int x = 0; x < 8; ++x) leaving.insert({x, 5});
  EXPECT_EQ(inconsistentPixels(a), leaving);

  const auto b =
      NFlowFormats::consistency(constantFlow(8, 6, 1.5f, -0.25f), constantFlow(8, 6, -1.5f, 0.25f));
  leaving = columns(6, {6, 7});
  for (int x = 0; x < 8; ++x) leaving.insert({x, 0});
  EXPECT_EQ(inconsistentPixels(b), leaving);
}

// u steps from 0 to 1 between columns 3 and 4; the backward flow undoes it.
// Columns 3 and 4 have |grad u|^2 = 0.25 (a motion boundary), column 9 moves
// out of the frame; the rest is consistent. Backward, column 4 is uncovered
// (its forward flow at x + w = 4 is 1, not 0) and 5 is on the step.
TEST(Consistency, stepEdgeIsMarked) {
  CTensor<float> forward = constantFlow(10, 5, 0, 0), backward = constantFlow(10, 5, 0, 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 4; x < 10; ++x) forward(x, y, 0) = 1.0f;
  for (int y = 0; y < 5; ++y)
    for (int x = 5; x < 10; ++x) backward(x, y, 0) = -1.0f;
  EXPECT_EQ(inconsistentPixels(NFlowFormats::consistency(forward, backward)),
            columns(5, {3, 4, 9}));
  EXPECT_EQ(inconsistentPixels(NFlowFormats::consistency(backward, forward)),
            columns(5, {4, 5}));
}

// A backward flow wrong at (3, 2) fails exactly the forward pixel landing
// there, (2, 2); a NaN anywhere fails the pixels whose tests read it: the
// pixel itself and its four neighbours (derivatives), and the pixel whose
// x + w reads a NaN backward flow with a weight above 0. (3, 0) lands on
// (4, 0) exactly, so the NaN at (5, 0) has weight 0 there and does not count.
TEST(Consistency, disagreementAndNaNMarkExactlyTheirPixels) {
  CTensor<float> forward = constantFlow(6, 4, 1, 0), backward = constantFlow(6, 4, -1, 0);
  backward(3, 2, 1) = 2.0f;
  std::set<std::pair<int, int>> expected = columns(4, {5});
  expected.insert({2, 2});
  EXPECT_EQ(inconsistentPixels(NFlowFormats::consistency(forward, backward)), expected);

  backward(3, 2, 1) = 0.0f;
  forward(1, 1, 0) = kNaN;
  backward(4, 3, 1) = kNaN;
  backward(5, 0, 0) = kNaN;
  expected = columns(4, {5});
  for (auto p : {std::make_pair(1, 1), {0, 1}, {2, 1}, {1, 0}, {1, 2}, {3, 3}, {4, 0}})
    expected.insert(p);
  EXPECT_EQ(inconsistentPixels(NFlowFormats::consistency(forward, backward)), expected);
}

TEST(KittiFormat, samplesRoundClampAndMarkInvalidPixels) {
  // clang-format off
  struct Case { const char* name; float u; std::uint16_t red; };
  const Case cases[] = {
      {"zero",             0.0f,          32768}, {"one and a half", 1.5f,         32864},
      {"minus one",        -1.0f,         32704}, {"tie up",         0.0078125f,   32769},
      {"tie below zero",   -0.0078125f,   32768}, {"tie negative",   -1.0078125f,  32704},
      {"largest",          511.984375f,   65535}, {"clamped high",   600.0f,       65535},
      {"smallest",         -512.0f,       0},     {"clamped low",    -600.0f,      0},
  };
  // clang-format on
  CTensor<float> flow(static_cast<int>(std::size(cases)), 2, 2);
  for (int x = 0; x < flow.xSize(); ++x) {
    flow(x, 0, 0) = cases[x].u;
    flow(x, 0, 1) = cases[x].u;
    flow(x, 1, 0) = 0.0f;
    flow(x, 1, 1) = 0.0f;
  }
  // Invalid: NaN, an infinite component, and a pixel marked so.
  flow(0, 1, 1) = kNaN;
  flow(1, 1, 0) = kInf;
  std::vector<std::uint8_t> valid(static_cast<std::size_t>(flow.xSize()) * 2, 1);
  valid[flow.xSize() + 2] = 0;
  const std::vector<std::uint16_t> samples = NFlowFormats::kittiSamples(flow, valid.data());
  for (int x = 0; x < flow.xSize(); ++x) {
    SCOPED_TRACE(cases[x].name);
    EXPECT_EQ(samples[3 * x], cases[x].red);
    EXPECT_EQ(samples[3 * x + 1], cases[x].red);
    EXPECT_EQ(samples[3 * x + 2], 1);
    const std::size_t k = 3 * static_cast<std::size_t>(flow.xSize() + x);
    const std::vector<std::uint16_t> below(samples.begin() + k, samples.begin() + k + 3);
    const std::vector<std::uint16_t> invalid = {0, 0, 0}, still = {32768, 32768, 1};
    EXPECT_EQ(below, x < 3 ? invalid : still);
  }
}

// The file holds those samples: read back, every valid value is the sample's
// (s - 32768) / 64, within 1/128 of the flow written, and invalid pixels are
// NaN and not valid.
TEST(KittiFormat, fileReadsBackWithinHalfAStep) {
  ScratchDir dir;
  CTensor<float> flow(7, 3, 2);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) {
      flow(x, y, 0) = 0.37f * x - 1.1f * y + 0.0078125f;
      flow(x, y, 1) = -100.3f + 17.9f * x * y;
    }
  flow(6, 2, 0) = kNaN;
  NFlowFormats::writeKitti(flow, dir / "f.png");
  CTensor<float> read;
  std::vector<std::uint8_t> valid;
  NFlowFormats::readKitti(dir / "f.png", read, valid);
  ASSERT_EQ(read.xSize(), 7);
  ASSERT_EQ(read.ySize(), 3);
  const std::vector<std::uint16_t> samples = NFlowFormats::kittiSamples(flow);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) {
      SCOPED_TRACE(testing::Message() << "x=" << x << " y=" << y);
      const std::size_t k = static_cast<std::size_t>(y) * 7 + x;
      if (x == 6 && y == 2) {
        EXPECT_EQ(valid[k], 0);
        EXPECT_TRUE(std::isnan(read(x, y, 0)) && std::isnan(read(x, y, 1)));
        continue;
      }
      EXPECT_EQ(valid[k], 1);
      for (int c = 0; c < 2; ++c) {
        EXPECT_TRUE(sameBits((samples[3 * k + c] - 32768.0f) / 64.0f, read(x, y, c)));
        EXPECT_LE(std::fabs(read(x, y, c) - flow(x, y, c)), 1.0f / 128.0f);
      }
    }
}

TEST(KittiFormat, readRefusesOtherFiles) {
  ScratchDir dir;
  NFlowFormats::GreyImage grey;
  grey.width = 2;
  grey.height = 2;
  grey.samples = {1, 2, 3, 4};
  NFlowFormats::writeGreyPNG(grey, dir / "grey.png");
  writeFile(dir / "text.png", "not a picture");
  NFlowFormats::writeKitti(constantFlow(8, 8, 1, 2), dir / "flow.png");
  const std::string png = readFile(dir / "flow.png");
  writeFile(dir / "cut.png", png.substr(0, png.size() - 20));
  // clang-format off
  const std::pair<const char*, const char*> cases[] = {
      {"grey.png",    "not a KITTI flow file: a 8-bit PNG of colour type 0, not 16-bit RGB"},
      {"text.png",    "not a KITTI flow file: not a PNG file"},
      {"cut.png",     "truncated PNG data"},
      {"missing.png", "No such file or directory"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    CTensor<float> flow;
    std::vector<std::uint8_t> valid;
    try {
      NFlowFormats::readKitti(dir / c.first, flow, valid);
      ADD_FAILURE() << "no exception";
    } catch (const NImage::EImageFile& e) {
      EXPECT_EQ(e.path(), dir / c.first);
      EXPECT_EQ(e.reason(), c.second);
    }
  }
}

// The KITTI reader's fuzzing corpus (fuzz/corpus/kitti, grown by
// tools/fuzz.sh): every file loads with NaN exactly at its invalid pixels or
// is refused.
TEST(KittiFormat, fuzzCorpusLoadsOrIsRejected) {
  const fs::path corpus = fs::path(VORT_SOURCE_DIR) / "fuzz/corpus/kitti";
  int loaded = 0, refused = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    CTensor<float> flow;
    std::vector<std::uint8_t> valid;
    try {
      NFlowFormats::readKitti(entry.path().string(), flow, valid);
    } catch (const NImage::EImageFile&) {
      ++refused;
      continue;
    }
    ++loaded;
    ASSERT_EQ(valid.size(), static_cast<std::size_t>(flow.xSize()) * flow.ySize());
    for (std::size_t k = 0; k < valid.size(); ++k)
      EXPECT_EQ(valid[k] == 0, std::isnan(flow.data()[k])) << "pixel " << k;
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

TEST(XYFormat, samplesClampAndRoundTiesUp) {
  // clang-format off
  struct Case { float c; double bound; std::uint8_t sample; };
  const Case cases[] = {
      {0.0f,  20, 128}, {20.0f, 20, 255}, {25.0f, 20, 255}, {-20.0f, 20, 0}, {-30.0f, 20, 0},
      {10.0f, 20, 191}, {-10.0f, 20, 64}, {kInf,  20, 255}, {-kInf,  20, 0}, {kNaN,   20, 128},
      // bound 127.5: the sample is c + 127.5, ties at every whole c
      {1.0f, 127.5, 129}, {2.0f, 127.5, 130}, {-0.5f, 127.5, 127}, {-127.0f, 127.5, 1},
      {0.1f, 0.1, 255}, {-0.05f, 0.1, 64},
  };
  // clang-format on
  for (const Case& c : cases)
    EXPECT_EQ(NFlowFormats::xySample(c.c, c.bound), c.sample) << c.c << " bound " << c.bound;
}

// The x and y images are planes 0 and 1, row by row; the PNG holds them
// exactly, the JPEG (quality 95) within a level on a constant picture.
TEST(XYFormat, imagesAndFiles) {
  ScratchDir dir;
  CTensor<float> flow(16, 16, 2);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      flow(x, y, 0) = 10.0f;
      flow(x, y, 1) = x == 3 && y == 5 ? -20.0f : 0.0f;
    }
  const NFlowFormats::GreyImage xImage = NFlowFormats::xyImage(flow, 0, 20.0);
  const NFlowFormats::GreyImage yImage = NFlowFormats::xyImage(flow, 1, 20.0);
  EXPECT_EQ(xImage.samples, std::vector<std::uint8_t>(256, 191));
  std::vector<std::uint8_t> expectedY(256, 128);
  expectedY[5 * 16 + 3] = 0;
  EXPECT_EQ(yImage.samples, expectedY);

  NFlowFormats::writeGreyPNG(yImage, dir / "y.png");
  NFlowFormats::writeGreyJPEG(xImage, dir / "x.jpg");
  CTensor<float> png, jpeg;
  NImage::readImage(dir / "y.png", png);
  NImage::readImage(dir / "x.jpg", jpeg);
  ASSERT_EQ(png.xSize(), 16);
  ASSERT_EQ(jpeg.xSize(), 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      EXPECT_EQ(png(x, y, 0), expectedY[y * 16 + x]) << "x=" << x << " y=" << y;
      EXPECT_NEAR(jpeg(x, y, 0), 191.0f, 1.0f) << "x=" << x << " y=" << y;
    }
  EXPECT_THROW(NFlowFormats::writeGreyJPEG(xImage, dir / "none/x.jpg"), NImage::EImageFile);
  EXPECT_FALSE(fs::exists(dir / "none"));
}
