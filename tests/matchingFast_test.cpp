// The fast grid matching against the plain one: the three match tensors must
// be equal bit for bit on every instruction set this processor has, with one
// thread and with several, and runFlow must write the same .flo bytes either
// way.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../src/pipeline/matching.h"
#include "fileTesting.h"
#include "testing.h"
#include "vort/COpticFlowPart.h"
#include "vort/Execution.h"
#include "vort/vortmiddlebury.h"
#include "textureFrame.h"

namespace {

using NExecution::Isa;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Restores the process-wide execution settings when a test ends.
struct SettingsGuard {
  NExecution::Settings saved = NExecution::settings();
  ~SettingsGuard() { NExecution::settings() = saved; }
};

// Everything matchGrid reads.
struct MatchInput {
  CTensor<float> first, second, hog1, hog2;
  CMatrix<float> confidence;
  float meanConfidence = 1.0f;
  CVector<float> sum1, sum2;
};

struct Matches {
  CTensor<float> u, v, weight;
  int accepted() const {
    int count = 0;
    for (int i = 0; i < weight.size(); ++i)
      count += u.data()[i] != 0.0f || v.data()[i] != 0.0f || weight.data()[i] != 0.0f;
    return count;
  }
};

Matches matchPlain(const MatchInput& in) {
  Matches m;
  NPipeline::matchGridPlain(in.first, in.second, in.hog1, in.hog2, in.confidence, in.meanConfidence,
                            in.sum1.data(), in.sum2.data(), m.u, m.v, m.weight);
  return m;
}

// Compares two match tensors value by value and names the first differing pixel.
::testing::AssertionResult sameTensor(const char* name,
                                      const CTensor<float>& expected,
                                      const CTensor<float>& actual) {
  if (expected.xSize() != actual.xSize() || expected.ySize() != actual.ySize() ||
      expected.zSize() != actual.zSize())
    return ::testing::AssertionFailure() << name << ": sizes differ";
  for (int y = 0; y < expected.ySize(); ++y)
    for (int x = 0; x < expected.xSize(); ++x) {
      const ::testing::AssertionResult same = sameBits(expected(x, y, 0), actual(x, y, 0));
      if (!same)
        return ::testing::AssertionFailure()
               << name << " at (" << x << ", " << y << "): " << same.message();
    }
  return ::testing::AssertionSuccess();
}

// Runs the fast path with every supported instruction set on 1, 2 and 3
// threads and compares it with the plain result; returns the plain result.
Matches expectFastEqualsPlain(const MatchInput& in) {
  SettingsGuard guard;
  const Matches plain = matchPlain(in);
  for (const Isa isa : {Isa::generic, Isa::avx2, Isa::avx512}) {
    if (!NExecution::supported(isa)) continue;
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << NExecution::isaName(isa) << ", " << threads << " threads");
      NExecution::settings().isaAuto = false;
      NExecution::settings().isa = isa;
      NExecution::settings().threads = threads;
      EXPECT_EQ(NExecution::activeIsa(), isa);
      Matches fast;
      NPipeline::matchGridFast(in.first, in.second, in.hog1, in.hog2, in.confidence,
                               in.meanConfidence, in.sum1.data(), in.sum2.data(), fast.u, fast.v,
                               fast.weight);
      EXPECT_TRUE(sameTensor("matchU", plain.u, fast.u));
      EXPECT_TRUE(sameTensor("matchV", plain.v, fast.v));
      EXPECT_TRUE(sameTensor("matchWeight", plain.weight, fast.weight));
    }
  }
  return plain;
}

// A textured background and a textured square of `side` pixels at (sx, sy)
// in the first frame, moved by (du, dv) in the second.
void movingSquare(int xSize,
                  int ySize,
                  int side,
                  int sx,
                  int sy,
                  int du,
                  int dv,
                  unsigned seed,
                  CTensor<float>& first,
                  CTensor<float>& second) {
  first = textureFrame(xSize, ySize, 7, seed);
  second = first;
  const CTensor<float> object = textureFrame(side, side, 5, seed + 1);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        first(sx + x, sy + y, c) = object(x, y, c);
        second(sx + du + x, sy + dv + y, c) = object(x, y, c);
      }
}

