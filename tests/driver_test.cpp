// The single-pair mode: base names, the weight rule, output names, and the
// exit status and single error line of every kind of bad input.
#include "vort/Driver.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <regex>

#include "programRun.h"
#include "testing.h"
#include "textureFrame.h"
#include "vort/COpticFlowPart.h"
#include "vort/NFilter.h"
#include "vort/vortmiddlebury.h"

namespace {

const std::regex kTimeLine("Computation time: [0-9.e+-]+\n");

// Samples divided by `divisor` and rounded down, as an 8-bit frame of lower
// contrast holds them.
CTensor<float> dimmed(const CTensor<float>& frame, int divisor) {
  CTensor<float> result(frame);
  for (int i = 0; i < result.size(); ++i)
    result.data()[i] = std::floor(result.data()[i] / static_cast<float>(divisor));
  return result;
}

// A grey texture (three equal planes) mapped linearly onto lo..hi.
CTensor<float> greyTexture(int xSize, int ySize, int cell, unsigned seed, float lo, float hi) {
  CTensor<float> frame = textureFrame(xSize, ySize, cell, seed);
  const int n = xSize * ySize;
  float min = 255.0f, max = 0.0f;
  for (int i = 0; i < n; ++i) {
    min = std::min(min, frame.data()[i]);
    max = std::max(max, frame.data()[i]);
  }
  for (int c = 2; c >= 0; --c)  // plane 0 last: the others are copied from it
    for (int i = 0; i < n; ++i)
      frame.data()[c * n + i] = lo + (frame.data()[i] - min) * (hi - lo) / (max - min);
  return frame;
}

// clang-format off
struct CutCase { const char* name; bool cut; const char* base; };
const CutCase kCutCases[] = {
    {"seq/frame10.png",      true,  "seq/frame10"},
    {"data.old/frame10.png", true,  "data.old/frame10"},
    {"a.b.ppm",              true,  "a.b"},
    {".ppm",                 true,  ""},
    {"frame10",              false, "untouched"},
    {"data.old/frame10",     false, "untouched"},
    {"./a",                  false, "untouched"},
    {"../x.y/",              false, "untouched"},
};
// clang-format on

TEST(DriverNames, cutAtTheLastDotOfTheFileName) {
  for (const CutCase& c : kCutCases) {
    SCOPED_TRACE(c.name);
    std::string base = "untouched";
    EXPECT_EQ(NDriver::cutExtension(c.name, base), c.cut);
    EXPECT_EQ(base, c.base);
  }
}

TEST(DriverWeight, gammaIsBaseOverEdgeStrengthAndZeroForAFlatFrame) {
  EXPECT_TRUE(sameBits(3.0f / 0.37f, NDriver::gammaForPair(3.0f, 0.37f)));
  EXPECT_TRUE(sameBits(3.0f / 1e-30f, NDriver::gammaForPair(3.0f, 1e-30f)));
  EXPECT_TRUE(sameBits(0.0f, NDriver::gammaForPair(3.0f, 0.0f)));
}

// Both frames go through one affine map from [lo, hi] of the pair to [0, 255],
// in double, rounded once: 10 -> 0, 40 -> 255, 15 -> 42.5, 20 -> 85, 30 -> 170.
TEST(DriverContrast, stretchMapsBothFramesByOneMap) {
  CTensor<float> a(2, 1, 1), b(2, 1, 1);
  a(0, 0, 0) = 10.0f;
  a(1, 0, 0) = 20.0f;
  b(0, 0, 0) = 15.0f;
  b(1, 0, 0) = 40.0f;
  NDriver::stretchContrast(a, b);
  EXPECT_TRUE(sameBits(0.0f, a(0, 0, 0)));
  EXPECT_TRUE(sameBits(85.0f, a(1, 0, 0)));
  EXPECT_TRUE(sameBits(42.5f, b(0, 0, 0)));
  EXPECT_TRUE(sameBits(255.0f, b(1, 0, 0)));
  // 3 of 0..7: 3 * 255 / 7 = 109.2857142857... in double, one rounding to float.
  CTensor<float> c(3, 1, 1), d(1, 1, 1, 7.0f);
  c(0, 0, 0) = 0.0f;
  c(1, 0, 0) = 3.0f;
  c(2, 0, 0) = 7.0f;
  NDriver::stretchContrast(c, d);
  EXPECT_TRUE(sameBits(static_cast<float>(3.0 * 255.0 / 7.0), c(1, 0, 0)));
}

// Nothing to stretch: equal samples, an infinite range, empty frames. NaN
// samples stay NaN and do not enter the range.
TEST(DriverContrast, stretchLeavesFramesWithoutAFiniteRangeAlone) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const float other : {5.0f, inf}) {
    SCOPED_TRACE(other);
    CTensor<float> a(2, 2, 3, 5.0f), b(2, 2, 3, 5.0f);
    b(1, 1, 2) = other;
    const CTensor<float> a0(a), b0(b);
    NDriver::stretchContrast(a, b);
    for (int i = 0; i < a.size(); ++i) EXPECT_TRUE(sameBits(a0.data()[i], a.data()[i]));
    for (int i = 0; i < b.size(); ++i) EXPECT_TRUE(sameBits(b0.data()[i], b.data()[i]));
  }
  CTensor<float> empty1, empty2;
  NDriver::stretchContrast(empty1, empty2);
  EXPECT_EQ(empty1.size(), 0);
  CTensor<float> withNan(3, 1, 1), second(1, 1, 1, 4.0f);
  withNan(0, 0, 0) = 2.0f;
  withNan(1, 0, 0) = nan;
  withNan(2, 0, 0) = 3.0f;
  NDriver::stretchContrast(withNan, second);
  EXPECT_TRUE(sameBits(0.0f, withNan(0, 0, 0)));
  EXPECT_TRUE(std::isnan(withNan(1, 0, 0)));
  EXPECT_TRUE(sameBits(127.5f, withNan(2, 0, 0)));
  EXPECT_TRUE(sameBits(255.0f, second(0, 0, 0)));
}

