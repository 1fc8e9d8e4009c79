// The matching with a reach beyond 80 pixels: the same bits on the plain and
// the fast path, on every instruction set and thread count; motions beyond
// the +-80 window found; reach 80 and below the default matching, a reach
// beyond the frame the frame's size.
#include <climits>
#include <string>

#include "../src/pipeline/matching.h"
#include "testing.h"
#include "textureFrame.h"
#include "vort/COpticFlowPart.h"
#include "vort/Execution.h"
#include "vort/Reach.h"
#include "vort/vortmiddlebury.h"

namespace {

using NExecution::Isa;

struct SettingsGuard {
  NExecution::Settings saved = NExecution::settings();
  ~SettingsGuard() { NExecution::settings() = saved; }
};

struct MatchInput {
  CTensor<float> first, second, hog1, hog2;
  CMatrix<float> confidence;
  float meanConfidence = 1.0f;
  CVector<float> sum1, sum2;
};

struct Matches {
  CTensor<float> u, v, weight;
};

// A textured frame and the same texture moved by (du, dv) as a whole, with a
// textured square of its own moved by (su, sv) over it; then the stages of
// runFlow before the matching.
MatchInput movingPair(int xSize, int ySize, int du, int dv, int su, int sv) {
  const int margin = 128;
  const CTensor<float> scene = textureFrame(xSize + 2 * margin, ySize + 2 * margin, 7, 11);
  const CTensor<float> object = textureFrame(40, 40, 5, 12);
  MatchInput in;
  in.first = CTensor<float>(xSize, ySize, 3);
  in.second = CTensor<float>(xSize, ySize, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < ySize; ++y)
      for (int x = 0; x < xSize; ++x) {
        in.first(x, y, c) = scene(x + margin, y + margin, c);
        in.second(x, y, c) = scene(x + margin - du, y + margin - dv, c);
      }
  const int ox = xSize / 2 - 20, oy = ySize / 2 - 20;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        in.first(ox + x, oy + y, c) = object(x, y, c);
        in.second(ox + su + x, oy + sv + y, c) = object(x, y, c);
      }
  NPipeline::smoothPair(in.first, in.second, 0.6f);
  computeHOG(in.first, in.hog1);
  computeConfidence(in.first, in.second, in.confidence);
  NPipeline::descriptorSums(in.hog1, in.sum1);
  in.meanConfidence = NPipeline::meanConfidence(in.confidence);
  computeHOG(in.second, in.hog2);
  NPipeline::descriptorSums(in.hog2, in.sum2);
  return in;
}

Matches matchReach(const MatchInput& in, int reach) {
  Matches m;
  NPipeline::matchGridReach(in.first, in.second, in.hog1, in.hog2, in.confidence, in.meanConfidence,
                            in.sum1.data(), in.sum2.data(), reach, m.u, m.v, m.weight);
  return m;
}

::testing::AssertionResult sameMatches(const Matches& expected, const Matches& actual) {
  const CTensor<float>* a[3] = {&expected.u, &expected.v, &expected.weight};
  const CTensor<float>* b[3] = {&actual.u, &actual.v, &actual.weight};
  const char* names[3] = {"matchU", "matchV", "matchWeight"};
  for (int t = 0; t < 3; ++t) {
    if (a[t]->size() != b[t]->size()) return ::testing::AssertionFailure() << names[t] << ": sizes";
    for (int i = 0; i < a[t]->size(); ++i) {
      const ::testing::AssertionResult same = sameBits(a[t]->data()[i], b[t]->data()[i]);
      if (!same)
        return ::testing::AssertionFailure() << names[t] << " at " << i << ": " << same.message();
    }
  }
  return ::testing::AssertionSuccess();
}

// Grid matches with displacement (u, v).
int matchesOf(const Matches& m, float u, float v) {
  int count = 0;
  for (int i = 0; i < m.u.size(); ++i)
    count += m.weight.data()[i] != 0.0f && m.u.data()[i] == u && m.v.data()[i] == v;
  return count;
}

