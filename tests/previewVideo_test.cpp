// Preview videos: the writer (RGB frames in, a file out, parts joined into
// one) and `vort flow --preview` as a user runs it: one stream of as many
// frames as pairs at the source's rate, panels that show the frame, its flow
// picture and mask within the encoder's loss, a colour scale chosen from the
// flows that makes small motions visible, and no file at all from a run
// that fails. Skipped, with the reason, without FFmpeg.
#include "../src/command/previewVideo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "programRun.h"
#include "textureFrame.h"
#include "videoFixtures.h"
#include "vort/Image.h"

namespace {

ProgramRun runVort(const std::string& dir, const std::string& arguments) {
  return runProgramFile(VORT_COMMAND, dir, arguments);
}

// ffprobe's view of a file's streams: "codec,type,width,height,rate,frames"
// lines, frames counted by decoding.
std::string probe(const std::string& path) {
  const std::string command =
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,avg_frame_rate,nb_read_frames -of csv=p=0 '" +
      path + "'";
  std::string text;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  return text;
}

// Mean absolute difference of a w x h region of two RGB pictures (rows of
// their own widths), pixels where `skip` holds left out.
template <typename Skip>
double meanDifference(const std::uint8_t* a,
                      int aWidth,
                      int ax,
                      const std::uint8_t* b,
                      int bWidth,
                      int bx,
                      int w,
                      int h,
                      Skip skip) {
  double sum = 0.0;
  long count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (skip(x, y)) continue;
      for (int c = 0; c < 3; ++c)
        sum += std::abs(int(a[(std::size_t(y) * aWidth + ax + x) * 3 + c]) -
                        int(b[(std::size_t(y) * bWidth + bx + x) * 3 + c]));
      count += 3;
    }
  return count > 0 ? sum / double(count) : 0.0;
}

// An 8-bit RGB picture read by the library, row by row.
std::vector<std::uint8_t> rgbOf(const std::string& path) {
  CTensor<float> t;
  NImage::readImage(path, t);
  const std::size_t n = std::size_t(t.xSize()) * t.ySize();
  std::vector<std::uint8_t> rgb(3 * n);
  for (int c = 0; c < 3; ++c)
    for (std::size_t k = 0; k < n; ++k)
      rgb[3 * k + c] = static_cast<std::uint8_t>(t.data()[(c < t.zSize() ? c : 0) * n + k]);
  return rgb;
}

class PreviewVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = videoSkipReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no ffprobe program (Debian package ffmpeg)";
  }
  ScratchDir dir;
};

// Parts written by the writer, of an odd size, joined: every frame once, in
// order, each close to what went in.
TEST_F(PreviewVideo, writerPartsJoinIntoOneVideo) {
  const int w = 37, h = 21;
  auto frameOf = [&](int k) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
        p[0] = static_cast<std::uint8_t>(6 * x);
        p[1] = static_cast<std::uint8_t>(10 * y);
        p[2] = static_cast<std::uint8_t>(40 * k);
      }
    return rgb;
  };
  for (const char* container : {"mp4", "webm"}) {
    SCOPED_TRACE(container);
    const std::string extension = std::string(".") + container;
    int k = 0;
    for (int part = 0; part < 2; ++part) {
      NVideo::CVideoWriter writer(dir / ("part" + std::to_string(part) + extension), container, w,
                                  h, 30000, 1001);
      for (int n = 0; n < 3 + part; ++n) writer.write(frameOf(k++).data());
      writer.finish();
    }
    const std::string joined = dir / ("joined" + extension);
    NVideo::joinVideos({dir / ("part0" + extension), dir / ("part1" + extension)}, joined,
                       container);
    const bool h264 = std::string(container) == "mp4" && NVideo::writesH264(joined);
    EXPECT_EQ(probe(joined), std::string(h264 ? "h264" : "vp9") + ",video,38,22,30000/1001,7\n");
    const auto frames = readAll(joined);
    ASSERT_EQ(frames.size(), 7u);
    for (int n = 0; n < 7; ++n) {
      SCOPED_TRACE(n);
      std::vector<std::uint8_t> decoded(std::size_t(w) * h * 3);
      for (int y = 0; y < h; ++y)
        std::copy_n(&frames[n].second[std::size_t(y) * 38 * 3], w * 3,
                    &decoded[std::size_t(y) * w * 3]);
      EXPECT_LT(meanDifference(decoded.data(), w, 0, frameOf(n).data(), w, 0, w, h,
                               [](int, int) { return false; }),
                6.0);
    }
  }
}

