// Binary PPM reading and writing of CTensor<float>.
#include <sys/resource.h>

#include <cmath>
#include <limits>
#include <string>

#include "fileTesting.h"
#include "testing.h"
#include "vort/CTensor.h"

namespace {

// Three bytes per pixel, red, green, blue, for a 2 x 1 picture.
const std::string kTwoPixels("\x01\x02\x03\xfa\xfb\xfc", 6);

// Checks that a read turned the bytes of kTwoPixels into the tensor: z is the colour plane and
// samples keep their byte value unscaled, so 0xfa at x = 1, z = 0 is 250.0f. The sizes use ASSERT
// because the element reads below rely on them; a failed ASSERT leaves this helper but not the
// calling test.
void expectTwoPixels(const CTensor<float>& t) {
  ASSERT_EQ(t.xSize(), 2);
  ASSERT_EQ(t.ySize(), 1);
  ASSERT_EQ(t.zSize(), 3);
  EXPECT_EQ(t(0, 0, 0), 1.0f);
  EXPECT_EQ(t(0, 0, 1), 2.0f);
  EXPECT_EQ(t(0, 0, 2), 3.0f);
  EXPECT_EQ(t(1, 0, 0), 250.0f);
  EXPECT_EQ(t(1, 0, 1), 251.0f);
  EXPECT_EQ(t(1, 0, 2), 252.0f);
}

// A 1 x 1 x 1 tensor that a failed read must leave as it is.
CTensor<float> sentinel() { return CTensor<float>(1, 1, 1, 42.0f); }

// Size and value together show that a failed read neither resized nor overwrote the tensor made by
// sentinel().
void expectSentinel(const CTensor<float>& t) {
  EXPECT_EQ(t.xSize(), 1);
  EXPECT_EQ(t.ySize(), 1);
  EXPECT_EQ(t.zSize(), 1);
  EXPECT_EQ(t(0, 0, 0), 42.0f);
}

}  // namespace

TEST(PpmWrite, headerAndPixelOrder) {
  const std::string dir = scratchDir();
  CTensor<float> picture(640, 480, 3, 0.0f);
  picture(1, 0, 0) = 10.0f;  // second pixel of the first row: red, green, blue
  picture(1, 0, 1) = 20.0f;
  picture(1, 0, 2) = 30.0f;
  picture(0, 1, 2) = 40.0f;  // first pixel of the second row, blue
  ASSERT_TRUE(picture.writeToPPM((dir + "a.ppm").c_str()));
  const std::string bytes = readBytes(dir + "a.ppm");
  // The header takes 17 bytes: 4 for "P6 \n", 9 for "640 480 \n" and 4 for "255\n". One byte per
  // sample follows, with no padding between rows.
  ASSERT_EQ(bytes.size(), 17u + 640u * 480u * 3u);
  EXPECT_EQ(bytes.substr(0, 17), "P6 \n640 480 \n255\n");
  // Pixel (1, 0) starts one pixel, or 3 bytes, after the header, and its three planes lie next to
  // each other: 10, 20, 30 are 0x0a, 0x14, 0x1e.
  EXPECT_EQ(bytes.substr(17 + 3, 3), std::string("\x0a\x14\x1e", 3));
  // A row is 640 * 3 = 1920 bytes, so this is the third byte, blue, of the first pixel in row 1.
  EXPECT_EQ(bytes[17 + 640 * 3 + 2], '\x28');
}

// A width of zero is valid for the writer, though the reader refuses such a file (see zeroWidth
// below).
TEST(PpmWrite, pictureWithoutColumnsIsTheHeaderAlone) {
  const std::string path = scratchDir() + "e.ppm";
  const CTensor<float> picture(0, 2, 3);
  ASSERT_TRUE(picture.writeToPPM(path.c_str()));
  EXPECT_EQ(readBytes(path), "P6 \n0 2 \n255\n");
}

