// The video reader against the ffmpeg program's own decode of small videos
// it made: every frame once in presentation order (B-frames), colours within
// 2 levels and 0.5 on average, rotation, ranges and resizing, and the
// failures. Skipped, with the reason, without FFmpeg's libraries or program.
#include "vort/Video.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>

#include "programRun.h"
#include "videoFixtures.h"

namespace {

using Frames = std::vector<std::pair<long long, std::vector<std::uint8_t>>>;

// Each test makes the videos it needs, once per process (ctest runs every
// test in a process of its own).
class VideoFiles : public ::testing::Test {
 protected:
  // The directory is made once for the suite, and only when the tests can run. Otherwise gDir
  // stays null, and the skip in SetUp keeps test bodies from reaching path(), which dereferences
  // it.
  static void SetUpTestSuite() {
    if (videoSkipReason().empty()) gDir.reset(new ScratchDir);
  }
  // gMade goes together with gDir: an entry of true says that a file lies in that directory, so a
  // stale one would make have() skip making the file in a new directory.
  static void TearDownTestSuite() {
    gDir.reset();
    gMade.clear();
  }

  // A skip here, before the body, means that no test body needs its own check for ffmpeg.
  void SetUp() override {
    const std::string reason = videoSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
  }

  static std::string path(const std::string& name) { return *gDir / name; }

  // Makes the named video of the table below; false when ffmpeg could not.
  static bool have(const std::string& name) {
    // A failure is remembered too, so a recipe that ffmpeg could not make is not tried again in
    // this process.
    const auto made = gMade.find(name);
    if (made != gMade.end()) return made->second;
    // Recipes append their own options to this prefix. Where one is repeated ffmpeg takes the
    // last, so bframes.mp4 is encoded with the medium preset and not ultrafast.
    const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p";
    struct Recipe {
      const char* name;
      int width, height, frames;
      std::string codec;
    };
    // The extension of the name picks the container. For the odd size makeVideo asks the source
    // for 66 x 50 (65 + 65 % 2, 49 + 49 % 2) and scales it to 65 x 49.
    const Recipe recipes[] = {
        {"bframes.mp4", 64, 48, 30, x264 + " -preset medium -bf 3 -g 12"},
        {"mpeg4.avi", 64, 48, 20, "-c:v mpeg4 -bf 2 -g 8 -q:v 3"},
        {"mjpeg.mkv", 64, 48, 10, "-c:v mjpeg -pix_fmt yuvj422p -q:v 2"},
        {"vp9even.webm", 64, 48, 12, "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 5"},
        {"vp9odd.webm", 65, 49, 12, "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 5"},
        {"bt709full.mkv", 64, 48, 6,
         x264 + " -color_range pc -colorspace bt709 -color_primaries bt709 -color_trc bt709"},
        {"rotated90.mp4", 64, 48, 4, x264},
        {"rotated180.mp4", 64, 48, 4, x264},
        {"rotated270.mp4", 64, 48, 4, x264},
        {"single.mp4", 64, 48, 1, x264},
        {"h264.flv", 64, 48, 10, x264 + " -bf 2"},
        {"mpeg2.vob", 64, 48, 10, "-c:v mpeg2video -bf 2 -g 6"},
        {"mpeg2.m2v", 64, 48, 10, "-c:v mpeg2video -bf 2 -g 6"},
    };
    // A name that is not in the table leaves this false, so a misspelt name is reported like a
    // failed encode.
    bool ok = false;
    for (const Recipe& r : recipes)
      if (name == r.name) ok = makeVideo(path(r.name), r.width, r.height, r.frames, r.codec);
    // The matrix is patched into the finished file, so this must follow the encode. For
    // "rotated90.mp4" substr(7) is "90.mp4", and stoi stops at the dot and gives 90.
    if (ok && name.rfind("rotated", 0) == 0) ok = rotateMp4(path(name), std::stoi(name.substr(7)));
    gMade[name] = ok;
    return ok;
  }

