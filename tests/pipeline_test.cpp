// runFlow as a whole: what it refuses, what it leaves in the frames, and the
// flow of a synthetic pair whose object moves further than the pyramid follows.
#include <cmath>
#include <iostream>
#include <limits>
#include <random>

#include "../src/pipeline/matching.h"
#include "testing.h"
#include "textureFrame.h"
#include "vort/Exceptions.h"
#include "vort/vortmiddlebury.h"

namespace {

bool sameTensor(const CTensor<float>& a, const CTensor<float>& b) {
  if (a.xSize() != b.xSize() || a.ySize() != b.ySize() || a.zSize() != b.zSize()) return false;
  for (int i = 0; i < a.size(); ++i)
    if (!sameBits(a.data()[i], b.data()[i])) return false;
  return true;
}

// A frame that claims its sizes without holding any pixels: what runFlow must
// refuse before touching (or allocating for) them.
class CSizeOnlyFrame : public CTensor<float> {
 public:
  CSizeOnlyFrame(int xSize, int ySize) {
    mXSize = xSize;
    mYSize = ySize;
    mZSize = 3;
  }
};

}  // namespace

// 15 HOG planes of w x h floats are indexed by int: beyond 143165576 pixels
// the index wraps. Refused with the size and the limit, nothing allocated.
TEST(RunFlow, refusesFramesWhoseDescriptorsCannotBeIndexed) {
  struct Case {
    int x, y;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {16930, 16930, "frames of 16930 x 16930 = 286624900 pixels are above the limit of "
                     "143165576 pixels (15 descriptor planes per pixel, indexed by int)"},
      {12000, 12000, "frames of 12000 x 12000 = 144000000 pixels are above the limit of "
                     "143165576 pixels (15 descriptor planes per pixel, indexed by int)"},
      {143165577, 1, "frames of 143165577 x 1 = 143165577 pixels are above the limit of "
                     "143165576 pixels (15 descriptor planes per pixel, indexed by int)"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CSizeOnlyFrame first(c.x, c.y), second(c.x, c.y);
    CTensor<float> flow;
    const std::string err = captureCerr(
        [&] { EXPECT_THROW(runFlow(first, second, flow, 0.6f, 9.0f, 1.0f), ESizeTooLarge); });
    EXPECT_EQ(err, std::string("Exception ESizeTooLarge: ") + c.message + "\n");
    EXPECT_EQ(flow.size(), 0);
  }
}

// Parameters outside their domain: alpha <= 0 or a NaN gamma gave an all-NaN
// flow, an infinite sigma no smoothing at all. Refused, frames untouched.
TEST(RunFlow, refusesParametersOutsideTheirDomain) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float sigma, alpha, gamma;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {0.6f, 0.0f,  1.0f, "alpha = 0.000000 is not a finite number > 0"},
      {0.6f, -9.0f, 1.0f, "alpha = -9.000000 is not a finite number > 0"},
      {0.6f, inf,   1.0f, "alpha = inf is not a finite number > 0"},
      {0.6f, nan,   1.0f, "alpha = nan is not a finite number > 0"},
      {0.6f, 9.0f,  nan,  "gamma = nan is not a finite number >= 0"},
      {0.6f, 9.0f,  -1.0f, "gamma = -1.000000 is not a finite number >= 0"},
      {0.6f, 9.0f,  inf,  "gamma = inf is not a finite number >= 0"},
      {inf,  9.0f,  1.0f, "sigma = inf is not a finite number >= 0"},
      {-0.5f, 9.0f, 1.0f, "sigma = -0.500000 is not a finite number >= 0"},
      {nan,  9.0f,  1.0f, "sigma = nan is not a finite number >= 0"},
  };
  // clang-format on
  const CTensor<float> first0 = textureFrame(16, 12, 4, 1), second0 = textureFrame(16, 12, 4, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CTensor<float> first(first0), second(second0), flow;
    const std::string err = captureCerr([&] {
      EXPECT_THROW(runFlow(first, second, flow, c.sigma, c.alpha, c.gamma), EInvalidArgument);
    });
    EXPECT_EQ(err, std::string("Exception EInvalidArgument: runFlow: ") + c.message + "\n");
    EXPECT_TRUE(sameTensor(first, first0));
    EXPECT_EQ(flow.size(), 0);
  }
  // The edges of the domain are accepted: no smoothing, no gradient term.
  CTensor<float> first(first0), second(second0), flow;
  runFlow(first, second, flow, 0.0f, 1e-3f, 0.0f);
  EXPECT_EQ(flow.zSize(), 2);
}