// Samples are neither clamped nor rounded. 300 is 0x12C, whose low byte 0x2C is 44; -1.5 truncates
// to -1, which is 0xFFFFFFFF and gives 255; -0.5 truncates to 0. Values that no int32 can hold,
// and NaN, must give 0, so the writer cannot lean on a plain cast, which is undefined for them.
TEST(PpmWrite, samplesAreTruncatedToInt32AndKeepTheirLowByte) {
  // clang-format off
  struct Case { float value; int byte; };
  const Case cases[] = {
      {0.0f, 0}, {255.0f, 255}, {7.9f, 7}, {256.0f, 0}, {300.0f, 44}, {-1.0f, 255},
      {-0.5f, 0}, {-1.5f, 255}, {2147483520.0f, 128},  // largest float below 2^31: 0x7FFFFF80
      {2147483648.0f, 0}, {-2147483648.0f, 0}, {3e9f, 0}, {-3e9f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 0}};
  // clang-format on
  const std::string dir = scratchDir();
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  CTensor<float> picture(n, 1, 3, 0.0f);
  // The values go into plane 1 only, so the check below also notices a sample that lands in the
  // wrong colour.
  for (int i = 0; i < n; ++i) picture(i, 0, 1) = cases[i].value;
  ASSERT_TRUE(picture.writeToPPM((dir + "s.ppm").c_str()));
  const std::string bytes = readBytes(dir + "s.ppm");
  // Only the length of this text counts. The 15 is the number of cases, so the length stays right
  // as long as the table has a two-digit number of entries.
  const std::size_t header = std::string("P6 \n15 1 \n255\n").size();
  ASSERT_EQ(bytes.size(), header + 3u * n);
  for (int i = 0; i < n; ++i)
    EXPECT_EQ(static_cast<unsigned char>(bytes[header + 3 * i + 1]), cases[i].byte)
        << "value " << cases[i].value;
}

// The 5 x 3 x 4 picture holds the values 0 to 59, which all fit a byte and so survive the trip
// exactly. Planes are stored one after another, so the first 45 elements of both tensors line up
// although the source has a fourth plane.
TEST(PpmWrite, roundTripKeepsSizesAndBytesAndDropsExtraPlanes) {
  const std::string dir = scratchDir();
  CTensor<float> picture(5, 3, 4);
  for (int i = 0; i < picture.size(); ++i) picture.data()[i] = static_cast<float>(i % 256);
  ASSERT_TRUE(picture.writeToPPM((dir + "r.ppm").c_str()));
  CTensor<float> back;
  back.readFromPPM((dir + "r.ppm").c_str());
  ASSERT_EQ(back.xSize(), 5);
  ASSERT_EQ(back.ySize(), 3);
  ASSERT_EQ(back.zSize(), 3);
  for (int i = 0; i < back.size(); ++i) EXPECT_EQ(back.data()[i], picture.data()[i]) << "i=" << i;
}

TEST(PpmRead, acceptedHeaderLayouts) {
  // clang-format off
  struct Case { const char* name; std::string header; };
  // Each header describes the same 2 x 1 picture, so one check serves them all. The case with
  // 65536 leading bytes sits exactly on the search limit; one byte more is refused in the
  // malformed table. A maximum of 100 does not rescale anything: the byte 250 still reads as
  // 250.0f.
  const Case cases[] = {
      {"writerHeader",           "P6 \n2 1 \n255\n"},
      {"bytesBeforeTheMagic",    "stray line\nP6\n2 1\n255\n"},
      {"textAfterTheMagic",      "P6 written by hand\n2 1\n255\n"},
      {"commentsThenEmptyLine",  "P6\n# one\n# two\n\n2 1\n255\n"},
      {"separatorsInBetween",    "P6\n2 \t\r\n\v\f 1\n255\n"},
      {"sizesOnTwoLines",        "P6\n2\n1\n255\n"},
      {"64KiBBeforeTheMagic",    std::string(65536, '\0') + "P6\n2 1\n255\n"},
      {"textAfterTheHeight",     "P6\n2 1 # size\n255\n"},
      {"crlfLines",              "P6\r\n2 1\r\n255\r\n"},
      {"maxValueBelow255",       "P6\n2 1\n  100 # ignored\n"}};
  // clang-format on
  const std::string dir = scratchDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + c.name + ".ppm";
    // The extra text shows that the reader takes exactly width * height * 3 = 6 bytes and does not
    // mind what follows.
    writeBytes(path, c.header + kTwoPixels + "trailing bytes are not read");
    CTensor<float> t = sentinel();
    t.readFromPPM(path.c_str());
    expectTwoPixels(t);
  }
}

