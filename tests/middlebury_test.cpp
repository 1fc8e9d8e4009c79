// Reading and writing Middlebury .flo files.
#include <cmath>
#include <limits>
#include <string>

#include "fileTesting.h"
#include "testing.h"
#include "vort/COpticFlowPart.h"

namespace {

// Builds the 12 bytes in front of the flow data: a four-byte tag, then width, then height, four
// bytes each. Negative and oversized values pass through unchecked, which lets the read tests
// build malformed headers.
std::string floHeader(std::int32_t width, std::int32_t height) {
  return "PIEH" + intBytes(width) + intBytes(height);
}

// Writes and expects no message and success.
void writeQuietly(CTensor<float>& flow, const std::string& path) {
  // Starts as false, so the expectation below holds only if the call itself reports success.
  bool written = false;
  const std::string out =
      captureCout([&] { written = COpticFlow::writeMiddlebury(flow, path.c_str()); });
  EXPECT_TRUE(written);
  EXPECT_EQ(out, "");
}

// A 1 x 1 x 1 tensor that a failed read must leave as it is.
CTensor<float> sentinel() { return CTensor<float>(1, 1, 1, 42.0f); }

// Checks the sizes as well as the value, so a reader that resizes the container before it fails is
// caught too.
void expectSentinel(const CTensor<float>& t) {
  EXPECT_EQ(t.xSize(), 1);
  EXPECT_EQ(t.ySize(), 1);
  EXPECT_EQ(t.zSize(), 1);
  EXPECT_EQ(t(0, 0, 0), 42.0f);
}

}  // namespace

// The size is 12 header bytes plus 3 x 2 pixels x 2 floats x 4 bytes = 60. The pair of pixel (x,
// y) starts at byte 12 + 8 (3 y + x), which gives 20 for (1, 0) and 52 for (2, 1).
TEST(MiddleburyWrite, threeByTwoFlowIsSixtyBytesInRowOrder) {
  const std::string path = scratchDir() + "f.flo";
  CTensor<float> flow(3, 2, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // 10 y + x differs for every pixel, and the second plane has another sign and fraction, so
      // swapped axes or swapped planes change the bytes compared below.
      flow(x, y, 0) = static_cast<float>(10 * y + x) + 0.25f;
      flow(x, y, 1) = -static_cast<float>(10 * y + x) - 0.5f;
    }
  writeQuietly(flow, path);
  const std::string bytes = readBytes(path);
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(bytes.substr(0, 12), floHeader(3, 2));
  // Bytes 20 to 27: the second pair, column 1 of row 0.
  EXPECT_EQ(bytes.substr(20, 8), floatBytes(1.25f) + floatBytes(-1.5f));
  // Last pair: column 2 of row 1.
  EXPECT_EQ(bytes.substr(52, 8), floatBytes(12.25f) + floatBytes(-12.5f));
}

TEST(MiddleburyWrite, emptyFlowIsTheHeaderAlone) {
  const std::string dir = scratchDir();
  // The two passes give 0 x 4 and 4 x 0. The header must keep the non-zero side, and reading it
  // back must yield an empty two-plane tensor of the same shape instead of an error.
  for (int width : {0, 4}) {
    SCOPED_TRACE(width);
    CTensor<float> flow(width, 4 - width, 2);
    const std::string path = dir + "e.flo";
    writeQuietly(flow, path);
    EXPECT_EQ(readBytes(path), floHeader(width, 4 - width));
    CTensor<float> back = sentinel();
    COpticFlow::readMiddlebury(path.c_str(), back);
    EXPECT_EQ(back.xSize(), width);
    EXPECT_EQ(back.ySize(), 4 - width);
    EXPECT_EQ(back.zSize(), 2);
  }
}

