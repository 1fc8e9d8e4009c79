// HOG descriptors, match confidence and edge strength.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include "testing.h"
#include "vort/CFilter.h"
#include "vort/NFilter.h"
#include "vort/NMath.h"
#include "vort/vortmiddlebury.h"

namespace {

// A frame of `planes` planes with value f(x, y) in every plane.
template <class F>
CTensor<float> frameOf(int xSize, int ySize, int planes, F f) {
  CTensor<float> frame(xSize, ySize, planes);
  for (int c = 0; c < planes; ++c)
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x) frame(x, y, c) = static_cast<float>(f(x, y));
  return frame;
}

// Independent random values 0..255 in every plane.
CTensor<float> noiseFrame(int xSize, int ySize, unsigned seed) {
  std::mt19937 random(seed);
  CTensor<float> frame(xSize, ySize, 3);
  for (int i = 0; i < frame.size(); ++i) frame.data()[i] = static_cast<float>(random() % 256);
  return frame;
}

// The three taps of the smoothing across bins: side s and centre c.
struct BinTaps {
  float s, c;
};
BinTaps binTaps() {
  const CSmooth<float> mask(0.8f, 1.0f);
  return {mask(0), mask(1)};
}

}  // namespace

TEST(ComputeHOG, binSmoothingTapsAreThoseOfTheDescription) {
  const BinTaps t = binTaps();
  EXPECT_NEAR(t.s, 0.239, 0.0005);
  EXPECT_NEAR(t.c, 0.522, 0.0005);
}

// Ramps of slope 1 vote into one bin per plane; after the smoothing across bins
// (and, for bin 0, the wrap correction) and the 7 x 7 mean, every pixel at least
// four pixels from the borders that cut the ramp shows the smoothed votes.
// The box means are running float sums of at most 12 terms below 5: their
// rounding stays below 1e-5.
TEST(ComputeHOG, rampsGiveTheSmoothedVotesOfTheirDirection) {
  const int W = 12, H = 12;
  const BinTaps t = binTaps();
  const float s = t.s, c = t.c;
  struct Case {
    const char* name;
    CTensor<float> image;
    int bins[3];
    float values[3];
  };
  // clang-format off
  const Case cases[] = {
      {"risingRight",  frameOf(W, H, 3, [](int x, int) { return x; }),
       {7, 6, 8},  {3 * c, 3 * s, 3 * s}},
      // dx = -1 points to +180 degrees: bin 0, whose right neighbour across the
      // circle is bin 14.
      {"fallingRight", frameOf(W, H, 3, [](int x, int) { return W - 1 - x; }),
       {0, 1, 14}, {3 * (1 - s) * (1 - s), 3 * s, 3 * s * (1 - s)}},
      {"risingDown",   frameOf(W, H, 1, [](int, int y) { return y; }),
       {11, 10, 12}, {c, s, s}},
      {"fallingDown",  frameOf(W, H, 1, [](int, int y) { return H - 1 - y; }),
       {3, 2, 4},  {c, s, s}},
  };
  // clang-format on
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CTensor<float> image = k.image, hog;
    computeHOG(image, hog);
    ASSERT_EQ(hog.xSize(), W);
    ASSERT_EQ(hog.ySize(), H);
    ASSERT_EQ(hog.zSize(), 15);
    for (int y = 4; y < H - 4; ++y)
      for (int x = 4; x < W - 4; ++x)
        for (int b = 0; b < 15; ++b) {
          float expected = 0.0f;
          for (int i = 0; i < 3; ++i)
            if (k.bins[i] == b) expected = k.values[i];
          if (expected == 0.0f)
            EXPECT_EQ(hog(x, y, b), 0.0f) << "x=" << x << " y=" << y << " b=" << b;
          else
            EXPECT_NEAR(hog(x, y, b), expected, 1e-5) << "x=" << x << " y=" << y << " b=" << b;
        }
  }
  // The values quoted with the ramps.
  EXPECT_NEAR(3 * c, 1.57, 0.005);
  EXPECT_NEAR(3 * s, 0.717, 0.0005);
  EXPECT_NEAR(3 * (1 - s) * (1 - s), 1.74, 0.005);
  EXPECT_NEAR(3 * s * (1 - s), 0.546, 0.0005);
}

