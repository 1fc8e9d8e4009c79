// Average angular error between a flow and its ground truth.
#include <cmath>
#include <limits>

#include "testing.h"
#include "vort/COpticFlowPart.h"

namespace {

// A one-row flow whose pixels hold the given vectors.
CTensor<float> rowFlow(std::initializer_list<std::pair<float, float>> vectors) {
  CTensor<float> flow(static_cast<int>(vectors.size()), 1, 2);
  int x = 0;
  for (const auto& uv : vectors) {
    flow(x, 0, 0) = uv.first;
    flow(x, 0, 1) = uv.second;
    ++x;
  }
  return flow;
}

}  // namespace

// The angles between (u, v, 1) and (gu, gv, 1) have closed forms: acos(1/sqrt 2)
// = 45, acos(0) = 90, acos(1/2) = 60 degrees. 1e-4 degrees covers rounding c to
// float (about 6e-8 relative, i.e. below 1e-5 degrees after acos), the float sum
// over 12 pixels, and the degree factor, which is 1.5e-8 below 180 / pi.
TEST(AngularError, constantFieldsGiveTheClosedFormAngle) {
  // clang-format off
  struct Case { const char* name; float u, v, gu, gv, degrees; };
  const Case cases[] = {{"identical",       1, 0,  1, 0,  0}, {"zeroFlowVsUnitX", 0, 0, 1, 0, 45},
                        {"oppositeX",       1, 0, -1, 0, 90}, {"orthogonal",      1, 0, 0, 1, 60}};
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTensor<float> flow = constantFlow(4, 3, c.u, c.v), truth = constantFlow(4, 3, c.gu, c.gv);
    EXPECT_NEAR(COpticFlow::angularError(flow, truth), c.degrees, 1e-4);
  }
}

// An identical field is exactly 0: c = 1 after rounding, acos(1) = 0.
TEST(AngularError, identicalFieldIsExactlyZero) {
  CTensor<float> flow = rowFlow({{0.3f, -2.5f}, {7.0f, 1.0f}, {0.0f, 0.0f}});
  CTensor<float> truth(flow);
  EXPECT_TRUE(sameBits(0.0f, COpticFlow::angularError(flow, truth)));
}

// Zero flow against: (1, 0) -> 45; (1e9, 0) -> acos(1 / sqrt(1e18 + 1)), 90 to
// within 2e-6 degrees, still counted; (1.5e9, 0) and (0, -2e9) are skipped and
// leave the divisor. (45 + 90) / 2 = 67.5; if the skipped pixels were counted
// (as 90 each, or in the divisor only) the mean would move by at least 11.
TEST(AngularError, groundTruthAbove1e9IsSkipped) {
  CTensor<float> flow = rowFlow({{0, 0}, {0, 0}, {0, 0}, {0, 0}});
  CTensor<float> truth = rowFlow({{1, 0}, {1e9f, 0}, {1.5e9f, 0}, {0, -2e9f}});
  EXPECT_NEAR(COpticFlow::angularError(flow, truth), 67.5, 1e-4);
}

// Only the ground truth marks pixels as missing: a flow of (2e9, 0) against
// (1, 0) is compared, c = (2e9 + 1) / sqrt(2 (4e18 + 1)) = 1/sqrt 2 -> 45.
TEST(AngularError, largeFlowValuesAreCompared) {
  CTensor<float> flow = rowFlow({{2e9f, 0}});
  CTensor<float> truth = rowFlow({{1, 0}});
  EXPECT_NEAR(COpticFlow::angularError(flow, truth), 45.0, 1e-4);
}

TEST(AngularError, noCountedPixelGivesNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CTensor<float> flow = rowFlow({{0, 0}, {0, 0}});
  CTensor<float> missing = rowFlow({{2e9f, 0}, {0, 3e9f}});
  EXPECT_TRUE(std::isnan(COpticFlow::angularError(flow, missing)));
  CTensor<float> empty(0, 3, 2), emptyTruth(0, 3, 2);
  EXPECT_TRUE(std::isnan(COpticFlow::angularError(empty, emptyTruth)));
  // A ground truth that is not a number is not "missing": it is counted and
  // poisons the mean.
  CTensor<float> nanTruth = rowFlow({{1, 0}, {nan, 0}});
  EXPECT_TRUE(std::isnan(COpticFlow::angularError(flow, nanTruth)));
}

// A larger ground truth contributes its top-left part; a smaller one has no
// value for some pixels and is refused with one line.
TEST(AngularError, groundTruthSize) {
  CTensor<float> flow = constantFlow(2, 2, 1, 0);
  CTensor<float> larger = constantFlow(3, 3, 1, 0);
  for (int y = 0; y < 3; ++y) {
    larger(2, y, 0) = -1.0f;
    larger(2, y, 1) = 0.0f;
  }
  for (int x = 0; x < 3; ++x) larger(x, 2, 0) = -1.0f;
  EXPECT_TRUE(sameBits(0.0f, COpticFlow::angularError(flow, larger)));

  CTensor<float> narrower = constantFlow(1, 2, 1, 0);
  const std::string err = captureCerr([&] {
    EXPECT_THROW(COpticFlow::angularError(flow, narrower), ETensorIncompatibleSize);
  });
  EXPECT_EQ(err, "Exception ETensorIncompatibleSize: x = 1:2, y = 2:2\n");
}

// u and v are planes 0 and 1: a one-plane flow or truth would be read past its end.
TEST(AngularError, fewerThanTwoPlanesAreRefused) {
  for (const bool truthShort : {false, true}) {
    SCOPED_TRACE(truthShort ? "truth" : "flow");
    CTensor<float> full(3, 2, 2, 0.0f), one(3, 2, 1, 0.0f);
    CTensor<float>& flow = truthShort ? full : one;
    CTensor<float>& truth = truthShort ? one : full;
    const std::string err =
        captureCerr([&] { EXPECT_THROW(COpticFlow::angularError(flow, truth), EInvalidArgument); });
    EXPECT_EQ(err, std::string("Exception EInvalidArgument: angularError: flows have two planes "
                               "(u, v), these have ") +
                       (truthShort ? "2 and 1" : "1 and 2") + "\n");
  }
}