TEST(MiddleburyWrite, wrongExtensionIsReportedButTheFileIsWritten) {
  const std::string dir = scratchDir();
  // Keeps the dots of the case names the only ones in each path, so the expected messages do not
  // depend on where the scratch directory lies.
  ASSERT_EQ(dir.find('.'), std::string::npos) << "the scratch path must hold no '.'";
  std::filesystem::create_directories(dir + "dir");
  std::filesystem::create_directories(dir + "dir.x");
  // clang-format off
  struct Case { const char* name; bool message; };
  // The whole extension counts, and so does its case: .flow and .FLO are both reported. In
  // dir.x/out the dot belongs to the directory, so the file name has no extension.
  const Case cases[] = {{"out.flo", false}, {"dir/out.flo", false}, {"out.flow", true},
                        {"out.FLO", true},  {"out", true},          {"dir.x/out", true}};
  // clang-format on
  CTensor<float> flow = constantFlow(2, 1, 1.0f, 2.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + c.name;
    bool written = false;
    const std::string out =
        captureCout([&] { written = COpticFlow::writeMiddlebury(flow, path.c_str()); });
    EXPECT_TRUE(written);
    EXPECT_EQ(out, c.message ? path + " should have extension '.flo'\n" : "");
    // The complete file is there despite the message: 12 + 2 x 1 pixels x 8 bytes = 28.
    EXPECT_EQ(readBytes(path).size(), 28u);
  }
}

// Compares bits because == would fail for NaN and would take -0 for 0.
TEST(MiddleburyRead, roundTripIsBitIdentical) {
  const std::string path = scratchDir() + "r.flo";
  const float values[] = {0.0f,
                          -0.0f,
                          1.5e9f,
                          -2e10f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::denorm_min(),
                          0.1f};
  CTensor<float> flow(2, 2, 2);
  for (int i = 0; i < 8; ++i) flow.data()[i] = values[i];
  writeQuietly(flow, path);
  CTensor<float> back(7, 7, 3, 1.0f);  // a picture: replaced whole
  COpticFlow::readMiddlebury(path.c_str(), back);
  ASSERT_EQ(back.xSize(), 2);
  ASSERT_EQ(back.ySize(), 2);
  ASSERT_EQ(back.zSize(), 2);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(sameBits(values[i], back.data()[i])) << "i=" << i;
  EXPECT_TRUE(std::signbit(back.data()[1]));
}

// Only the two sizes after the tag decide how the data is read.
TEST(MiddleburyRead, anyTagIsAccepted) {
  const std::string path = scratchDir() + "t.flo";
  writeBytes(path, "ABCD" + intBytes(1) + intBytes(1) + floatBytes(3.0f) + floatBytes(-4.0f));
  CTensor<float> flow;
  COpticFlow::readMiddlebury(path.c_str(), flow);
  ASSERT_EQ(flow.size(), 2);
  EXPECT_EQ(flow(0, 0, 0), 3.0f);
  EXPECT_EQ(flow(0, 0, 1), -4.0f);
}

TEST(MiddleburyRead, malformedFilesPrintOneLineThrowAndLeaveTheContainer) {
  // clang-format off
  struct Case { const char* name; std::string bytes; const char* reason; };
  // The size check comes before the data check: 100000 x 100000 = 10^10 pixels is reported as too
  // large although the data is missing as well. 20000 x 20000 passes it, but its 3200000000 bytes
  // exceed a 32-bit signed int, so the byte count needs a wider type. In fewerValues, 40 bytes are
  // five of the six pairs.
  const Case cases[] = {
      {"empty",          "",                               "header has 0 of 12 bytes"},
      {"shortHeader",    "PIEH" + intBytes(3),             "header has 8 of 12 bytes"},
      {"negativeWidth",  floHeader(-3, 2),                 "negative size -3 x 2"},
      {"negativeHeight", floHeader(3, -1),                 "negative size 3 x -1"},
      {"countBeyondInt", floHeader(100000, 100000),        "size 100000 x 100000 is too large"},
      {"fewerValues",    floHeader(3, 2) + std::string(40, '\0'),
                         "holds 40 bytes of flow, 3 x 2 pixels need 48"},
      {"noValues",       floHeader(20000, 20000),
                         "holds 0 bytes of flow, 20000 x 20000 pixels need 3200000000"}};
  // clang-format on
  const std::string dir = scratchDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + c.name + ".flo";
    writeBytes(path, c.bytes);
    CTensor<float> flow = sentinel();
    std::string out;
    // Both streams are captured, one inside the other, to show that the message appears on
    // standard error alone.
    const std::string err = captureCerr([&] {
      out = captureCout([&] {
        EXPECT_THROW(COpticFlow::readMiddlebury(path.c_str(), flow), EInvalidFileFormat);
      });
    });
    EXPECT_EQ(err, "Exception EInvalidFileFormat: File is not in .flo format (" + path + ": " +
                       c.reason + ")\n");
    EXPECT_EQ(out, "");
    expectSentinel(flow);
  }
}