// One stream, one frame per pair, the panels side by side (even sizes), the
// source's rate or --fps; MP4 with its index first.
TEST_F(PreviewVideo, previewHasAFramePerPairAtTheSourcesRate) {
  ASSERT_TRUE(makeVideo(dir / "clip.mp4", 48, 32, 6, "-c:v libx264 -pix_fmt yuv420p -r 30"));
  for (int i = 0; i < 4; ++i)
    writeFile(dir / ("f" + std::to_string(i) + ".ppm"), texturedPPM(41, 31, 0.5 * i));
  const bool h264 = NVideo::writesH264(dir / "x");
  const std::string mp4Codec = h264 ? "h264" : "vp9";
  struct Case {
    std::string arguments, preview, expected;
  };
  const Case cases[] = {
      {"--video clip.mp4 -o a", "a.mp4", mp4Codec + ",video,96,32,30/1,5\n"},
      {"--video clip.mp4 -o b --count 4 --consistency --fps 12.5", "b.webm",
       "vp9,video,144,32,25/2,3\n"},
      {"--sequence f0.ppm f1.ppm f2.ppm f3.ppm -o c", "c.mp4", mp4Codec + ",video,82,32,25/1,3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run =
        runVort(dir.path(), "flow --quiet " + c.arguments + " --preview " + c.preview);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(probe(dir / c.preview), c.expected);
    const std::string bytes = readFile(dir / c.preview);
    if (c.preview.find(".mp4") != std::string::npos) {
      EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    }
  }
}

// The panels of preview frame k: frame k, the flow picture of pair k (the
// key's corner left out) and its consistency mask, as --pictures and
// --consistency write them, within the encoder's loss.
TEST_F(PreviewVideo, panelsShowTheFramePictureAndMask) {
  const int w = 64, h = 48;
  for (int i = 0; i < 3; ++i)
    writeFile(dir / ("f" + std::to_string(i) + ".ppm"), texturedPPM(w, h, 1.5 * i));
  for (const char* preview : {"p.mp4", "p.webm"}) {
    SCOPED_TRACE(preview);
    const ProgramRun run = runVort(
        dir.path(), std::string("flow --quiet --sequence f0.ppm f1.ppm f2.ppm -o out ") +
                        "--pictures --consistency --colour-scale 0.25 --preview " + preview);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto frames = readAll(dir / preview);
    ASSERT_EQ(frames.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(k);
      const std::string stem = "out/f" + std::to_string(k);
      const std::vector<std::uint8_t>& decoded = frames[k].second;
      const auto none = [](int, int) { return false; };
      // The key: a square of 2 * (48 / 10) + 3 = 11 pixels, 2 from the top and
      // right; under it the legend "0.707 px", 8 glyphs of 4 pixels and one.
      const auto key = [&](int x, int y) {
        return (x >= w - 2 - 11 && y < 2 + 11) || (x >= w - 2 - 33 && y >= 14 && y < 21);
      };
      const std::vector<std::uint8_t> frame = rgbOf(dir / ("f" + std::to_string(k) + ".ppm"));
      const std::vector<std::uint8_t> picture = rgbOf(dir / (stem + ".png"));
      const std::vector<std::uint8_t> mask = rgbOf(dir / (stem + "_consistent.png"));
      double bright = 0.0;
      for (std::uint8_t v : picture) bright += v;
      ASSERT_GT(bright / double(picture.size()), 40.0) << "a picture dark enough to hide faults";
      // The loss is mostly the halved chroma of this colourful texture; the
      // next frame and the backward flow's picture, what a mix-up would
      // show, are farther by more than twice.
      const std::vector<std::uint8_t> next = rgbOf(dir / ("f" + std::to_string(k + 1) + ".ppm"));
      const std::vector<std::uint8_t> backward = rgbOf(dir / (stem + "_bw.png"));
      const double frameLoss =
          meanDifference(decoded.data(), 3 * w, 0, frame.data(), w, 0, w, h, none);
      const double pictureLoss =
          meanDifference(decoded.data(), 3 * w, w, picture.data(), w, 0, w, h, key);
      EXPECT_LT(frameLoss, 15.0);
      EXPECT_LT(2 * frameLoss,
                meanDifference(decoded.data(), 3 * w, 0, next.data(), w, 0, w, h, none));
      EXPECT_LT(pictureLoss, 15.0);
      EXPECT_LT(2 * pictureLoss,
                meanDifference(decoded.data(), 3 * w, w, backward.data(), w, 0, w, h, key));
      EXPECT_LT(meanDifference(decoded.data(), 3 * w, 2 * w, mask.data(), w, 0, w, h, none), 15.0);
      // The key's centre is the colour of no motion, black; its rim is bright.
      const std::uint8_t* centre = &decoded[(std::size_t(2 + 5) * 3 * w + 2 * w - 2 - 6) * 3];
      EXPECT_LT(centre[0] + centre[1] + centre[2], 60);
    }
  }
}

// Two 64 x 40 flows of vectors of length `common` inside a band of 2 pixels
// (40 / 16) at 90 px, with 36 pixels each (1.7 % of the inside) of a far
// faster object and a not-finite vector: the 98th percentile is `common`.
TEST(PreviewScale, fullColourIsAHighPercentileRoundedUpToTwoDigits) {
  struct Case {
    float common;
    double full;
    const char* text;
  };
  const Case cases[] = {{4.13f, 4.2, "4.2 px"},  {4.2f, 4.2, "4.2 px"}, {0.3f, 1.0, "1 px"},
                        {123.4f, 130, "130 px"}, {0.0f, 1.0, "1 px"},   {9.96f, 10, "10 px"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.common);
    std::vector<CTensor<float>> flows(2, CTensor<float>(64, 40, 2, 0.0f));
    for (CTensor<float>& flow : flows)
      for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 64; ++x) {
          const bool inside = x >= 2 && x < 62 && y >= 2 && y < 38;
          flow(x, y, 0) = inside ? c.common : 90.0f;
          if (inside && x < 8 && y < 8) flow(x, y, 1) = 60.0f;
        }
    flows[1](30, 20, 0) = NAN;
    const double full = NCommand::previewFullColour(flows);
    EXPECT_NEAR(full, c.full, 1e-12);
    EXPECT_EQ(NCommand::fullColourText(full), c.text);
  }
  EXPECT_EQ(NCommand::fullColourText(4.0 * 2.8284271247461903), "11.3 px");
}