// The stages of runFlow before the matching.
MatchInput pipelineInput(CTensor<float> first, CTensor<float> second) {
  MatchInput in;
  NPipeline::smoothPair(first, second, 0.6f);
  computeHOG(first, in.hog1);
  computeConfidence(first, second, in.confidence);
  NPipeline::descriptorSums(in.hog1, in.sum1);
  in.meanConfidence = NPipeline::meanConfidence(in.confidence);
  computeHOG(second, in.hog2);
  NPipeline::descriptorSums(in.hog2, in.sum2);
  in.first = first;
  in.second = second;
  return in;
}

// Frames, HOG tensors of `zSize` bins and confidences made of a few discrete
// values, so that many distances tie exactly, some pairs pass the pre-tests
// with equality and others fail them.
MatchInput discreteInput(int xSize, int ySize, int zSize, unsigned seed) {
  std::mt19937 random(seed);
  MatchInput in;
  in.first = CTensor<float>(xSize, ySize, 3);
  in.second = CTensor<float>(xSize, ySize, 3);
  for (CTensor<float>* frame : {&in.first, &in.second})
    for (int i = 0; i < frame->size(); ++i)
      frame->data()[i] = static_cast<float>(10 * (random() % 3));  // squared steps of 100
  in.hog1 = CTensor<float>(xSize, ySize, zSize);
  in.hog2 = CTensor<float>(xSize, ySize, zSize);
  for (CTensor<float>* hog : {&in.hog1, &in.hog2})
    for (int i = 0; i < hog->size(); ++i) hog->data()[i] = 0.5f * static_cast<float>(random() % 3);
  in.confidence = CMatrix<float>(xSize, ySize);
  for (int i = 0; i < in.confidence.size(); ++i)
    in.confidence.data()[i] = static_cast<float>(random() % 4);
  NPipeline::descriptorSums(in.hog1, in.sum1);
  NPipeline::descriptorSums(in.hog2, in.sum2);
  in.meanConfidence = NPipeline::meanConfidence(in.confidence);
  return in;
}

// Descriptors whose lower bounds nearly equal their distances, near-tied at
// the search limit. The first HOG tensor holds random bins; in the second,
// every pixel (x, y) the grid's descriptors sample (x, y multiples of 4)
// appears moved by (du, dv) and scaled by 1 + eps, and once more one pixel to
// the right scaled by 1 - eps; other pixels are random. So each grid point
// has two candidates side by side (in one vector group for du = 1 mod 4)
// that are nearly collinear with its descriptor, with nearly equal distances
// about eps^2 |a|^2: the second of them is met with the limit one float above
// its distance, and the norm bounds of both differ from their distances only
// by rounding (with eps small, after cancellation of nearly equal norms).
// Bins are `scale` times 0.5 .. 2.
MatchInput collinearInput(int xSize, int ySize, int zSize, int du, int dv, float eps, float scale) {
  std::mt19937 random(static_cast<unsigned>(zSize * 1000 + du));
  std::uniform_real_distribution<float> bin(0.5f * scale, 2.0f * scale);
  MatchInput in;
  in.first = CTensor<float>(xSize, ySize, 3, 0.0f);
  in.second = CTensor<float>(xSize, ySize, 3, 0.0f);
  in.hog1 = CTensor<float>(xSize, ySize, zSize);
  in.hog2 = CTensor<float>(xSize, ySize, zSize);
  for (CTensor<float>* hog : {&in.hog1, &in.hog2})
    for (int i = 0; i < hog->size(); ++i) hog->data()[i] = bin(random);
  for (int y = 0; y < ySize; y += 4)
    for (int x = 0; x < xSize; x += 4)
      for (int k = 0; k < 2; ++k) {
        const int x2 = x + du + k, y2 = y + dv;
        if (x2 < 0 || x2 >= xSize || y2 < 0 || y2 >= ySize) continue;
        const float factor = k == 0 ? 1.0f + eps : 1.0f - eps;
        for (int b = 0; b < zSize; ++b) in.hog2(x2, y2, b) = factor * in.hog1(x, y, b);
      }
  in.confidence = CMatrix<float>(xSize, ySize, 1.0f);
  NPipeline::descriptorSums(in.hog1, in.sum1);
  NPipeline::descriptorSums(in.hog2, in.sum2);
  in.meanConfidence = NPipeline::meanConfidence(in.confidence);
  return in;
}

}  // namespace

