// Colour coding of flow vectors: hue from the direction, brightness from the
// length, channels truncated.
#include <cmath>
#include <limits>

#include "testing.h"
#include "vort/COpticFlowPart.h"

namespace {

struct Rgb {
  float r, g, b;
};

Rgb colourOf(float x, float y) {
  Rgb c{-1.0f, -1.0f, -1.0f};
  COpticFlow::cartesianToRGB(x, y, c.r, c.g, c.b);
  return c;
}

// Colour of a one-pixel flow (u, v) drawn with `factor`.
Rgb pixelColour(float u, float v, float factor) {
  CTensor<float> flow = constantFlow(1, 1, u, v);
  CTensor<float> picture;
  COpticFlow::flowToImage(flow, picture, factor);
  return {picture(0, 0, 0), picture(0, 0, 1), picture(0, 0, 2)};
}

::testing::AssertionResult isColour(const Rgb& expected, const Rgb& actual) {
  if (sameBits(expected.r, actual.r) && sameBits(expected.g, actual.g) &&
      sameBits(expected.b, actual.b))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected (" << expected.r << ", " << expected.g << ", " << expected.b << "), got ("
         << actual.r << ", " << actual.g << ", " << actual.b << ")";
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

}  // namespace

// Scaled vectors of length at least 1 give the full colour of their direction.
// y points down: "up" is negative y.
TEST(ColourWheel, directionsAtFullBrightness) {
  // clang-format off
  struct Case { const char* name; float x, y; Rgb rgb; };
  const Case cases[] = {
      {"right",     1,  0, {255,   0,   0}},
      {"farRight", 50,  0, {255,   0,   0}},
      {"downRight", 1,  1, {255,   0, 255}},
      {"down",      0,  1, { 64,  64, 255}},
      {"left",     -1,  0, {  0, 255,   0}},
      // 1.5 pi rounded to float lies just below the start of the last sector.
      {"up",        0, -1, {254, 255,   0}},
      {"upLeft",   -1, -1, {127, 255,   0}},
      // Middle of the last sector, not a colour of the first one.
      {"upRight",   1, -1, {255, 127,   0}}};
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isColour(c.rgb, colourOf(c.x, c.y)));
  }
}

TEST(ColourWheel, undefinedDirectionsAreBlack) {
  // clang-format off
  struct Case { const char* name; float x, y; };
  const Case cases[] = {{"zero", 0, 0},          {"nanX", kNaN, 0},       {"nanY", 0, kNaN},
                        {"nanBoth", kNaN, kNaN}, {"twoInf", kInf, kInf},  {"twoInfMixed", -kInf, kInf}};
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isColour({0, 0, 0}, colourOf(c.x, c.y)));
  }
  // One infinite component still has a direction and full length.
  EXPECT_TRUE(isColour({255, 0, 0}, colourOf(kInf, 0.0f)));
  EXPECT_TRUE(isColour({0, 255, 0}, colourOf(-kInf, 3.0f)));
}

// Channels are truncated, not rounded: 255 * 0.99999994 = 254.99998 gives 254.
TEST(ColourWheel, channelsAreTruncated) {
  EXPECT_TRUE(isColour({254, 0, 0}, colourOf(0.99999994f, 0.0f)));
  EXPECT_TRUE(isColour({127, 0, 0}, colourOf(0.5f, 0.0f)));
}

// Full brightness at factor * 2 sqrt(2) pixels. The scale sqrt(2)/4 / factor is
// rounded to float (0.35355338 for factor 1), and s * u is a float product: for
// u = 2 sqrt(2) rounded to float (2.828427) it is 0.99999994, one float step
// below 1, so the vector meant to reach full red truncates to 254. The same
// holds at factor 4 for u = 8 sqrt(2) rounded to float. These are the values of
// the arithmetic as it is defined; full red needs a slightly longer vector.
TEST(FlowToImage, brightnessGrowsWithLengthUpToTheFactor) {
  const float twoRoot2 = static_cast<float>(2.0 * std::sqrt(2.0));
  const float eightRoot2 = static_cast<float>(8.0 * std::sqrt(2.0));
  // clang-format off
  struct Case { const char* name; float u, v, factor; Rgb rgb; };
  const Case cases[] = {
      {"zero",               0,               0, 1, {  0, 0, 0}},
      {"root2",              std::sqrt(2.0f), 0, 1, {127, 0, 0}},
      {"twoRoot2",           twoRoot2,        0, 1, {254, 0, 0}},
      {"longer",             3,               0, 1, {255, 0, 0}},
      {"muchLonger",         1000,            0, 1, {255, 0, 0}},
      {"factor4EightRoot2",  eightRoot2,      0, 4, {254, 0, 0}},
      {"factor4JustShort",   11.3f,           0, 4, {254, 0, 0}},
      {"factor4Longer",      12,              0, 4, {255, 0, 0}},
      {"factor4Up",          0,             -12, 4, {254, 255, 0}},
      {"factor4Down",        0,              12, 4, { 64, 64, 255}}};
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(isColour(c.rgb, pixelColour(c.u, c.v, c.factor)));
  }
}

TEST(FlowToImage, pictureTakesTheFlowShapeAndPixelOrder) {
  CTensor<float> flow(3, 2, 2, 0.0f);
  flow(2, 0, 0) = 100.0f;  // right
  flow(0, 1, 1) = 100.0f;  // down
  flow(1, 1, 0) = -100.0f;  // left
  CTensor<float> picture(9, 9, 1, 5.0f);
  COpticFlow::flowToImage(flow, picture, 1.0f);
  ASSERT_EQ(picture.xSize(), 3);
  ASSERT_EQ(picture.ySize(), 2);
  ASSERT_EQ(picture.zSize(), 3);
  const Rgb black{0, 0, 0};
  const Rgb expected[2][3] = {{black, black, {255, 0, 0}}, {{64, 64, 255}, {0, 255, 0}, black}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_TRUE(isColour(expected[y][x], {picture(x, y, 0), picture(x, y, 1), picture(x, y, 2)}))
          << "x=" << x << " y=" << y;

  // The flow itself may receive its picture.
  COpticFlow::flowToImage(flow, flow, 1.0f);
  ASSERT_EQ(flow.zSize(), 3);
  for (int i = 0; i < flow.size(); ++i) EXPECT_EQ(flow.data()[i], picture.data()[i]) << "i=" << i;
}

// u and v are planes 0 and 1: a flow of one plane would be read past its end.
TEST(FlowToImage, flowWithFewerThanTwoPlanesIsRefused) {
  for (int planes : {0, 1}) {
    SCOPED_TRACE(planes);
    CTensor<float> flow(4, 3, planes, 1.0f), picture(1, 1, 3, 7.0f);
    const std::string err = captureCerr(
        [&] { EXPECT_THROW(COpticFlow::flowToImage(flow, picture, 1.0f), EInvalidArgument); });
    EXPECT_EQ(err,
              "Exception EInvalidArgument: flowToImage: a flow has two planes (u, v), this "
              "one has " +
                  std::to_string(planes) + "\n");
    EXPECT_EQ(picture(0, 0, 0), 7.0f);
  }
}