  // Null before the suite is set up, after it is torn down, and throughout when the tests are
  // skipped.
  static std::unique_ptr<ScratchDir> gDir;
  // Video name to whether it was made; have() fills it.
  static std::map<std::string, bool> gMade;
};
std::unique_ptr<ScratchDir> VideoFiles::gDir;
std::map<std::string, bool> VideoFiles::gMade;

// Largest and mean absolute difference of two frames' samples.
void expectClose(const std::vector<std::uint8_t>& ours,
                 const std::vector<std::uint8_t>& theirs,
                 const std::string& what) {
  // Guards the indexing of `theirs` below. A failed ASSERT leaves only this function, so the
  // calling test goes on to its next frame.
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  int largest = 0;
  double sum = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const int d = std::abs(int(ours[i]) - int(theirs[i]));
    largest = std::max(largest, d);
    sum += d;
  }
  // Both limits are needed: the first catches a single wrong sample, the second a small shift over
  // the whole frame. For 64 x 48 there are 9216 samples, so the differences may add up to 4608.
  // Two empty frames fail the second check, since 0.0 / 0 is not a number.
  EXPECT_LE(largest, 2) << what;
  EXPECT_LE(sum / double(ours.size()), 0.5) << what;
}

// The expected frame counts are written out instead of taken from ffmpeg's decode, so a frame that
// both decoders drop, such as one held back for reordering at the end, is still noticed.
TEST_F(VideoFiles, framesAgreeWithFfmpegInOrderForEachCodec) {
  struct Case {
    const char* name;
    int width, height, frames;
  };
  const Case cases[] = {{"bframes.mp4", 64, 48, 30}, {"mpeg4.avi", 64, 48, 20},
                        {"mjpeg.mkv", 64, 48, 10},   {"vp9even.webm", 64, 48, 12},
                        {"vp9odd.webm", 65, 49, 12}, {"bt709full.mkv", 64, 48, 6},
                        {"single.mp4", 64, 48, 1},   {"h264.flv", 64, 48, 10},
                        {"mpeg2.vob", 64, 48, 10},   {"mpeg2.m2v", 64, 48, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes on to the next case, so an ffmpeg built without one encoder still has the other codecs
    // tested.
    if (!have(c.name)) {
      ADD_FAILURE() << "ffmpeg could not make " << c.name;
      continue;
    }
    const Frames ours = readAll(path(c.name));
    // Raw rgb24 has no headers, so the size given here is what splits the stream into frames: 65 x
    // 49 takes 65 * 49 * 3 = 9555 bytes. A wrong size would shift every later frame.
    const auto theirs = ffmpegFrames(path(c.name), c.width, c.height);
    // Both counts are checked before the loop, which indexes `theirs` by the position in `ours`.
    ASSERT_EQ(ours.size(), std::size_t(c.frames));
    ASSERT_EQ(theirs.size(), std::size_t(c.frames));
    for (std::size_t i = 0; i < ours.size(); ++i) {
      // Frame numbers start at 1, vector positions at 0.
      EXPECT_EQ(ours[i].first, static_cast<long long>(i) + 1);
      // testsrc2 moves every frame: a frame out of order differs by far more.
      expectClose(ours[i].second, theirs[i], "frame " + std::to_string(i + 1));
    }
  }
}

TEST_F(VideoFiles, displayRotationTurnsFramesUpright) {
  for (int degrees : {90, 180, 270}) {
    const std::string name = "rotated" + std::to_string(degrees) + ".mp4";
    SCOPED_TRACE(name);
    ASSERT_TRUE(have(name));
    // A quarter turn swaps the sides, so the coded 64 x 48 is shown as 48 x 64; a half turn keeps
    // them.
    const int width = degrees == 180 ? 64 : 48, height = degrees == 180 ? 48 : 64;
    const NVideo::VideoInfo info = NVideo::videoInfo(path(name), NVideo::VideoRange());
    EXPECT_EQ(info.rotation, degrees);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    const Frames ours = readAll(path(name));
    // ffmpeg applies the display matrix by itself when it decodes, so its raw frames already have
    // the turned size.
    const auto theirs = ffmpegFrames(path(name), width, height);
    ASSERT_EQ(ours.size(), 4u);
    ASSERT_EQ(theirs.size(), 4u);
    for (std::size_t i = 0; i < ours.size(); ++i)
      expectClose(ours[i].second, theirs[i], "frame " + std::to_string(i + 1));
  }
}

// Every display matrix that turns by a multiple of 90 degrees and mirrors, as
// the ffmpeg program shows it: a left-right or upside-down flip, the
// transpose and the anti-transpose (the turns alone are above).
TEST_F(VideoFiles, mirroringDisplayMatricesShowFramesAsFfmpegDoes) {
  ASSERT_TRUE(makeVideo(path("plain.mp4"), 64, 48, 4, "-c:v libx264 -pix_fmt yuv420p"));
  // Each case patches its own copy of these bytes, so all four share the same coded frames and
  // differ only in the matrix.
  const std::string plain = readFile(path("plain.mp4"));
  struct Case {
    const char* name;
    int a, b, c, d;  // the matrix
    // What videoInfo should report: the size as shown, and the clockwise turn that comes before a
    // left-right mirror.
    int rotation, width, height;
  };
  // The expected turns follow from the matrix. For upsideDown (x, y) goes to (x, -y): a half turn
  // gives (-x, -y), and mirroring left-right then gives (x, -y), hence 180. For transpose a turn
  // by 90 gives (-y, x), and the mirror gives (y, x).
  const Case cases[] = {{"leftRight.mp4", -1, 0, 0, 1, 0, 64, 48},
                        {"upsideDown.mp4", 1, 0, 0, -1, 180, 64, 48},
                        {"transpose.mp4", 0, 1, 1, 0, 90, 48, 64},
                        {"antiTranspose.mp4", 0, -1, -1, 0, 270, 48, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path(c.name), plain);
    ASSERT_TRUE(setDisplayMatrix(path(c.name), c.a, c.b, c.c, c.d));
    const NVideo::VideoInfo info = NVideo::videoInfo(path(c.name), NVideo::VideoRange());
    EXPECT_EQ(info.rotation, c.rotation);
    EXPECT_TRUE(info.mirrored);
    EXPECT_EQ(info.width, c.width);
    EXPECT_EQ(info.height, c.height);
    const Frames ours = readAll(path(c.name));
    const auto theirs = ffmpegFrames(path(c.name), c.width, c.height);
    ASSERT_EQ(ours.size(), 4u);
    ASSERT_EQ(theirs.size(), 4u);
    for (std::size_t i = 0; i < ours.size(); ++i)
      expectClose(ours[i].second, theirs[i], "frame " + std::to_string(i + 1));
  }
}

// A path is the local regular file it names: files that name other files
// or addresses (which would disclose or wait on them), formats that are not
// video containers, and anything but a regular file are refused, without
// reading further or blocking.
TEST_F(VideoFiles, onlyRegularFilesOfSelfContainedContainersAreRead) {
  // The file that the playlist, script and manifest below point to is a real video. A reader that
  // followed the name could therefore succeed, which the test would report as a missing exception.
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v mpeg2video '" +
                     path("other.ts") + "'"));
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=duration=0.2 '" + path("sound.wav") + "'"));
  const std::string other = path("other.ts");
  // These text files all end in .mp4, so they must be recognised by their content and not by their
  // extension.
  writeFile(path("playlist.mp4"),
            "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + other + "\n#EXT-X-ENDLIST\n");
  writeFile(path("script.mp4"), "ffconcat version 1.0\nfile '" + other + "'\n");
  writeFile(path("session.mp4"),
            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=clip\nc=IN IP4 127.0.0.1\nt=0 0\n"
            "m=video 5004 RTP/AVP 96\na=rtpmap:96 H264/90000\n");
  writeFile(path("manifest.mp4"),
            "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
            "profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" type=\"static\">\n"
            "<Period><AdaptationSet><Representation id=\"1\" bandwidth=\"1\">"
            "<BaseURL>" +
                other + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n");
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifo(path("pipe.mp4").c_str(), 0600), 0);
  fs::create_directory(path("folder.mp4"));
  // The shared end of four reasons, with the closing bracket of "not a video (". The first becomes
  // "not a video (an HLS playlist, which names other files; only the file itself is read)".
  const std::string names = "which names other files; only the file itself is read)";
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {path("playlist.mp4"), "not a video (an HLS playlist, " + names},
      {path("script.mp4"), "not a video (a concat script, " + names},
      {path("session.mp4"), "not a video (a stream description (SDP), " + names},
      {path("manifest.mp4"), "not a video (a DASH manifest, " + names},
      {path("sound.wav"), "not a video (format 'wav' is not a video container)"},
      {path("pipe.mp4"), "is a FIFO (named pipe), not a regular file"},
      {"/dev/null", "is a device, not a regular file"},
      {path("folder.mp4"), "is a folder, not a video"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both ways in, the reader's constructor and then videoInfo, must refuse the file with the
    // same path and reason.
    for (int info = 0; info < 2; ++info) {
      try {
        if (info == 1)
          NVideo::videoInfo(c.path, NVideo::VideoRange());
        else
          NVideo::CVideoReader reader(c.path, NVideo::VideoRange());
        ADD_FAILURE() << "no exception";
      } catch (const NImage::EImageFile& e) {
        EXPECT_EQ(e.path(), c.path);
        EXPECT_EQ(e.reason(), c.reason);
      }
    }
  }
  // The file they name is a video.
  EXPECT_EQ(readAll(other).size(), 5u);
}