// Real descriptors of textured frames with a moving square: sizes that are
// not multiples of the vector widths, windows clipped by every border
// (frames narrower than a search window) and, 188 and 240 pixels wide,
// windows whole in x; displacements both ways, up to large motion (63, -37)
// whose matches lie far from the seeds of a chunk's first row.
TEST(MatchGridFast, texturedPairsMatchThePlainPathBitForBit) {
  struct Case {
    int xSize, ySize, side, sx, sy, du, dv;
  };
  // clang-format off
  const Case cases[] = {{101, 83, 40, 30, 20, 6, 3},
                        {150, 120, 50, 60, 40, -9, 5},
                        {188, 96, 50, 70, 25, 14, -11},
                        {240, 140, 48, 30, 70, 63, -37}};
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.xSize << " x " << c.ySize);
    CTensor<float> first, second;
    movingSquare(c.xSize, c.ySize, c.side, c.sx, c.sy, c.du, c.dv, 7, first, second);
    const Matches plain = expectFastEqualsPlain(pipelineInput(first, second));
    // The case means something only if matches were accepted.
    EXPECT_GT(plain.accepted(), 10);
  }
}

// Discrete values: exact ties between candidates (best = secondBest gives
// weight 0, the first in row order is kept), ties in the backward search
// decide the consistency test, and pre-tests pass and fail on equality.
// One bin and two bins run the kernel for any bin count.
TEST(MatchGridFast, tiesAndEqualityCasesMatchThePlainPath) {
  struct Case {
    int xSize, ySize, zSize;
  };
  const Case cases[] = {{61, 47, 1}, {70, 52, 2}, {45, 90, 15}, {120, 40, 3}};
  int tiedMatches = 0;
  for (const Case& c : cases)
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(::testing::Message()
                   << c.xSize << " x " << c.ySize << " x " << c.zSize << ", seed " << seed);
      const Matches plain = expectFastEqualsPlain(discreteInput(c.xSize, c.ySize, c.zSize, seed));
      for (int i = 0; i < plain.weight.size(); ++i)
        tiedMatches += (plain.u.data()[i] != 0.0f || plain.v.data()[i] != 0.0f) &&
                       plain.weight.data()[i] == 0.0f;
    }
  EXPECT_GT(tiedMatches, 0);
}