// Frames moving sqrt(2) px a frame: with the chosen scale most of the flow panel
// is far above black, where the fixed --colour-scale 4 (full colour at
// 11.3 px) leaves it dark; the chosen preview has the same bytes at every
// thread count.
TEST_F(PreviewVideo, chosenScaleShowsSmallMotionsInFullColour) {
  const int w = 96, h = 64;
  const CTensor<float> texture = textureFrame(w + 8, h + 8, 6, 7);
  std::string frames;
  for (int i = 0; i < 6; ++i) {
    CTensor<float> frame(w, h, 3);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) frame(x, y, c) = texture(x + i, y + i, c);
    NImage::writePNG(frame, dir / ("f" + std::to_string(i) + ".png"));
    frames += " f" + std::to_string(i) + ".png";
  }
  auto brightShare = [&](const std::string& preview) {
    long bright = 0, all = 0;
    for (const auto& frame : readAll(dir / preview))
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (x >= w - 40 && y < 30) continue;  // the key and the legend
          const std::uint8_t* rgb = &frame.second[(std::size_t(y) * 2 * w + w + x) * 3];
          bright += std::max({rgb[0], rgb[1], rgb[2]}) >= 128;
          ++all;
        }
    return all > 0 ? double(bright) / double(all) : 0.0;
  };
  const std::pair<const char*, const char*> runs[] = {
      {"--threads 1", "a.mp4"}, {"--threads 2", "b.mp4"}, {"--colour-scale 4", "c.mp4"}};
  for (const auto& [options, preview] : runs) {
    SCOPED_TRACE(options);
    const ProgramRun run = runVort(dir.path(), "flow --quiet --sequence" + frames + " -o out " +
                                                   options + " --preview " + preview);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  EXPECT_GT(brightShare("a.mp4"), 0.8);
  EXPECT_LT(brightShare("c.mp4"), 0.05);
  EXPECT_EQ(readFile(dir / "a.mp4"), readFile(dir / "b.mp4"));
  // The scale from other frames takes their forward flows only, also where
  // the run itself asks for masks and removes the camera.
  const ProgramRun masked = runVort(
      dir.path(), "flow --quiet --sequence" + frames +
                      " -o out2 --consistency --camera remove --preview d.mp4"
                      " --colour-scale-frame f0.png --colour-scale-frame f1.png");
  EXPECT_EQ(masked.status, 0) << masked.err;
}