// Frames of different sizes or with fewer than three planes would be read out
// of bounds by the matching: refused with a message, frames untouched.
TEST(RunFlow, refusesMismatchedFramesBeforeTouchingThem) {
  struct Case {
    const char* name;
    int x2, y2, z1, z2;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {"narrower", 39, 30, 3, 3, "Exception ETensorIncompatibleSize: x = 39:40, y = 30:30\n"},
      {"lower",    40, 29, 3, 3, "Exception ETensorIncompatibleSize: x = 40:40, y = 29:30\n"},
      {"twoPlanes", 40, 30, 3, 2,
       "Exception EFilterIncompatibleSize: Initial container size: 2  Resulting container size: 3\n"},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const CTensor<float> first0 = textureFrame(40, 30, 4, 1);
    CTensor<float> first = first0, second(k.x2, k.y2, k.z2, 9.0f), flow;
    bool thrown = false;
    const std::string message = captureCerr([&] {
      try {
        runFlow(first, second, flow, 0.6f, 9.0f, 1.0f);
      } catch (const ETensorIncompatibleSize&) {
        thrown = true;
      } catch (const EFilterIncompatibleSize&) {
        thrown = true;
      }
    });
    EXPECT_TRUE(thrown);
    EXPECT_EQ(message, k.message);
    EXPECT_TRUE(sameTensor(first, first0));
    EXPECT_EQ(flow.size(), 0);
  }
}

// A static textured background and a textured 56 x 56 square that moves by
// (40, 0). The matches carry the square; without them the coarse-to-fine
// solver alone loses it. Also: runFlow leaves the smoothed frames in place.
//
// The error is taken over the square less a rim of 4 pixels. Along the outline
// the motion boundary of the solution is blurred over a few pixels (the
// presmoothing mixes object and background there, and the smoothness term
// reaches across): the flow on that rim lies between the background's 0 and
// the object's 40. Measured when written: with matches 0.31 px inside (2.8 px
// over the whole square, all of the excess on the rim); without matches 39 px.
TEST(RunFlow, recoversAnObjectMovedFortyPixels) {
  const int W = 160, H = 120, size = 56, x0 = 24, y0 = 32, shift = 40, rim = 4;
  const CTensor<float> background = textureFrame(W, H, 6, 11);
  const CTensor<float> object = textureFrame(size, size, 5, 12);
  CTensor<float> first = background, second = background;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        first(x0 + x, y0 + y, c) = object(x, y, c);
        second(x0 + shift + x, y0 + y, c) = object(x, y, c);
      }
  CTensor<float> raw = first;
  const float gamma = 3.0f / edgeStrength(raw);

  // Mean endpoint error against (40, 0) over the square's pixels in the first
  // frame at least `margin` pixels inside its outline.
  auto objectError = [&](const CTensor<float>& flow, int margin) {
    double sum = 0.0;
    int count = 0;
    for (int y = y0 + margin; y < y0 + size - margin; ++y)
      for (int x = x0 + margin; x < x0 + size - margin; ++x) {
        const double du = flow(x, y, 0) - shift, dv = flow(x, y, 1);
        sum += std::sqrt(du * du + dv * dv);
        ++count;
      }
    return sum / count;
  };

  CTensor<float> smoothedFirst = first, smoothedSecond = second, flow;
  NPipeline::smoothPair(smoothedFirst, smoothedSecond, 0.6f);
  runFlow(first, second, flow, 0.6f, 9.0f, gamma);
  EXPECT_TRUE(sameTensor(first, smoothedFirst));
  EXPECT_TRUE(sameTensor(second, smoothedSecond));
  ASSERT_EQ(flow.xSize(), W);
  ASSERT_EQ(flow.ySize(), H);
  ASSERT_EQ(flow.zSize(), 2);

  CTensor<float> noU(W, H, 1, 0.0f), noV(W, H, 1, 0.0f), noWeight(W, H, 1, 0.0f), alone;
  NPipeline::solveWithMatches(smoothedFirst, smoothedSecond, alone, noU, noV, noWeight, 9.0f,
                              gamma);
  std::cout << "mean endpoint error on the square: with matches " << objectError(flow, rim)
            << " px inside, " << objectError(flow, 0) << " px whole; without matches "
            << objectError(alone, rim) << " px inside, " << objectError(alone, 0) << " px whole"
            << std::endl;
  EXPECT_LT(objectError(flow, rim), 1.0);
  EXPECT_GT(objectError(alone, rim), 10.0);
}