// A single passing forward candidate (secondBest stays 1e9); a grid point
// whose candidates all fail the pre-tests (no match); backward searches that
// end two or more pixels away (rejected), also in the frame's corners. Colour
// plane 0 holds a label; labels 20 or more apart never pass the colour test
// (400 > 300). Distances are 9 x (1 - 1.5)^2 = 2.25 unless a test says
// otherwise.
TEST(MatchGridFast, uniqueCandidatesAndRejectionsMatchThePlainPath) {
  MatchInput in;
  in.first = CTensor<float>(64, 56, 3, 0.0f);
  in.second = CTensor<float>(64, 56, 3, 0.0f);
  for (int y = 0; y < 56; ++y)
    for (int x = 0; x < 64; ++x) {
      in.first(x, y, 0) = 200.0f;
      in.second(x, y, 0) = 300.0f;
    }
  in.hog1 = CTensor<float>(64, 56, 1, 1.0f);
  in.hog2 = CTensor<float>(64, 56, 1, 1.5f);
  in.confidence = CMatrix<float>(64, 56, 1.0f);
  // Unique: p = (20, 16) only meets q = (27, 21).
  in.first(20, 16, 0) = 100.0f;
  in.second(27, 21, 0) = 100.0f;
  // Rejected: p = (40, 32) meets q = (44, 36), whose backward search finds
  // r = (37, 30) first, at the same distance.
  in.first(40, 32, 0) = 50.0f;
  in.second(44, 36, 0) = 50.0f;
  in.first(37, 30, 0) = 50.0f;
  // Sum test: the grid point (28, 40) has twice the sum of its only colour
  // partner (passes); (36, 40) a little more (fails).
  in.first(28, 40, 0) = 0.0f;
  in.first(36, 40, 0) = 0.0f;
  in.second(30, 42, 0) = 0.0f;
  in.hog2(30, 42, 0) = 0.5f;
  in.hog1(36, 40, 0) = std::nextafter(1.0f, 2.0f);
  // Backward winners in the frame's corners, where the vector loads would
  // leave the HOG tensor: p = (24, 20) meets q = (26, 22), whose backward
  // search finds r = (4, 4) first at the same distance; p = (44, 44) meets
  // q = (46, 43), whose backward search finds r = (59, 51) at distance 0.
  in.first(24, 20, 0) = 250.0f;
  in.second(26, 22, 0) = 250.0f;
  in.first(4, 4, 0) = 250.0f;
  in.first(44, 44, 0) = 150.0f;
  in.second(46, 43, 0) = 150.0f;
  in.first(59, 51, 0) = 150.0f;
  for (int dy = -4; dy <= 4; dy += 4)
    for (int dx = -4; dx <= 4; dx += 4) in.hog1(59 + dx, 51 + dy, 0) = 1.5f;
  NPipeline::descriptorSums(in.hog1, in.sum1);
  NPipeline::descriptorSums(in.hog2, in.sum2);
  const Matches plain = expectFastEqualsPlain(in);
  EXPECT_NE(plain.weight(20, 16, 0), 0.0f);
  EXPECT_GT(plain.weight(20, 16, 0), 1e8f);
  EXPECT_EQ(plain.u(40, 32, 0), 0.0f);
  EXPECT_EQ(plain.weight(40, 32, 0), 0.0f);
  EXPECT_EQ(plain.u(28, 40, 0), 2.0f);
  EXPECT_EQ(plain.v(28, 40, 0), 2.0f);
  EXPECT_EQ(plain.u(36, 40, 0), 0.0f);
  EXPECT_EQ(plain.u(24, 20, 0), 0.0f);
  EXPECT_EQ(plain.u(44, 44, 0), 0.0f);
  EXPECT_EQ(plain.accepted(), 2);
}