// A run that fails leaves no preview (nor its temporary file), whatever
// pairs it kept; usage errors say what is wrong in one line.
TEST_F(PreviewVideo, failedRunsLeaveNoPreview) {
  ASSERT_TRUE(makeVideo(dir / "cut.mp4", 64, 48, 30,
                        "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart"));
  const std::string bytes = readFile(dir / "cut.mp4");
  writeFile(dir / "cut.mp4", bytes.substr(0, bytes.size() * 2 / 3));
  const ProgramRun cut = runVort(dir.path(), "flow --video cut.mp4 -o out --preview p.mp4");
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("damaged data"), std::string::npos) << cut.err;
  EXPECT_GE(filesIn(dir / "out").size(), 2u);
  writeFile(dir / "a.ppm", texturedPPM(24, 20));
  writeFile(dir / "b.ppm", texturedPPM(24, 20, 1.0));
  writeFile(dir / "w0.ppm", texturedPPM(8200, 4));
  writeFile(dir / "w1.ppm", texturedPPM(8200, 4, 1.0));
  writeFile(dir / "v0.ppm", texturedPPM(2, 16385));
  writeFile(dir / "v1.ppm", texturedPPM(2, 16385, 1.0));
  struct Case {
    const char* arguments;
    int status;
    const char* line;
  };
  // clang-format off
  const Case cases[] = {
    {"flow --sequence a.ppm b.ppm -o s --preview p.mkv", 2,
     "vort flow: --preview: the name must end in .mp4 or .webm: 'p.mkv'; see 'vort flow --help'\n"},
    {"flow a.ppm b.ppm --preview p.mp4", 2,
     "vort flow: --preview is for --sequence and --video; see 'vort flow --help'\n"},
    {"flow --sequence a.ppm b.ppm -o s --fps 30", 2,
     "vort flow: --fps is for --preview; see 'vort flow --help'\n"},
    {"flow --sequence a.ppm b.ppm -o s --preview p.mp4 --fps 1/0", 2,
     "vort flow: --fps: '1/0' is not a frame rate such as 25 or 30000/1001; "
     "see 'vort flow --help'\n"},
    {"flow --sequence a.ppm b.ppm -o s --preview no/p.mp4", 1,
     "vort: no/p.mp4: No such file or directory\n"},
    {"flow --video cut.mp4 -o v --preview cut.mp4", 1,
     "vort: cut.mp4: is the input cut.mp4; refusing to overwrite it\n"},
    {"flow --sequence a.ppm b.ppm -o s --colour-scale-frame a.ppm --colour-scale-frame b.ppm", 2,
     "vort flow: --colour-scale-start, --colour-scale-count and --colour-scale-frame are for "
     "--preview; see 'vort flow --help'\n"},
    {"flow --sequence a.ppm b.ppm -o s --preview p.mp4 --colour-scale-start 3", 2,
     "vort flow: --colour-scale-start and --colour-scale-count are for --video; "
     "see 'vort flow --help'\n"},
    {"flow --sequence a.ppm b.ppm -o s --preview p.mp4 --colour-scale-frame a.ppm", 2,
     "vort flow: a colour scale needs two or more frames; see 'vort flow --help'\n"},
    // Checked before the first pair: no flow file either.
    {"flow --sequence w0.ppm w1.ppm -o w --preview p.webm", 1,
     "vort: p.webm: a preview of 16400 x 4 pixels (2 panels of 8200) is above the video "
     "encoders' limit of 16384 pixels a side\n"},
    {"flow --sequence v0.ppm v1.ppm -o w --preview p.mp4", 1,
     "vort: p.mp4: a preview of 4 x 16385 pixels (2 panels of 2) is above the video "
     "encoders' limit of 16384 pixels a side\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = runVort(dir.path(), c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.line);
  }
  EXPECT_TRUE(!fs::exists(dir / "w") || fs::is_empty(dir / "w"));
  for (const std::string& name : filesIn(dir.path()))
    EXPECT_TRUE(name.find("p.") == std::string::npos && name.find(".vort-") == std::string::npos)
        << name;
}

}  // namespace