// Column 0 of a ramp has the derivative (I(1) - I(0)) / 2 = 0.5 of the reflected
// border, not 1: the mean over columns 0..3 at column 0 is (0.5 + 1 + 1 + 1) / 4
// of the interior value.
// The descriptor built a colour plane, a block of pixels and a bin plane at a
// time equals the one built with whole-tensor filters (all planes' derivatives,
// the filter along the bins into a second tensor, the box filters over the
// tensor), bit for bit, on noise and on frames with flat areas and odd sizes.
TEST(ComputeHOG, equalsTheWholeTensorFormulation) {
  const auto reference = [](const CTensor<float>& image) {
    const int W = image.xSize(), H = image.ySize();
    CTensor<float> hog(W, H, 15, 0.0f), dx(W, H, image.zSize()), dy(W, H, image.zSize());
    const CDerivative<float> derivative(3);
    NFilter::filter(image, dx, derivative, 1, 1);
    NFilter::filter(image, dy, 1, derivative, 1);
    const double pi = static_cast<double>(NMath::Pi);
    const float factor = static_cast<float>(15.0 / (2.0 * pi));
    for (int c = 0; c < image.zSize(); ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const float gx = dx(x, y, c), gy = dy(x, y, c);
          if (gx == 0.0f && gy == 0.0f) continue;
          int bin = static_cast<int>(
              static_cast<float>(std::atan2(static_cast<double>(gy), static_cast<double>(gx)) +
                                 pi) *
              factor);
          if (bin >= 15 || bin < 0) bin = 0;
          hog(x, y, bin) += std::sqrt(gx * gx + gy * gy);
        }
    const CSmooth<float> mask(0.8f, 1.0f);
    CTensor<float> smoothed(W, H, 15);
    NFilter::filter(hog, smoothed, 1, 1, mask);
    const double oneMinusMB = 1.0 - static_cast<double>(mask(0));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float s0 = smoothed(x, y, 0), s14 = smoothed(x, y, 14);
        smoothed(x, y, 0) = static_cast<float>(static_cast<double>(mask(0) * s14) +
                                               oneMinusMB * static_cast<double>(s0));
        smoothed(x, y, 14) = static_cast<float>(static_cast<double>(mask(2) * s0) +
                                                oneMinusMB * static_cast<double>(s14));
      }
    CTensor<float> alongX(W, H, 15), result(W, H, 15);
    NFilter::boxFilterX(smoothed, alongX, 7);
    NFilter::boxFilterY(alongX, result, 7);
    return result;
  };
  CTensor<float> steps = frameOf(1031, 9, 3, [](int x, int y) { return (x / 40 + y) % 3 * 80; });
  for (CTensor<float>* frame : {&steps}) {
    CTensor<float> hog;
    computeHOG(*frame, hog);
    const CTensor<float> expected = reference(*frame);
    ASSERT_EQ(hog.size(), expected.size());
    EXPECT_EQ(std::memcmp(hog.data(), expected.data(), sizeof(float) * hog.size()), 0);
  }
  for (const auto& size : {std::pair<int, int>{37, 23}, {1, 5}, {700, 3}}) {
    CTensor<float> noise = noiseFrame(size.first, size.second, 7);
    CTensor<float> hog;
    computeHOG(noise, hog);
    const CTensor<float> expected = reference(noise);
    ASSERT_EQ(hog.size(), expected.size());
    EXPECT_EQ(std::memcmp(hog.data(), expected.data(), sizeof(float) * hog.size()), 0)
        << size.first << " x " << size.second;
  }
}

TEST(ComputeHOG, borderColumnsUseTheReflectedDerivative) {
  const float c = binTaps().c;
  CTensor<float> image = frameOf(12, 12, 3, [](int x, int) { return x; }), hog;
  computeHOG(image, hog);
  EXPECT_NEAR(hog(0, 6, 7), 3 * c * 3.5f / 4.0f, 1e-5);
  EXPECT_NEAR(hog(11, 6, 7), 3 * c * 3.5f / 4.0f, 1e-5);
}

TEST(ComputeHOG, constantFrameGivesZeroEverywhere) {
  CTensor<float> image(9, 7, 3, 77.0f), hog(2, 2, 2, 5.0f);
  computeHOG(image, hog);
  ASSERT_EQ(hog.size(), 9 * 7 * 15);
  for (int i = 0; i < hog.size(); ++i) EXPECT_EQ(hog.data()[i], 0.0f) << "i=" << i;
}

TEST(ComputeConfidence, constantFrameGivesZeroAndSecondFrameIsNotRead) {
  CTensor<float> first(9, 7, 3, 50.0f), unused;
  CMatrix<float> confidence(1, 1, 3.0f);
  computeConfidence(first, unused, confidence);
  ASSERT_EQ(confidence.xSize(), 9);
  ASSERT_EQ(confidence.ySize(), 7);
  for (int i = 0; i < confidence.size(); ++i) EXPECT_EQ(confidence.data()[i], 0.0f) << "i=" << i;

  CTensor<float> textured = noiseFrame(16, 12, 1), other = noiseFrame(16, 12, 2);
  CMatrix<float> withEmpty, withOther;
  computeConfidence(textured, unused, withEmpty);
  computeConfidence(textured, other, withOther);
  for (int i = 0; i < withEmpty.size(); ++i)
    EXPECT_TRUE(sameBits(withEmpty.data()[i], withOther.data()[i])) << "i=" << i;
}