TEST(PpmRead, malformedFilesPrintOneLineThrowAndLeaveTheTensor) {
  // clang-format off
  struct Case { const char* name; std::string bytes; const char* reason; };
  // The order of the reader's checks shows in the reasons. Comment lines count only directly after
  // the magic line: once an empty line has come, "# late" is taken for the width. 30000 x 30000 x
  // 3 is 2.7e9 samples, above the int limit of 2147483647, so the size is refused; 20000 x 20000 x
  // 3 is 1.2e9, which fits, so that file fails only when its pixels run out.
  const Case cases[] = {
      {"empty",            "",                          "no magic number P6"},
      {"noP",              "hello\n",                   "no magic number P6"},
      {"endsAfterP",       "P",                         "file ends right after 'P'"},
      {"magicLineOpen",    "P6",                        "file ends on the magic number line"},
      {"commentOpen",      "P6\n# comment",             "file ends inside a comment line"},
      {"noSizeLine",       "P6\n\n",                    "file ends before the width"},
      {"widthNotNumber",   "P6\nwide 1\n255\n",         "width is not a number"},
      {"commentAfterEmpty","P6\n\n# late\n2 1\n255\n",  "width is not a number"},
      {"noHeight",         "P6\n2 ",                    "file ends before the height"},
      {"heightInAComment", "P6\n2\n# 7 comment\n1\n255\n" + kTwoPixels,
                           "height is not a number"},
      {"letterBeforeHeight", "P6\n2 x 1\n255\n" + kTwoPixels, "height is not a number"},
      {"letterAfterWidth", "P6\n2x1\n255\n" + kTwoPixels, "height is not a number"},
      {"over64KiBBeforeP", std::string(65537, '\0') + "P6\n2 1\n255\n" + kTwoPixels,
                           "no magic number P6 in the first 65536 bytes"},
      {"endsAfterHeight",  "P6\n2 1",                   "file ends after the height"},
      {"sizeLineOpen",     "P6\n2 1 ",                  "file ends on the size line"},
      {"noMaxValue",       "P6\n2 1\n",                 "file ends before the maximum value"},
      {"maxNotNumber",     "P6\n2 1\nmax\n",            "maximum value is not a number"},
      {"sizeOnOneLine",    "P6 2 1 255\n" + kTwoPixels, "width is not a number"},
      {"sixteenBit",       "P6\n2 1\n65535\n",
                           "maximum value 65535 is above 255 (two-byte samples are not supported)"},
      {"maxLineOpen",      "P6\n2 1\n255",              "file ends on the maximum value line"},
      {"zeroWidth",        "P6\n0 4\n255\n",            "zero size 0 x 4"},
      {"zeroHeight",       "P6\n4 0\n255\n",            "zero size 4 x 0"},
      {"widthBeyondInt",   "P6\n99999999999 1\n255\n",  "width is too large"},
      {"heightBeyondInt",  "P6\n1 2147483648\n255\n",   "height is too large"},
      {"countBeyondInt",   "P6\n30000 30000\n255\n",    "size 30000 x 30000 is too large"},
      {"pixelsEndEarly",   "P6\n2 2\n255\n" + std::string(11, 'x'),
                           "pixel data ends early (11 of 12 bytes for 2 x 2)"},
      {"pixelsMissing",    "P6\n20000 20000\n255\n",
                           "pixel data ends early (0 of 1200000000 bytes for 20000 x 20000)"}};
  // clang-format on
  const std::string dir = scratchDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + c.name + ".ppm";
    writeBytes(path, c.bytes);
    CTensor<float> t = sentinel();
    // EXPECT_THROW sits inside the captured call, so the exception is caught there and the printed
    // text can still be compared afterwards.
    const std::string err = captureCerr([&] {
      EXPECT_THROW(t.readFromPPM(path.c_str()), EInvalidFileFormat);
    });
    EXPECT_EQ(err, "Exception EInvalidFileFormat: File is not in PPM format (" + path + ": " +
                       c.reason + ")\n");
    expectSentinel(t);
  }
}

