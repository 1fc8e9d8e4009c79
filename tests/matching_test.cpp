// Grid matching of HOG point descriptors: the search rules on hand-made
// descriptors, and the whole chain of stages on textured frames.
#include "../src/pipeline/matching.h"

#include <cmath>
#include <limits>
#include <random>

#include "testing.h"
#include "vort/vortmiddlebury.h"

namespace {

// The weight of an accepted match whose forward best had distance `best` and
// no rival (second best still 1e9).
float uniqueWeight(float best) {
  return static_cast<float>(static_cast<double>(1e9f - best) / (static_cast<double>(best) + 1e-6));
}

// Hand-made matching input. Plane 0 of each frame holds 100 x a label, and
// labels 100 or more apart never pass the colour test (10000 > 300). The
// backgrounds have labels 2 (first frame) and 3 (second frame), so only pixels
// marked with label 1 in both frames can be compared. HOG tensors have one bin,
// 1 everywhere unless a test says otherwise, and every confidence is 1.
struct Scene {
  Scene(int xSize, int ySize)
      : first(xSize, ySize, 3, 0.0f),
        second(xSize, ySize, 3, 0.0f),
        hog1(xSize, ySize, 1, 1.0f),
        hog2(xSize, ySize, 1, 1.0f),
        confidence(xSize, ySize, 1.0f) {
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x) {
        first(x, y, 0) = 200.0f;
        second(x, y, 0) = 300.0f;
      }
  }

  // Sets hog(x, y) at the nine samples of the point descriptor at (x, y).
  static void setDescriptor(CTensor<float>& hog, int x, int y, float value) {
    for (int dy = -4; dy <= 4; dy += 4)
      for (int dx = -4; dx <= 4; dx += 4) hog(x + dx, y + dy, 0) = value;
  }

  void match() {
    NPipeline::descriptorSums(hog1, sum1);
    NPipeline::descriptorSums(hog2, sum2);
    NPipeline::matchGridPlain(first, second, hog1, hog2, confidence, meanConfidence, sum1.data(),
                              sum2.data(), u, v, weight);
  }

  // Number of grid points with any non-zero entry.
  int written() const {
    int count = 0;
    for (int i = 0; i < u.size(); ++i)
      if (u.data()[i] != 0.0f || v.data()[i] != 0.0f || weight.data()[i] != 0.0f) ++count;
    return count;
  }

  CTensor<float> first, second, hog1, hog2;
  CMatrix<float> confidence;
  float meanConfidence = 1.0f;
  CVector<float> sum1, sum2;
  CTensor<float> u, v, weight;
};

// Independent random values 0..255 in every plane.
CTensor<float> noiseFrame(int xSize, int ySize, unsigned seed) {
  std::mt19937 random(seed);
  CTensor<float> frame(xSize, ySize, 3);
  for (int i = 0; i < frame.size(); ++i) frame.data()[i] = static_cast<float>(random() % 256);
  return frame;
}

// The stages of runFlow before the solver, on copies of the frames.
struct Matches {
  CTensor<float> u, v, weight;
};
Matches matchFrames(CTensor<float> first, CTensor<float> second) {
  NPipeline::smoothPair(first, second, 0.6f);
  CTensor<float> hog1, hog2;
  CMatrix<float> confidence;
  CVector<float> sum1, sum2;
  computeHOG(first, hog1);
  computeConfidence(first, second, confidence);
  NPipeline::descriptorSums(hog1, sum1);
  const float mean = NPipeline::meanConfidence(confidence);
  computeHOG(second, hog2);
  NPipeline::descriptorSums(hog2, sum2);
  Matches m;
  NPipeline::matchGridPlain(first, second, hog1, hog2, confidence, mean, sum1.data(), sum2.data(),
                            m.u, m.v, m.weight);
  return m;
}

}  // namespace

// One pixel of label 1 in each frame: the only forward candidate, so the
// second best stays 1e9. Equal descriptors give distance 0 (identical frames:
// weight 1e9 / 1e-6); descriptors 1 against 1.5 give 9 x 0.25 = 2.25. With
// 1.322 the last bit of the weight tells the float difference and the double
// denominator from the other roundings.
TEST(MatchGrid, uniqueCandidateHasTheMarginOverOneBillion) {
  for (const float h2 : {1.0f, 1.5f, 1.322f}) {
    SCOPED_TRACE(h2);
    Scene s(40, 40);
    s.hog2 = h2;
    s.first(20, 16, 0) = 100.0f;
    s.second(27, 21, 0) = 100.0f;
    s.match();
    EXPECT_EQ(s.u(20, 16, 0), 7.0f);
    EXPECT_EQ(s.v(20, 16, 0), 5.0f);
    float best = 0.0f;  // nine equal squared differences, summed in float
    for (int i = 0; i < 9; ++i) best += (1.0f - h2) * (1.0f - h2);
    EXPECT_TRUE(sameBits(uniqueWeight(best), s.weight(20, 16, 0)));
    EXPECT_EQ(s.written(), 1);
  }
  EXPECT_TRUE(sameBits(1e15f, uniqueWeight(0.0f)));
}