// The threshold, on the pair it was chosen from: Grove2 as it is and with its
// samples divided by 2 or 3 gives a usable flow (2.68, 2.90 and 4.33 degrees),
// divided by 4 no longer (11.6 degrees). A flat frame with one pixel one step
// brighter (flows of 10^6 pixels) is far below it.
TEST(DriverContrast, lowContrastIsFlaggedFromGrove2DividedBy4) {
  CTensor<float> flat(64, 48, 3, 100.0f);
  flat(30, 20, 1) = 101.0f;
  EXPECT_TRUE(NDriver::contrastTooLow(flat));

  const std::string path = VORT_SHARED_DATA "/middlebury/Grove2/frame10.ppm";
  if (!fs::exists(path)) GTEST_SKIP() << "no " << path;
  CTensor<float> frame;
  frame.readFromPPM(path.c_str());
  for (const int divisor : {1, 2, 3, 4, 16}) {
    SCOPED_TRACE(divisor);
    EXPECT_EQ(NDriver::contrastTooLow(dimmed(frame, divisor)), divisor >= 4);
  }
}

// The same without the data: a grey texture whose intensities spread like
// Grove2's (1st to 99th percentile about 165 of 255). Only dimming it makes
// its contrast low; blurred, upscaled and a sharp frame of 1920 x 1080 with
// the texture at a larger scale have weak edges but their full contrast, and
// stretching would not change them.
TEST(DriverContrast, onlyTheSpreadOfIntensitiesCountsNotTheEdges) {
  CTensor<float> grove = greyTexture(160, 120, 8, 7, 28.0f, 227.0f);
  EXPECT_FALSE(NDriver::contrastTooLow(grove));
  EXPECT_FALSE(NDriver::contrastTooLow(dimmed(grove, 3)));
  EXPECT_TRUE(NDriver::contrastTooLow(dimmed(grove, 4)));

  CTensor<float> blurred(grove);
  NFilter::recursiveSmoothX(blurred, 2.0f);
  NFilter::recursiveSmoothY(blurred, 2.0f);
  CTensor<float> upscaled(3 * grove.xSize(), 3 * grove.ySize(), 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < upscaled.ySize(); ++y)
      for (int x = 0; x < upscaled.xSize(); ++x) upscaled(x, y, c) = grove(x / 3, y / 3, c);
  NFilter::recursiveSmoothX(upscaled, 1.0f);
  NFilter::recursiveSmoothY(upscaled, 1.0f);
  CTensor<float> large = greyTexture(1920, 1080, 16, 9, 28.0f, 227.0f);
  for (CTensor<float>* soft : {&blurred, &upscaled, &large}) {
    EXPECT_LT(edgeStrength(*soft), 0.5f);  // what the warning used to measure
    EXPECT_FALSE(NDriver::contrastTooLow(*soft));
  }
}