// A pipe has no length to compare with the header, so the shortage shows only while reading. A row
// of two pixels takes 16 bytes; of the 20 supplied, row 1 gets 4.
TEST(MiddleburyRead, shortPipeIsRejected) {
  const std::string path = scratchDir() + "pipe";
  CTensor<float> flow = sentinel();
  std::string err;
  withPipe(path, floHeader(2, 2) + std::string(20, '\0'), [&] {
    err = captureCerr([&] {
      EXPECT_THROW(COpticFlow::readMiddlebury(path.c_str(), flow), EInvalidFileFormat);
    });
  });
  EXPECT_EQ(err, "Exception EInvalidFileFormat: File is not in .flo format (" + path +
                     ": flow data ends in row 1)\n");
  expectSentinel(flow);
}

// Unlike a format error, a failed open prints to standard output, leaves standard error empty and
// throws EFileAccess.
TEST(MiddleburyRead, missingFileIsReportedOnStandardOutput) {
  const std::string path = scratchDir() + "absent.flo";
  CTensor<float> flow = sentinel();
  std::string out;
  const std::string err = captureCerr([&] {
    out = captureCout(
        [&] { EXPECT_THROW(COpticFlow::readMiddlebury(path.c_str(), flow), EFileAccess); });
  });
  EXPECT_EQ(out, "Could not open " + path + "\n");
  EXPECT_EQ(err, "");
  expectSentinel(flow);
}

TEST(MiddleburyWrite, failuresReturnFalseAndLeaveNoPartialFile) {
  const std::string dir = scratchDir();
  CTensor<float> flow = constantFlow(100, 100, 1.0f, 2.0f);  // 80012 bytes

  const std::string absent = dir + "no/such/out.flo";
  // Starts as true, so the first failure must be reported by the call.
  bool written = true;
  std::string out = captureCout([&] { written = COpticFlow::writeMiddlebury(flow, absent.c_str()); });
  EXPECT_FALSE(written);
  EXPECT_EQ(out, "Could not open " + absent + "\n");

  const std::string big = dir + "big.flo";
  {
    // The limit lets the file open and take its first bytes before a write fails, so there is a
    // partial file to remove. The block ends the limit object's life before the later cases.
    CFileSizeLimit limit(4096);
    out = captureCout([&] { written = COpticFlow::writeMiddlebury(flow, big.c_str()); });
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(out, "Could not write " + big + ": File too large\n");
  EXPECT_FALSE(fileExists(big));

  const std::string onePlane = dir + "one.flo";
  CTensor<float> scalar(4, 4, 1, 0.0f);
  out = captureCout([&] { written = COpticFlow::writeMiddlebury(scalar, onePlane.c_str()); });
  EXPECT_FALSE(written);
  EXPECT_EQ(out, "Could not write " + onePlane + ": a flow field needs two planes, this one has 1\n");
  EXPECT_FALSE(fileExists(onePlane));

  // This device exists only on some systems; opening it succeeds and writing to it fails for lack
  // of space.
  if (fileExists("/dev/full")) {
    out = captureCout([&] { written = COpticFlow::writeMiddlebury(flow, "/dev/full"); });
    EXPECT_FALSE(written);
    EXPECT_EQ(out,
              "/dev/full should have extension '.flo'\n"
              "Could not write /dev/full: No space left on device\n");
    // Removing a partial output must not extend to a device node, in contrast to big.flo above.
    EXPECT_TRUE(fileExists("/dev/full"));
  }
}