// A 'P' followed by something other than '6' gives the short message without path or reason,
// unlike a file with no 'P' at all.
TEST(PpmRead, wrongMagicGivesTheClassicMessage) {
  const std::string dir = scratchDir();
  for (const char* magic : {"P5", "P3", "PNG"}) {
    SCOPED_TRACE(magic);
    writeBytes(dir + "m.ppm", std::string(magic) + "\n2 1\n255\n" + kTwoPixels);
    CTensor<float> t = sentinel();
    const std::string err = captureCerr([&] {
      EXPECT_THROW(t.readFromPPM((dir + "m.ppm").c_str()), EInvalidFileFormat);
    });
    EXPECT_EQ(err, "Exception EInvalidFileFormat: File is not in PPM format\n");
    expectSentinel(t);
  }
}

// Failing to open is a different error from bad content: the type is EFileAccess and the line has
// no "Exception" prefix.
TEST(PpmRead, missingFileIsReportedAndNotRead) {
  const std::string path = scratchDir() + "absent.ppm";
  CTensor<float> t = sentinel();
  const std::string err = captureCerr([&] {
    EXPECT_THROW(t.readFromPPM(path.c_str()), EFileAccess);
  });
  EXPECT_EQ(err, "File not found: " + path + "\n");
  expectSentinel(t);
}

// An endless stream without a 'P' ends after 64 KiB instead of never.
TEST(PpmRead, endlessInputWithoutMagicIsRefused) {
  if (!fileExists("/dev/zero")) GTEST_SKIP() << "no /dev/zero";
  CTensor<float> t = sentinel();
  const std::string err =
      captureCerr([&] { EXPECT_THROW(t.readFromPPM("/dev/zero"), EInvalidFileFormat); });
  EXPECT_EQ(err,
            "Exception EInvalidFileFormat: File is not in PPM format (/dev/zero: no magic number "
            "P6 in the first 65536 bytes)\n");
  expectSentinel(t);
}

TEST(PpmRead, folderIsReportedAsOne) {
  const std::string dir = scratchDir();
  CTensor<float> t = sentinel();
  const std::string err =
      captureCerr([&] { EXPECT_THROW(t.readFromPPM(dir.c_str()), EFileAccess); });
  EXPECT_EQ(err, "File is a folder: " + dir + "\n");
  expectSentinel(t);
}

// A pipe whose header promises 26000 x 26000 pixels (2 GB) but holds three
// bytes: refused without reserving room for what never arrives. The peak
// resident size of this process must not grow by anything near 2 GB.
TEST(PpmRead, shortPipeWithAHugeHeaderCostsNoMemory) {
  const std::string dir = scratchDir();
  rusage before{}, after{};
  // ru_maxrss is a high-water mark that does not fall when memory is freed, so even a buffer
  // filled and released during the read would show in the difference.
  getrusage(RUSAGE_SELF, &before);
  CTensor<float> t = sentinel();
  std::string err;
  // 26000 x 26000 x 3 is 2028000000, just below the int limit. The header therefore passes the
  // size check and the read gets as far as the pixel data, which is the step under test.
  withPipe(dir + "huge", "P6\n26000 26000\n255\nabc", [&] {
    err = captureCerr(
        [&] { EXPECT_THROW(t.readFromPPM((dir + "huge").c_str()), EInvalidFileFormat); });
  });
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(err, "Exception EInvalidFileFormat: File is not in PPM format (" + dir +
                     "huge: pixel data ends early (3 of 2028000000 bytes for 26000 x 26000))\n");
  expectSentinel(t);
  // Linux counts ru_maxrss in kilobytes, so the bound is 256 MB: wide enough for ordinary noise,
  // far below 2 GB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "kilobytes";
}