// computeFlow is the weight rule and runFlow on copies: same bits as the
// direct calls, and the caller's frames unchanged.
TEST(DriverFlow, computeFlowIsRunFlowOnCopiesWithTheWeightRule) {
  const CTensor<float> first = textureFrame(24, 16, 4, 3), second = textureFrame(24, 16, 4, 4);
  CTensor<float> a(first), b(second), expected;
  runFlow(a, b, expected, 0.6f, 9.0f, NDriver::gammaForPair(3.0f, edgeStrength(a)));
  CTensor<float> flow;
  NDriver::computeFlow(first, second, flow, 0.6f, 9.0f, 3.0f);
  ASSERT_EQ(flow.size(), expected.size());
  for (int i = 0; i < flow.size(); ++i) ASSERT_TRUE(sameBits(expected.data()[i], flow.data()[i]));
  const CTensor<float> first0 = textureFrame(24, 16, 4, 3);
  for (int i = 0; i < first.size(); ++i) ASSERT_TRUE(sameBits(first0.data()[i], first.data()[i]));
}

// Finite frames whose values overflow the solver (derivatives of 1e30
// squared), and frames so close together that gamma / edge strength is
// beyond float: a failure naming the settings, printed by nobody, never a
// NaN flow. Within the ranges every door accepts, 8-bit frames stay finite
// at both ends.
TEST(DriverFlow, computeFlowRefusesANonFiniteFlowNamingTheSettings) {
  const CTensor<float> first = textureFrame(24, 16, 4, 3), second = textureFrame(24, 16, 4, 4);
  CTensor<float> huge1(first), huge2(second), close1(first), close2(second);
  for (int i = 0; i < first.size(); ++i) {
    huge1.data()[i] *= 1e30f;
    huge2.data()[i] *= 1e30f;
    close1.data()[i] *= 1e-20f;
    close2.data()[i] *= 1e-20f;
  }
  // clang-format off
  struct Case { const char* name; const CTensor<float>* a; const CTensor<float>* b; const char* words; };
  const Case cases[] = {
      {"huge values", &huge1, &huge2,
       "the flow is not finite with sigma 0.6, alpha 9, gamma 3 (the solver's arithmetic "
       "overflowed; try a larger alpha or a smaller gamma)"},
      {"values too close", &close1, &close2, "the gradient weight gamma 3 / edge strength "},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    CTensor<float> flow;
    try {
      NDriver::computeFlow(*c.a, *c.b, flow, 0.6f, 9.0f, 3.0f);
      ADD_FAILURE() << "no exception";
    } catch (const NDriver::ENonFiniteFlow& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.words, 0), 0u) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  for (const float alpha : {NDriver::kMinAlpha, 1e30f})
    for (const float gamma : {0.0f, NDriver::kMaxGammaBase}) {
      SCOPED_TRACE(std::to_string(alpha) + " " + std::to_string(gamma));
      CTensor<float> flow;
      NDriver::computeFlow(first, second, flow, 0.6f, alpha, gamma);
      for (int i = 0; i < flow.size(); ++i) ASSERT_TRUE(std::isfinite(flow.data()[i])) << i;
    }
}