// Two candidates at equal distance: the first in row order is kept and the
// margin is 0, so the match is written with weight 0.
TEST(MatchGrid, equalDistancesKeepTheEarlierCandidateWithWeightZero) {
  Scene s(40, 40);
  s.first(20, 16, 0) = 100.0f;
  s.second(18, 20, 0) = 100.0f;
  s.second(24, 14, 0) = 100.0f;  // earlier row
  s.match();
  EXPECT_EQ(s.u(20, 16, 0), 4.0f);
  EXPECT_EQ(s.v(20, 16, 0), -2.0f);
  EXPECT_EQ(s.weight(20, 16, 0), 0.0f);
  EXPECT_EQ(s.written(), 1);
}

// p = (20, 20) matches q = (30, 26) at distance 2.25. A second pixel r of
// label 1 in the first frame, with descriptor value hr (distance 9 (hr - 1.5)^2
// to q), competes in the search back from q. The first smallest distance in
// row order wins; the match survives only if the winner lies within one pixel
// of p in x and in y.
TEST(MatchGrid, backwardSearchMustReturnWithinOnePixel) {
  struct Case {
    int dx, dy;
    float hr;
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
      {1, 0, 1.5f, true},   {1, 1, 1.5f, true},   {-1, -1, 1.5f, true},
      {2, 0, 1.5f, false},  {0, -2, 1.5f, false}, {-2, 3, 1.5f, false},
      {-5, -3, 1.0f, false},  // equal distance, earlier in row order: r wins
      {5, 3, 1.0f, true},     // equal distance, later: p stays
      {-5, -3, 2.5f, true},   // larger distance
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "r = p + (" << k.dx << ", " << k.dy << ")");
    Scene s(48, 48);
    s.hog2 = 1.5f;
    s.first(20, 20, 0) = 100.0f;
    s.second(30, 26, 0) = 100.0f;
    s.first(20 + k.dx, 20 + k.dy, 0) = 100.0f;
    Scene::setDescriptor(s.hog1, 20 + k.dx, 20 + k.dy, k.hr);
    s.match();
    EXPECT_EQ(s.written(), k.accepted ? 1 : 0);
    if (k.accepted) {
      EXPECT_EQ(s.u(20, 20, 0), 10.0f);
      EXPECT_EQ(s.v(20, 20, 0), 6.0f);
      EXPECT_TRUE(sameBits(uniqueWeight(2.25f), s.weight(20, 20, 0)));
    }
  }
}

// The pre-tests on the only candidate pair p = (20, 20), q = (26, 23), and the
// confidence test on p: equality passes each of them.
TEST(MatchGrid, preTestsAndConfidenceTestPassOnEquality) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float red, green, blue;  // colour of q minus colour of p
    float sum2;              // bin of q (the sum of p is 1)
    float confidence, mean;  // at p
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
      {"colour300",        10, 10, 10,     1, 1, 1, true},
      {"colourAbove300",   10, 10, 10.01f, 1, 1, 1, false},
      {"sumTwice",          0,  0,  0,     2, 1, 1, true},
      {"sumAboveTwice",     0,  0,  0,     std::nextafter(2.0f, 3.0f), 1, 1, false},
      {"sumHalf",           0,  0,  0,     0.5f, 1, 1, true},
      {"sumBelowHalf",      0,  0,  0,     std::nextafter(0.5f, 0.0f), 1, 1, false},
      {"confidenceEighth",  0,  0,  0,     1, 0.125f, 1, true},
      {"confidenceBelow",   0,  0,  0,     1, std::nextafter(0.125f, 0.0f), 1, false},
      {"nanMeanSkipsNone",  0,  0,  0,     1, 0, nan, true},
      {"nanConfidence",     0,  0,  0,     1, nan, 1, true},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scene s(40, 40);
    s.first(20, 20, 0) = 100.0f;
    s.second(26, 23, 0) = 100.0f + k.red;
    s.second(26, 23, 1) = k.green;
    s.second(26, 23, 2) = k.blue;
    s.hog2(26, 23, 0) = k.sum2;
    s.confidence(20, 20) = k.confidence;
    s.meanConfidence = k.mean;
    s.match();
    EXPECT_EQ(s.written(), k.accepted ? 1 : 0);
    if (k.accepted) {
      EXPECT_EQ(s.u(20, 20, 0), 6.0f);
      EXPECT_EQ(s.v(20, 20, 0), 3.0f);
    }
  }
}