// A range read equals the same frames of a whole read, byte for byte, whether
// the reader seeks (MP4, Matroska, WebM) or decodes from the start (AVI, FLV).
TEST_F(VideoFiles, rangesSelectTheSameFramesAsAWholeRead) {
  // A count of 0 means no limit.
  struct Range {
    long long start, count, step;
  };
  // Some ranges run off the end on purpose. Of 30 frames, {25, 0, 7} selects only 25, since 32 is
  // past the end, and {31, 0, 1} selects none. The shorter videos leave more of them empty, which
  // must give no frames and no exception.
  const Range ranges[] = {{1, 0, 1},  {2, 0, 1},  {13, 5, 1}, {14, 0, 3}, {25, 0, 7},
                          {11, 3, 2}, {20, 1, 1}, {30, 0, 1}, {31, 0, 1}, {7, 2, 100}};
  for (const char* name : {"bframes.mp4", "mpeg4.avi", "vp9odd.webm", "mjpeg.mkv", "h264.flv"}) {
    ASSERT_TRUE(have(name)) << name;
    // The reference for all ranges: frame n is at position n - 1.
    const Frames all = readAll(path(name));
    for (const Range& r : ranges) {
      SCOPED_TRACE(std::string(name) + " start " + std::to_string(r.start) + " count " +
                   std::to_string(r.count) + " step " + std::to_string(r.step));
      NVideo::VideoRange range;
      range.start = r.start;
      range.count = r.count;
      range.step = r.step;
      const Frames some = readAll(path(name), range);
      std::vector<long long> expected;
      // Works out the selection independently of the reader. {11, 3, 2} gives 11, 13, 15 of 30
      // frames, but only 11 of 12 frames.
      for (long long n = r.start; n <= static_cast<long long>(all.size()); n += r.step)
        if (r.count == 0 || static_cast<long long>(expected.size()) < r.count)
          expected.push_back(n);
      ASSERT_EQ(some.size(), expected.size());
      for (std::size_t i = 0; i < some.size(); ++i) {
        EXPECT_EQ(some[i].first, expected[i]);
        EXPECT_TRUE(some[i].second == all[static_cast<std::size_t>(expected[i] - 1)].second)
            << "frame " << expected[i] << " differs";
      }
    }
  }
}