// A pipe has no size to ask for beforehand and cannot be rewound, so the reader must work in one
// forward pass and find a shortage only by reaching the end.
TEST(PpmRead, pipesAreReadAndShortPipesRejected) {
  const std::string dir = scratchDir();
  CTensor<float> t = sentinel();
  withPipe(dir + "whole", "P6\n2 1\n255\n" + kTwoPixels,
           [&] { t.readFromPPM((dir + "whole").c_str()); });
  expectTwoPixels(t);

  CTensor<float> u = sentinel();
  std::string err;
  withPipe(dir + "short", "P6\n2 1\n255\n" + kTwoPixels.substr(0, 4), [&] {
    err = captureCerr([&] {
      EXPECT_THROW(u.readFromPPM((dir + "short").c_str()), EInvalidFileFormat);
    });
  });
  EXPECT_EQ(err, "Exception EInvalidFileFormat: File is not in PPM format (" + dir +
                     "short: pixel data ends early (4 of 6 bytes for 2 x 1))\n");
  expectSentinel(u);
}

TEST(PpmWrite, fewerThanThreePlanesIsRejectedBeforeTheFileIsCreated) {
  const std::string path = scratchDir() + "flow.ppm";
  const CTensor<float> flow(2, 2, 2, 0.0f);
  // Starts as true so that the false checked below can only come from the call.
  bool written = true;
  const std::string err = captureCerr([&] { written = flow.writeToPPM(path.c_str()); });
  EXPECT_FALSE(written);
  EXPECT_EQ(err, "Could not write " + path + ": a picture needs three planes, this one has 2\n");
  // The plane count has to be checked before the file is opened; otherwise an empty file would
  // stay behind or an existing one would be cut.
  EXPECT_FALSE(fileExists(path));
}

// The writer does not create missing folders; the system's own error text ends the message.
TEST(PpmWrite, uncreatableFileIsReported) {
  const std::string path = scratchDir() + "no/such/dir/out.ppm";
  const CTensor<float> picture(2, 2, 3, 0.0f);
  bool written = true;
  const std::string err = captureCerr([&] { written = picture.writeToPPM(path.c_str()); });
  EXPECT_FALSE(written);
  EXPECT_EQ(err, "Could not write " + path + ": No such file or directory\n");
}

TEST(PpmWrite, failedWriteRemovesThePartialFile) {
  const std::string path = scratchDir() + "big.ppm";
  const CTensor<float> picture(100, 100, 3, 7.0f);  // 30017 bytes
  bool written = true;
  std::string err;
  {
    // The header and the first samples fit below 4096 bytes, so the file is created and fails
    // partway. The inner block ends the limit object's life before the results are checked.
    CFileSizeLimit limit(4096);
    err = captureCerr([&] { written = picture.writeToPPM(path.c_str()); });
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(err, "Could not write " + path + ": File too large\n");
  EXPECT_FALSE(fileExists(path));
}

// Opening /dev/full succeeds and writing to it fails, so the error appears only once data is
// written out.
TEST(PpmWrite, fullDeviceIsReportedAndLeftInPlace) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const CTensor<float> picture(100, 100, 3, 7.0f);
  bool written = true;
  const std::string err = captureCerr([&] { written = picture.writeToPPM("/dev/full"); });
  EXPECT_FALSE(written);
  EXPECT_EQ(err, "Could not write /dev/full: No space left on device\n");
  // Removal after a failed write must spare what is not a regular file: a run with enough rights
  // would otherwise delete the device node.
  EXPECT_TRUE(fileExists("/dev/full"));
}