// Existing files compare by device and inode (a link, a second path), missing
// ones by their normalised absolute paths.
TEST(DriverFiles, sameFileByInodeOrByPath) {
  ScratchDir dir;
  writeFile(dir / "a.ppm", "a");
  writeFile(dir / "b.ppm", "a");
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "a.ppm", dir / "link.ppm");
  fs::create_hard_link(dir / "a.ppm", dir / "hard.ppm");
  struct Case {
    std::string first, second;
    bool same;
  };
  const Case cases[] = {
      {dir / "a.ppm", dir / "a.ppm", true},    {dir / "a.ppm", dir / "sub/../a.ppm", true},
      {dir / "a.ppm", dir / "link.ppm", true}, {dir / "hard.ppm", dir / "a.ppm", true},
      {dir / "a.ppm", dir / "b.ppm", false},   {dir / "x.flo", dir / "sub/../x.flo", true},
      {dir / "x.flo", dir / "y.flo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " | " + c.second);
    EXPECT_EQ(NDriver::sameFile(c.first, c.second), c.same);
  }
  std::string output, input;
  EXPECT_TRUE(NDriver::overwrittenInput({dir / "x.flo", dir / "link.ppm"},
                                        {dir / "b.ppm", dir / "hard.ppm"}, output, input));
  EXPECT_EQ(output, dir / "link.ppm");
  EXPECT_EQ(input, dir / "hard.ppm");
  EXPECT_TRUE(
      NDriver::overwrittenInput({dir / "new.flo"}, {dir / "sub/../new.flo"}, output, input));
  EXPECT_FALSE(NDriver::overwrittenInput({dir / "new.flo", dir / "c.ppm"},
                                         {dir / "a.ppm", dir / "b.ppm"}, output, input));
}

TEST(DriverProgram, noArgumentPrintsAndWritesNothing) {
  ScratchDir dir;
  writeFile(dir / "frame10.ppm", texturedPPM(8, 8));
  const ProgramRun run = runProgram(dir.path(), "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(filesIn(dir.path()), std::set<std::string>{"frame10.ppm"});
}

// clang-format off
struct NamingCase {
  const char* arguments;
  std::vector<const char*> frames;   // files the run finds
  std::set<std::string> written;     // files the run adds
};
const NamingCase kNamingCases[] = {
    {"seq/frame10.png seq/frame11.png", {"seq/frame10.ppm", "seq/frame11.ppm"},
     {"seq/frame10VORT.flo", "seq/frame10VORT.ppm"}},
    {"data.old/frame10.png data.old/frame11.png", {"data.old/frame10.ppm", "data.old/frame11.ppm"},
     {"data.old/frame10VORT.flo", "data.old/frame10VORT.ppm"}},
    {"a.b.ppm c.d.e", {"a.b.ppm", "c.d.ppm"}, {"a.bVORT.flo", "a.bVORT.ppm"}},
};
// clang-format on

TEST(DriverProgram, readsBasePlusPpmAndWritesNextToFrameOne) {
  for (const NamingCase& c : kNamingCases) {
    SCOPED_TRACE(c.arguments);
    ScratchDir dir;
    std::set<std::string> expected(c.written);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      writeFile(dir / c.frames[i], texturedPPM(16, 12, static_cast<double>(i)));
      expected.insert(c.frames[i]);
    }
    const ProgramRun run = runProgram(dir.path(), c.arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_match(run.out, kTimeLine)) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(filesIn(dir.path()), expected);
  }
}