// NaN and infinite values: a NaN confidence makes the mean NaN (no grid
// point skipped); NaN colours pass the colour test; NaN descriptor values give
// NaN distances, which never win; infinite values give infinite or NaN
// differences. All as the plain comparisons decide.
TEST(MatchGridFast, nonFiniteValuesMatchThePlainPath) {
  CTensor<float> first, second;
  movingSquare(110, 90, 40, 35, 25, 5, 4, 11, first, second);
  const MatchInput base = pipelineInput(first, second);
  struct Case {
    const char* name;
    void (*apply)(MatchInput&);
  };
  const Case cases[] = {
      {"nanConfidence",
       [](MatchInput& in) {
         in.confidence(50, 50) = kNaN;
         in.meanConfidence = NPipeline::meanConfidence(in.confidence);
       }},
      {"nanColourAtGridPoints",
       [](MatchInput& in) {
         for (int x = 12; x < 98; x += 8) in.first(x, 40, 1) = kNaN;
       }},
      {"nanColourAmongCandidates",
       [](MatchInput& in) {
         for (int x = 20; x < 90; x += 3) in.second(x, 37, 2) = kNaN;
       }},
      {"infiniteColours",
       [](MatchInput& in) {
         in.first(48, 36, 0) = kInf;
         for (int x = 30; x < 70; x += 5) in.second(x, 40, 0) = kInf;
         in.second(52, 30, 1) = -kInf;
       }},
      {"nanAndInfiniteBins",
       [](MatchInput& in) {
         for (int y = 30; y < 60; y += 2) in.hog2(44, y, 3) = kNaN;
         in.hog1(60, 44, 7) = kNaN;
         in.hog2(70, 50, 0) = kInf;
         in.hog1(40, 40, 0) = kInf;
         NPipeline::descriptorSums(in.hog1, in.sum1);
         NPipeline::descriptorSums(in.hog2, in.sum2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchInput in = base;
    c.apply(in);
    expectFastEqualsPlain(in);
  }
}

// Lower bounds that nearly equal the distances (collinear descriptors,
// nearly equal norms) at near-ties with the limit: a bound that rounds above
// the distance of the best or second best must not drop it. At bins of
// 1e-21 the squared differences underflow (both candidates have distance 0,
// a tie, though their bounds are about 1e-43). 15 bins take the unrolled
// kernel, 2 bins the general one.
TEST(MatchGridFast, nearlyCollinearNearTiesMatchThePlainPath) {
  struct Case {
    int zSize, du, dv;
    float eps, scale;
  };
  const Case cases[] = {{15, 5, 3, 1e-3f, 1.0f}, {15, -7, -2, 3e-2f, 1.0f},
                        {15, 9, 6, 0.3f, 1.0f},  {15, 5, -6, 0.02f, 1e-21f},
                        {2, 5, -3, 1e-3f, 1.0f}, {2, -3, 2, 0.2f, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.zSize << " bins, eps " << c.eps << ", scale " << c.scale);
    const Matches plain =
        expectFastEqualsPlain(collinearInput(72, 60, c.zSize, c.du, c.dv, c.eps, c.scale));
    EXPECT_GT(plain.accepted(), 20);
  }
}

// Frames of at most 24 pixels in a direction have no grid point.
TEST(MatchGridFast, framesWithoutGridPointsGiveZeroTensors) {
  for (const int side : {24, 25}) {
    MatchInput in = discreteInput(side, 60, 2, 5);
    const Matches plain = expectFastEqualsPlain(in);
    EXPECT_EQ(plain.weight.xSize(), side);
    in = discreteInput(60, side, 2, 5);
    expectFastEqualsPlain(in);
  }
}

// The whole runFlow on a small pair, plain path against fast path (every
// instruction set, 1 and 2 threads): the written .flo files are the same bytes.
TEST(MatchGridFast, runFlowWritesTheSameFlowFileOnEveryPath) {
  SettingsGuard guard;
  CTensor<float> first, second;
  movingSquare(96, 80, 36, 30, 22, 7, -4, 3, first, second);
  const std::string dir = scratchDir();

  const auto writeFlow = [&](const std::string& name) {
    CTensor<float> a = first, b = second, flow;
    runFlow(a, b, flow, 0.6f, 9.0f, 0.5f);
    EXPECT_TRUE(COpticFlow::writeMiddlebury(flow, (dir + name).c_str()));
    return readBytes(dir + name);
  };
  NExecution::settings().path = NExecution::Path::plain;
  NExecution::settings().threads = 1;
  const std::string plain = writeFlow("plain.flo");
  ASSERT_EQ(plain.size(), 12u + 96u * 80u * 8u);

  NExecution::settings().path = NExecution::Path::fast;
  NExecution::settings().isaAuto = false;
  for (const Isa isa : {Isa::generic, Isa::avx2, Isa::avx512}) {
    if (!NExecution::supported(isa)) continue;
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(::testing::Message()
                   << NExecution::isaName(isa) << ", " << threads << " threads");
      NExecution::settings().isa = isa;
      NExecution::settings().threads = threads;
      EXPECT_TRUE(plain == writeFlow(std::string("fast_") + NExecution::isaName(isa) + "_" +
                                     std::to_string(threads) + ".flo"));
    }
  }
}