TEST_F(VideoFiles, resizeUsesTheAreaFilterInTheColourPass) {
  ASSERT_TRUE(have("bframes.mp4"));
  // What is asked for, then the size expected. A 0 means that the side is not set: a case gives
  // either width and height or the short side.
  struct Size {
    int width, height, shortSide, outWidth, outHeight;
  };
  // 64 x 48 to a short side of 30: 64 * 30 / 48 = 40; of 25: 33.33 -> 33; of 7: 9.33 -> 9.
  const Size sizes[] = {{32, 24, 0, 32, 24},
                        {20, 30, 0, 20, 30},
                        {0, 0, 30, 40, 30},
                        {0, 0, 25, 33, 25},
                        {0, 0, 7, 9, 7}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.outWidth) + " x " + std::to_string(s.outHeight));
    NVideo::VideoRange range;
    range.width = s.width;
    range.height = s.height;
    range.shortSide = s.shortSide;
    // Matches the -frames:v 3 given to ffmpeg below, so both sides yield the same three frames.
    range.count = 3;
    // The range goes to videoInfo as well, so the announced size must be the resized one, not that
    // of the file.
    const NVideo::VideoInfo info = NVideo::videoInfo(path("bframes.mp4"), range);
    EXPECT_EQ(info.width, s.outWidth);
    EXPECT_EQ(info.height, s.outHeight);
    const Frames ours = readAll(path("bframes.mp4"), range);
    const auto theirs = ffmpegFrames(path("bframes.mp4"), s.outWidth, s.outHeight,
                                     "-vf scale=" + std::to_string(s.outWidth) + ":" +
                                         std::to_string(s.outHeight) + ":flags=area -frames:v 3");
    ASSERT_EQ(ours.size(), 3u);
    ASSERT_EQ(theirs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) expectClose(ours[i].second, theirs[i], "frame");
  }
}