// Values that depend on x only: Jxy = Jyy = 0, so r = m*m and the confidence
// is the rounding residue (m - sqrt(float(m*m))) g, below 2^-24 m g. With
// m <= max Jxx <= G^2 (G the largest gradient magnitude), |confidence| < 1e-7 G^3.
// A pixel whose own gradient is zero has confidence 0 in any neighbourhood.
TEST(ComputeConfidence, straightEdgesAndFlatPixelsGiveZero) {
  CTensor<float> edges = frameOf(16, 10, 3, [](int x, int) { return 40 * (x % 3); });
  const double G = std::sqrt(3.0) * 40.0;
  CTensor<float> unused;
  CMatrix<float> confidence;
  computeConfidence(edges, unused, confidence);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 16; ++x)
      EXPECT_LT(std::fabs(confidence(x, y)), 1e-7 * G * G * G) << "x=" << x << " y=" << y;

  CTensor<float> textured = noiseFrame(16, 12, 3);
  for (int c = 0; c < 3; ++c) {
    textured(8, 6, c) = textured(6, 6, c);  // dx(7, 6) = 0
    textured(7, 7, c) = textured(7, 5, c);  // dy(7, 6) = 0
  }
  computeConfidence(textured, unused, confidence);
  EXPECT_EQ(confidence(7, 6), 0.0f);
  float largest = 0.0f;
  for (int i = 0; i < confidence.size(); ++i) largest = std::max(largest, confidence.data()[i]);
  EXPECT_GT(largest, 1000.0f);  // the neighbourhood is textured
}

// The confidence as written down: the derivatives of the whole tensor, then
// the structure tensor summed over the planes in order. The program takes one
// plane at a time; both must give the same bits, odd sizes and reflected
// borders included.
TEST(ComputeConfidence, equalsTheWholeTensorFormulation) {
  for (const auto& size : {std::pair<int, int>{23, 17}, std::pair<int, int>{5, 3}}) {
    const int W = size.first, H = size.second;
    CTensor<float> frame = noiseFrame(W, H, 11), unused;
    CTensor<float> dx(W, H, 3), dy(W, H, 3);
    const CDerivative<float> derivative(3);
    NFilter::filter(frame, dx, derivative, 1, 1);
    NFilter::filter(frame, dy, 1, derivative, 1);
    CMatrix<float> Jxx(W, H, 0.0f), Jyy(W, H, 0.0f), Jxy(W, H, 0.0f), g(W, H);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          Jxx(x, y) += dx(x, y, c) * dx(x, y, c);
          Jyy(x, y) += dy(x, y, c) * dy(x, y, c);
          Jxy(x, y) += dx(x, y, c) * dy(x, y, c);
        }
    for (int i = 0; i < W * H; ++i) g.data()[i] = std::sqrt(Jxx.data()[i] + Jyy.data()[i]);
    for (CMatrix<float>* J : {&Jxx, &Jyy, &Jxy}) {
      NFilter::recursiveSmoothX(*J, 4.0f);
      NFilter::recursiveSmoothY(*J, 4.0f);
    }
    CMatrix<float> confidence;
    computeConfidence(frame, unused, confidence);
    for (int i = 0; i < W * H; ++i) {
      const float m = (Jxx.data()[i] + Jyy.data()[i]) * 0.5f;
      const float r = m * m + Jxy.data()[i] * Jxy.data()[i] - Jxx.data()[i] * Jyy.data()[i];
      const float expected = static_cast<float>(
          (static_cast<double>(m) - std::sqrt(static_cast<double>(r))) *
          static_cast<double>(g.data()[i]));
      EXPECT_TRUE(sameBits(confidence.data()[i], expected)) << W << "x" << H << " i=" << i;
    }
  }
}

TEST(EdgeStrength, constantFrameGivesZeroAndEmptyFrameNaN) {
  CTensor<float> constant(9, 7, 3, 200.0f), empty(0, 0, 3);
  EXPECT_EQ(edgeStrength(constant), 0.0f);
  EXPECT_TRUE(std::isnan(edgeStrength(empty)));
}

// A ramp of slope 1 in three planes: magnitude sqrt(3) inside, sqrt(3)/2 in
// columns 0 and W-1 (reflected derivative 0.5): max = sqrt(3), mean =
// sqrt(3) (W - 1) / W. The float sum over 64 pixels is within 64 * 2^-24
// relative of the exact mean; the result (0.3 mean + 0.7 max)^2 / 1e4 then
// within 1e-5 relative.
TEST(EdgeStrength, rampGivesTheClosedForm) {
  const int W = 16, H = 4;
  CTensor<float> ramp = frameOf(W, H, 3, [](int x, int) { return x; });
  const double mean = std::sqrt(3.0) * (W - 1) / W, max = std::sqrt(3.0);
  const double s = (0.3 * mean + 0.7 * max) / 100.0;
  EXPECT_NEAR(edgeStrength(ramp), s * s, 1e-5 * s * s);
}