// The forward window reaches 80 pixels from the grid point and stops 12
// pixels inside the frame (x2 <= W - 13).
TEST(MatchGrid, forwardWindowReachesEightyPixelsAndKeepsTwelveFromTheBorder) {
  struct Case {
    int px, py, qx, qy;
    bool found;
  };
  // clang-format off
  const Case cases[] = {
      {12, 12, 92, 12, true},  {12, 12, 93, 12, false},
      {12, 12, 12, 92, true},  {12, 12, 12, 93, false},
      {92, 92, 95, 95, true},  {92, 92, 96, 92, false}, {92, 92, 92, 96, false},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "p=(" << k.px << "," << k.py << ") q=(" << k.qx << "," << k.qy << ")");
    Scene s(108, 108);
    s.first(k.px, k.py, 0) = 100.0f;
    s.second(k.qx, k.qy, 0) = 100.0f;
    s.match();
    EXPECT_EQ(s.written(), k.found ? 1 : 0);
    if (k.found) {
      EXPECT_EQ(s.u(k.px, k.py, 0), static_cast<float>(k.qx - k.px));
      EXPECT_EQ(s.v(k.px, k.py, 0), static_cast<float>(k.qy - k.py));
    }
  }
}

// The grid is x, y = 12, 16, ... < size - 12: none at 24 pixels or less. A
// 25 x 25 pair of identical textured frames has the single grid point
// (12, 12), whose only forward candidate is itself.
TEST(MatchGrid, framesOfTwentyFourPixelsOrLessHaveNoGridPoint) {
  struct Case {
    int xSize, ySize, matches;
  };
  const Case cases[] = {{24, 40, 0}, {40, 24, 0}, {24, 24, 0}, {25, 25, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.xSize << " x " << k.ySize);
    const CTensor<float> frame = noiseFrame(k.xSize, k.ySize, 5);
    const Matches m = matchFrames(frame, frame);
    ASSERT_EQ(m.u.xSize(), k.xSize);
    ASSERT_EQ(m.u.ySize(), k.ySize);
    int written = 0;
    for (int i = 0; i < m.u.size(); ++i)
      if (m.u.data()[i] != 0.0f || m.v.data()[i] != 0.0f || m.weight.data()[i] != 0.0f) ++written;
    EXPECT_EQ(written, k.matches);
    if (k.matches == 1) {
      EXPECT_TRUE(sameBits(uniqueWeight(0.0f), m.weight(12, 12, 0)));
    }
  }
}

// Random texture moved by (10, 5); the uncovered strips hold other texture.
// Every grid point whose true partner (x + 10, y + 5) lies inside the forward
// window, x + 10 <= W - 13 and y + 5 <= H - 13, may only be matched to it.
TEST(MatchGrid, movedTextureIsMatchedByItsShift) {
  const int W = 96, H = 80;
  const CTensor<float> first = noiseFrame(W, H, 7), fill = noiseFrame(W, H, 8);
  CTensor<float> second = fill;
  for (int c = 0; c < 3; ++c)
    for (int y = 5; y < H; ++y)
      for (int x = 10; x < W; ++x) second(x, y, c) = first(x - 10, y - 5, c);
  const Matches m = matchFrames(first, second);
  int reachable = 0, accepted = 0;
  for (int y = 12; y + 5 <= H - 13; y += 4)
    for (int x = 12; x + 10 <= W - 13; x += 4) {
      ++reachable;
      if (m.u(x, y, 0) == 0.0f && m.v(x, y, 0) == 0.0f && m.weight(x, y, 0) == 0.0f) continue;
      ++accepted;
      EXPECT_EQ(m.u(x, y, 0), 10.0f) << "x=" << x << " y=" << y;
      EXPECT_EQ(m.v(x, y, 0), 5.0f) << "x=" << x << " y=" << y;
      EXPECT_GT(m.weight(x, y, 0), 0.0f) << "x=" << x << " y=" << y;
    }
  // Measured when written: all 208 reachable grid points accepted.
  EXPECT_GE(accepted, reachable * 9 / 10) << accepted << " of " << reachable;
}