// The reference is the number of frames a full read hands out, so the count must be exact and not
// an estimate from duration and rate.
TEST_F(VideoFiles, infoCountsFramesWithoutDecoding) {
  for (const char* name : {"bframes.mp4", "mpeg4.avi", "vp9odd.webm"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(have(name));
    EXPECT_EQ(NVideo::videoInfo(path(name), NVideo::VideoRange()).frames,
              static_cast<long long>(readAll(path(name)).size()));
  }
}

TEST_F(VideoFiles, failuresNameTheFileAndTheReason) {
  ASSERT_TRUE(have("bframes.mp4"));
  writeFile(path("notes.mp4"), "These are not the frames you are looking for.\n");
  // Matroska can hold video, so unlike the WAV file of the earlier test this one gets past the
  // format check and fails for its missing stream.
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=duration=0.2 '" + path("sound.mka") + "'"));
  const std::string whole = readFile(path("bframes.mp4"));
  // ffmpeg writes an MP4's index at the end unless told otherwise, so the first 200 bytes start
  // like an MP4 but have no index.
  writeFile(path("head.mp4"), whole.substr(0, 200));
  struct Case {
    std::string name, reason;
    NVideo::VideoRange range;
  };
  NVideo::VideoRange huge;
  huge.width = 65535;
  huge.height = 65535;
  NVideo::VideoRange backwards;
  backwards.step = 0;
  // One pixel too few: a frame of 64 x 48 has 3072.
  NVideo::VideoRange capped;
  capped.maxPixels = 3071;
  // One more than the largest start allowed, 2^62 = 4611686018427387904.
  NVideo::VideoRange far;
  far.start = (1LL << 62) + 1;
  const Case cases[] = {
      {"missing.mp4", "No such file or directory", {}},
      {"notes.mp4", "not a video (Invalid data found when processing input)", {}},
      {"sound.mka", "no video stream", {}},
      {"head.mp4", "not a video (Invalid data found when processing input)", {}},
      {"bframes.mp4", "frames of 65535 x 65535 pixels are above the limit of 143165576 pixels",
       huge},
      {"bframes.mp4", "the step must be 1 or more", backwards},
      {"bframes.mp4", "frame of 64 x 48 pixels is above the limit of 3071 pixels", capped},
      {"bframes.mp4", "the first frame number must be at most 4611686018427387904", far},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // next() is never called, so each of these failures must come from the constructor.
      NVideo::CVideoReader reader(path(c.name), c.range);
      ADD_FAILURE() << "no exception";
    } catch (const NImage::EImageFile& e) {
      EXPECT_EQ(e.path(), path(c.name));
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

// An MP4 with its index first, cut short: the frames before the cut come out,
// then the failure names the first frame it lost.
TEST_F(VideoFiles, damagePartWayKeepsTheFramesBeforeIt) {
  // With +faststart the index comes before the frame data, so the cut below loses only frames.
  // Without it the file would lose its index and could not be opened at all.
  ASSERT_TRUE(makeVideo(path("cut.mp4"), 64, 48, 30,
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart"));
  const std::string bytes = readFile(path("cut.mp4"));
  writeFile(path("cut.mp4"), bytes.substr(0, bytes.size() * 2 / 3));
  long long number = 0, last = 0;
  std::vector<std::uint8_t> rgb;
  // Made outside the try block: the shortened file must still open, and an exception here fails
  // the test.
  NVideo::CVideoReader reader(path("cut.mp4"), NVideo::VideoRange());
  try {
    while (reader.next(number, rgb)) last = number;
    ADD_FAILURE() << "no exception after frame " << last;
  } catch (const NImage::EImageFile& e) {
    // Some frames must come out before the failure, but not all 30. `last` changes only when
    // next() succeeds, so last + 1 is the first frame lost.
    EXPECT_GT(last, 2);
    EXPECT_LT(last, 30);
    // Finding the text at position 0 makes this a prefix check. After frame 19 the reason must
    // start with "damaged data at frame 20 ("; the detail after the bracket is left open.
    EXPECT_EQ(e.reason().rfind("damaged data at frame " + std::to_string(last + 1) + " (", 0), 0u)
        << e.reason();
  }
}

TEST_F(VideoFiles, bytesInMemoryReadAsTheFile) {
  ASSERT_TRUE(have("vp9odd.webm"));
  // Declared before the reader, so it is destroyed after it and the pointer stays valid for the
  // reader's whole life.
  const std::string bytes = readFile(path("vp9odd.webm"));
  NVideo::CVideoReader reader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                              "memory", NVideo::VideoRange());
  const Frames all = readAll(path("vp9odd.webm"));
  long long number = 0;
  std::vector<std::uint8_t> rgb;
  std::size_t i = 0;
  while (reader.next(number, rgb)) {
    // Stops before all[i] would be read past its end if the reader hands out too many frames; the
    // check after the loop catches too few.
    ASSERT_LT(i, all.size());
    EXPECT_EQ(number, all[i].first);
    EXPECT_TRUE(rgb == all[i].second);
    ++i;
  }
  EXPECT_EQ(i, all.size());
}

// A reader dropped before its end stops its decoding thread (no hang, no leak
// under the sanitizers).
TEST_F(VideoFiles, readerLeftEarlyStopsDecoding) {
  ASSERT_TRUE(have("bframes.mp4"));
  // Drops a reader after none, one and two of the 30 frames. It is declared inside the loop, so
  // its destructor runs at the end of each round.
  for (int taken = 0; taken < 3; ++taken) {
    NVideo::CVideoReader reader(path("bframes.mp4"), NVideo::VideoRange());
    long long number = 0;
    // Takes frames through the float tensor form of next(), where the other tests use bytes.
    CTensor<float> frame;
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(reader.next(number, frame));
    if (taken > 0) {
      // Numbers start at 1, so the last one equals the count of frames taken.
      EXPECT_EQ(number, taken);
      EXPECT_EQ(frame.xSize(), 64);
      EXPECT_EQ(frame.zSize(), 3);
    }
  }
}

// The fuzz target's seeds and every input it once failed on, read from
// memory as the target reads them: frames of the announced size, or a
// refusal naming the reason.
TEST_F(VideoFiles, fuzzCorpusLoadsOrIsRejected) {
  const fs::path corpus = fs::path(VORT_SOURCE_DIR) / "fuzz/corpus/video";
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    ++files;
    const std::string bytes = readFile(entry.path().string());
    NVideo::VideoRange range;
    // Keep each input cheap whatever size or length it claims: at most 65536 pixels a frame, such
    // as 256 x 256, and 40 frames.
    range.maxPixels = 1 << 16;
    range.count = 40;
    try {
      NVideo::CVideoReader reader(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size(), "video", range);
      long long number = 0;
      std::vector<std::uint8_t> rgb;
      // Frames handed out before a later failure are checked too. An exception of another type is
      // not caught below and fails the test.
      while (reader.next(number, rgb))
        EXPECT_EQ(rgb.size(), std::size_t(reader.info().width) * reader.info().height * 3);
    } catch (const NImage::EImageFile& e) {
      EXPECT_FALSE(e.reason().empty());
    }
  }
  // Without this an empty corpus folder would pass, as the loop would check nothing.
  EXPECT_GE(files, 5u);
}

}  // namespace