// Background moved by (100, -20), the square by (-40, 30): only a reach above
// 100 finds the background's motion.
TEST(Reach, FastEqualsPlainOnEveryInstructionSetAndThreadCount) {
  SettingsGuard guard;
  const MatchInput in = movingPair(240, 120, 100, -20, -40, 30);
  NExecution::settings().path = NExecution::Path::plain;
  const Matches plain = matchReach(in, 120);
  EXPECT_GT(matchesOf(plain, 100.0f, -20.0f), 100);
  EXPECT_GT(matchesOf(plain, -40.0f, 30.0f), 10);
  NExecution::settings().path = NExecution::Path::fast;
  for (const Isa isa : {Isa::generic, Isa::avx2, Isa::avx512}) {
    if (!NExecution::supported(isa)) continue;
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << NExecution::isaName(isa) << ", " << threads << " threads");
      NExecution::settings().isaAuto = false;
      NExecution::settings().isa = isa;
      NExecution::settings().threads = threads;
      EXPECT_TRUE(sameMatches(plain, matchReach(in, 120)));
    }
  }
}

TEST(Reach, DefaultAndBelowAreTheWindowOf80AndBeyondTheFrameIsTheFrame) {
  SettingsGuard guard;
  const MatchInput in = movingPair(240, 120, 100, -20, -40, 30);
  Matches today;
  NPipeline::matchGridFast(in.first, in.second, in.hog1, in.hog2, in.confidence, in.meanConfidence,
                           in.sum1.data(), in.sum2.data(), today.u, today.v, today.weight);
  EXPECT_EQ(matchesOf(today, 100.0f, -20.0f), 0);
  for (const int reach : {1, 40, 80}) {
    SCOPED_TRACE(reach);
    EXPECT_TRUE(sameMatches(today, matchReach(in, reach)));
  }
  // 240 is the larger side: any reach from there on is the same. (Its
  // reduced frames, 80 x 40, are too small for the coarse matches to find
  // neighbours that agree: the test above finds the motion with reach 120.)
  const Matches frame = matchReach(in, 240);
  EXPECT_TRUE(sameMatches(frame, matchReach(in, 1 << 30)));
}

// Frames smaller than the reduced grid needs: no coarse matches, the fine
// search alone, no failure.
TEST(Reach, TinyFramesMatchWithoutCoarseGrid) {
  SettingsGuard guard;
  const MatchInput in = movingPair(100, 40, 5, 3, 0, 0);
  const Matches fast = matchReach(in, 1000);
  NExecution::settings().path = NExecution::Path::plain;
  EXPECT_TRUE(sameMatches(matchReach(in, 1000), fast));
}

// "auto": 80 up to a larger side of 640, then 64 ceil(side / 480); numbers
// as given; the words every door parses.
TEST(Reach, AutoResolvesFromTheFrameSizeAndTheWordsParse) {
  const struct {
    int width, height, reach;
  } sizes[] = {{2, 2, 80},
               {640, 480, 80},
               {480, 640, 80},
               {641, 480, 128},
               {960, 540, 128},
               {1024, 436, 192},
               {1280, 720, 192},
               {1920, 1080, 256},
               {1080, 1920, 256},
               {3840, 2160, 512},
               {INT_MAX, 1, 64 * ((INT_MAX / 480) + 1)}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(::testing::Message() << s.width << " x " << s.height);
    EXPECT_EQ(autoReach(s.width, s.height), s.reach);
    EXPECT_EQ(resolveReach(kReachAuto, s.width, s.height), s.reach);
    EXPECT_EQ(resolveReach(100, s.width, s.height), 100);
  }
  const struct {
    const char* text;
    bool ok, tooSmall;
    int reach;
  } words[] = {{"auto", true, false, kReachAuto},
               {"192", true, false, 192},
               {"1", true, false, 1},
               {"99999999999999999999", true, false, INT_MAX},
               {"0", false, true, -1},
               {"-5", false, true, -1},
               {"Auto", false, false, -1},
               {"1.5", false, false, -1},
               {"", false, false, -1},
               {"80px", false, false, -1}};
  for (const auto& w : words) {
    SCOPED_TRACE(w.text);
    int reach = -1;
    bool tooSmall = false;
    EXPECT_EQ(parseReach(w.text, reach, tooSmall), w.ok);
    EXPECT_EQ(tooSmall, w.tooSmall);
    EXPECT_EQ(reach, w.reach);
  }
  EXPECT_EQ(reachText(kReachAuto), "auto");
  EXPECT_EQ(reachText(192), "192");
}

}  // namespace