TEST(DriverProgram, furtherArgumentsAreIgnored) {
  ScratchDir dir;
  writeFile(dir / "f10.ppm", texturedPPM(16, 12));
  writeFile(dir / "f11.ppm", texturedPPM(16, 12, 1.0));
  ASSERT_EQ(runProgram(dir.path(), "f10.ppm f11.ppm").status, 0);
  const std::string flo = readFile(dir / "f10VORT.flo"), ppm = readFile(dir / "f10VORT.ppm");
  fs::remove(dir / "f10VORT.flo");
  fs::remove(dir / "f10VORT.ppm");
  const ProgramRun run = runProgram(dir.path(), "f10.ppm f11.ppm missing.ppm f12");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, kTimeLine)) << run.out;
  EXPECT_FALSE(flo.empty());
  EXPECT_TRUE(readFile(dir / "f10VORT.flo") == flo);
  EXPECT_TRUE(readFile(dir / "f10VORT.ppm") == ppm);
}

// A constant first frame has edge strength 0; the weight rule must not turn
// that into an infinite gamma and a NaN flow.
TEST(DriverProgram, flatFirstFrameGivesAFiniteFlow) {
  ScratchDir dir;
  writeFile(dir / "f10.ppm", constantPPM(32, 32, 90));
  writeFile(dir / "f11.ppm", texturedPPM(32, 32));
  ASSERT_EQ(runProgram(dir.path(), "f10.ppm f11.ppm").status, 0);
  CTensor<float> flow;
  COpticFlow::readMiddlebury((dir / "f10VORT.flo").c_str(), flow);
  ASSERT_EQ(flow.size(), 32 * 32 * 2);
  for (int i = 0; i < flow.size(); ++i) ASSERT_TRUE(std::isfinite(flow.data()[i])) << "i=" << i;
}

// Every bad input ends the run with status 1 and one line of explanation
// (from the driver, or from the PPM reader), before anything is written.
// `message` is compared word for word where the driver writes it; empty means
// the reader's line, which is only counted.
struct BadInputCase {
  const char* name;
  std::map<std::string, std::string> files;
  const char* arguments;
  const char* message;
};

const std::string kGood = texturedPPM(16, 12);
const std::string kPixels(16 * 12 * 3, 'x');

// clang-format off
const BadInputCase kBadInputCases[] = {
    {"missing frame 1", {{"b.ppm", kGood}}, "a.ppm b.ppm", ""},
    {"missing frame 2", {{"a.ppm", kGood}}, "a.ppm b.ppm", ""},
    {"frame 1 without dot", {{"a.ppm", kGood}, {"b.ppm", kGood}}, "a b.ppm",
     "vortmiddlebury: frame name 'a' has no extension (expected e.g. a.ppm)\n"},
    {"frame 2 without dot", {{"a.ppm", kGood}, {"b.ppm", kGood}}, "a.ppm b",
     "vortmiddlebury: frame name 'b' has no extension (expected e.g. b.ppm)\n"},
    {"dot only in the folder part", {{"a.ppm", kGood}, {"b.ppm", kGood}}, "./a ./b",
     "vortmiddlebury: frame name './a' has no extension (expected e.g. ./a.ppm)\n"},
    {"output picture is frame 2", {{"a.ppm", kGood}, {"aVORT.ppm", kGood}}, "a.x aVORT.x",
     "vortmiddlebury: output 'aVORT.ppm' is the same file as input 'aVORT.ppm'; nothing is "
     "written\n"},
    {"truncated header", {{"a.ppm", "P6\n16"}, {"b.ppm", kGood}}, "a.ppm b.ppm", ""},
    {"non-numeric width", {{"a.ppm", "P6\nab 12\n255\n" + kPixels}, {"b.ppm", kGood}},
     "a.ppm b.ppm", ""},
    {"maxval above 255", {{"a.ppm", "P6\n16 12\n65535\n" + kPixels + kPixels}, {"b.ppm", kGood}},
     "a.ppm b.ppm", ""},
    {"zero size", {{"a.ppm", "P6\n0 0\n255\n"}, {"b.ppm", kGood}}, "a.ppm b.ppm", ""},
    {"huge size", {{"a.ppm", "P6\n2000000000 2000000000\n255\n" + kPixels}, {"b.ppm", kGood}},
     "a.ppm b.ppm", ""},
    {"truncated pixels", {{"a.ppm", kGood.substr(0, kGood.size() - 7)}, {"b.ppm", kGood}},
     "a.ppm b.ppm", ""},
    {"height in a comment",
     {{"a.ppm", "P6\n16\n# 7 comment\n12\n255\n" + kPixels},
      {"b.ppm", "P6\n16\n# 7 comment\n12\n255\n" + kPixels}}, "a.ppm b.ppm", ""},
    {"grey P5", {{"a.ppm", "P5\n16 12\n255\n" + kPixels.substr(0, 16 * 12)}, {"b.ppm", kGood}},
     "a.ppm b.ppm", ""},
    {"malformed frame 2", {{"a.ppm", kGood}, {"b.ppm", "P6\n16 12\n255\n"}}, "a.ppm b.ppm", ""},
    {"frames of different sizes", {{"a.ppm", kGood}, {"b.ppm", texturedPPM(12, 16)}},
     "a.ppm b.ppm",
     "vortmiddlebury: frames differ in size: 'a.ppm' is 16 x 12, 'b.ppm' is 12 x 16 pixels\n"},
    {"frame 1 one pixel wide", {{"a.ppm", texturedPPM(1, 12)}, {"b.ppm", texturedPPM(1, 12)}},
     "a.ppm b.ppm",
     "vortmiddlebury: frame 'a.ppm' is 1 x 12 pixels; frames must be at least 2 x 2 pixels\n"},
    {"frame 1 one pixel high", {{"a.ppm", texturedPPM(16, 1)}, {"b.ppm", kGood}},
     "a.ppm b.ppm",
     "vortmiddlebury: frame 'a.ppm' is 16 x 1 pixels; frames must be at least 2 x 2 pixels\n"},
    {"frame 2 one pixel wide", {{"a.ppm", kGood}, {"b.ppm", texturedPPM(1, 12)}}, "a.ppm b.ppm",
     "vortmiddlebury: frames differ in size: 'a.ppm' is 16 x 12, 'b.ppm' is 1 x 12 pixels\n"},
};
// clang-format on

TEST(DriverProgram, badInputEndsWithOneLineAndWritesNothing) {
  for (const BadInputCase& c : kBadInputCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::set<std::string> before;
    for (const auto& [name, bytes] : c.files) {
      writeFile(dir / name, bytes);
      before.insert(name);
    }
    const ProgramRun run = runProgram(dir.path(), c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(linesOf(run.err).size(), 1u) << run.err;
    if (*c.message != '\0') {
      EXPECT_EQ(run.err, c.message);
    }
    EXPECT_EQ(filesIn(dir.path()), before);
  }
}

// An output that cannot be written: the other one is still written, the time
// line still printed, and the status is 1. (Tests run as root, so a folder in
// the output's place or /dev/full stands in for a read-only folder.)
TEST(DriverProgram, unwritableOutputGivesStatus1) {
  for (const char* blocked : {"aVORT.flo", "aVORT.ppm"})
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(blocked) + (full ? " -> /dev/full" : " is a folder"));
      if (full && !fs::exists("/dev/full")) continue;
      ScratchDir dir;
      writeFile(dir / "a.ppm", kGood);
      writeFile(dir / "b.ppm", texturedPPM(16, 12, 1.0));
      if (full)
        fs::create_symlink("/dev/full", dir / blocked);
      else
        fs::create_directory(dir / blocked);
      const ProgramRun run = runProgram(dir.path(), "a.ppm b.ppm");
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(std::regex_search(run.out, std::regex("Computation time: [0-9.e+-]+\n$")))
          << run.out;
      const std::string other = std::string(blocked) == "aVORT.flo" ? "aVORT.ppm" : "aVORT.flo";
      EXPECT_TRUE(fs::is_regular_file(dir / other));
      EXPECT_GT(fs::file_size(dir / other), 0u);
    }
}

}  // namespace
