// vort tracks as a whole program: the targets of the tracks on a real frame
// moved by a known smooth motion with an object crossing it, the same bytes at
// every thread count, the npz read by numpy, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "programRun.h"
#include "textureFrame.h"
#include "videoFixtures.h"
#include "vort/CTensor.h"
#include "vort/Image.h"
#include "vort/Tracks.h"

namespace {

constexpr int W = 256, H = 192, kFrames = 40, kSpacing = 8;
constexpr int kObjectSide = 64;

// x' = a x + b y + c, y' = d x + e y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;
  std::array<double, 2> operator()(double x, double y) const {
    return {a * x + b * y + c, d * x + e * y + f};
  }
  Affine after(const Affine& m) const {  // m, then this
    Affine r;
    r.a = a * m.a + b * m.d;
    r.b = a * m.b + b * m.e;
    r.c = a * m.c + b * m.f + c;
    r.d = d * m.a + e * m.d;
    r.e = d * m.b + e * m.e;
    r.f = d * m.c + e * m.f + f;
    return r;
  }
  Affine inverse() const {
    const double det = a * e - b * d;
    Affine r;
    r.a = e / det;
    r.b = -b / det;
    r.d = -d / det;
    r.e = a / det;
    r.c = -(r.a * c + r.b * f);
    r.f = -(r.d * c + r.e * f);
    return r;
  }
};

double sample(const CTensor<float>& image, double x, double y, int c) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  return (1 - fx) * (1 - fy) * image(x0, y0, c) + fx * (1 - fy) * image(x0 + 1, y0, c) +
         (1 - fx) * fy * image(x0, y0 + 1, c) + fx * fy * image(x0 + 1, y0 + 1, c);
}

// The scene: frame k shows the background at frame-0 point p where
// motion[k](p) lands, and a textured square moving right across it.
struct Scene {
  std::vector<Affine> motion;             // frame 0 -> frame k, background
  std::vector<std::array<double, 2>> corner;  // the object's top left corner in frame k
  std::vector<CTensor<float>> frames;

  bool deepInObject(int k, double x, double y) const {
    return x >= corner[k][0] + 0.5 && x < corner[k][0] + kObjectSide - 1.5 &&
           y >= corner[k][1] + 0.5 && y < corner[k][1] + kObjectSide - 1.5;
  }
  bool onObject(int k, double x, double y) const {
    return x >= corner[k][0] - 0.5 && x < corner[k][0] + kObjectSide - 0.5 &&
           y >= corner[k][1] - 0.5 && y < corner[k][1] + kObjectSide - 0.5;
  }
};

Scene makeScene(const CTensor<float>& background, const CTensor<float>& texture) {
  Scene s;
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  Affine total;
  for (int k = 0; k < kFrames; ++k) {
    if (k > 0) {
      // Per frame: rotation, zoom about the centre and a pan, each varying smoothly.
      const double angle = 0.004 * std::cos(0.17 * k), zoom = 1.0 + 0.006 * std::sin(0.15 * k + 0.5);
      const double tx = 1.2 + 0.8 * std::sin(0.25 * k), ty = 0.7 * std::cos(0.2 * k);
      Affine m;
      m.a = zoom * std::cos(angle);
      m.b = -zoom * std::sin(angle);
      m.d = zoom * std::sin(angle);
      m.e = zoom * std::cos(angle);
      m.c = cx + tx - (m.a * cx + m.b * cy);
      m.f = cy + ty - (m.d * cx + m.e * cy);
      total = m.after(total);
    }
    s.motion.push_back(total);
    s.corner.push_back({-kObjectSide + 8.6 * k, 40.0 + 0.9 * k});
    const Affine back = total.inverse();
    const double sx = (background.xSize() - 1) / 2.0 - cx, sy = (background.ySize() - 1) / 2.0 - cy;
    CTensor<float> frame(W, H, 3);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const bool object = s.onObject(k, x, y);
        const auto p = back(x, y);
        for (int c = 0; c < 3; ++c)
          frame(x, y, c) = static_cast<float>(
              object ? sample(texture, x - s.corner[k][0] + 20.3, y - s.corner[k][1] + 30.7, c)
                     : sample(background, p[0] + sx, p[1] + sy, c));
      }
    s.frames.push_back(frame);
  }
  return s;
}

struct ParsedTracks {
  long long frames = 0;
  std::vector<int> first;
  std::vector<std::vector<std::array<double, 2>>> xy;
};

ParsedTracks parseText(const std::string& text) {
  std::istringstream in(text);
  ParsedTracks t;
  long long count = 0;
  in >> t.frames >> count;
  for (long long i = 0; i < count; ++i) {
    int label = 0, length = 0;
    in >> label >> length;
    std::vector<std::array<double, 2>> xy(static_cast<std::size_t>(length));
    int frame = 0;
    for (int k = 0; k < length; ++k) {
      in >> xy[static_cast<std::size_t>(k)][0] >> xy[static_cast<std::size_t>(k)][1] >> frame;
      if (k == 0) t.first.push_back(frame);
    }
    t.xy.push_back(xy);
  }
  EXPECT_TRUE(in) << "the text file ends early";
  return t;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

bool readShared(const std::string& name, CTensor<float>& image) {
  // The environment may name the data elsewhere (a worktree beside the main one).
  const char* shared = std::getenv("VORT_SHARED_DATA");
  const std::string path = std::string(shared && *shared ? shared : VORT_SHARED_DATA) + "/" + name;
  if (!fs::exists(path)) return false;
  NImage::readImage(path, image);
  return true;
}

std::string sequenceArguments(const ScratchDir& dir, int frames) {
  std::string arguments = "tracks --sequence";
  for (int k = 0; k < frames; ++k) arguments += " " + dir / ("f" + std::to_string(100 + k) + ".png");
  return arguments;
}

struct SceneBounds {
  double median, p95, tracked, objectAlive, objectMedian;
};

// One run of a 40-frame scene serves every target.
void followKnownMotion(const char* background, const char* texture, const SceneBounds& bounds) {
  CTensor<float> back, front;
  if (!readShared(std::string("middlebury/") + background + "/frame10.ppm", back) ||
      !readShared(std::string("middlebury/") + texture + "/frame10.ppm", front))
    GTEST_SKIP() << "no shared frames";
  const Scene s = makeScene(back, front);
  ScratchDir dir;
  for (int k = 0; k < kFrames; ++k)
    NImage::writePNG(s.frames[k], dir / ("f" + std::to_string(100 + k) + ".png"));
  const ProgramRun run = runProgramFile(
      VORT_COMMAND, dir.path(), sequenceArguments(dir, kFrames) + " -o tracks.txt --picture p.png");
  ASSERT_EQ(run.status, 0) << run.err;
  const ParsedTracks t = parseText(readFile(dir / "tracks.txt"));
  ASSERT_EQ(t.frames, kFrames);

  auto inFrame = [](const std::array<double, 2>& p) {
    return p[0] >= 0 && p[0] <= W - 1 && p[1] >= 0 && p[1] <= H - 1;
  };
  // Background tracks from frame 0: error at frame 30, survival of the points
  // that stay visible, and the covered ones.
  std::vector<double> errors, objectErrors;
  int visible = 0, visibleTracked = 0, covered = 0, coveredOnce = 0, jumps = 0, onObject = 0;
  for (std::size_t i = 0; i < t.xy.size(); ++i) {
    const auto& xy = t.xy[i];
    const int first = t.first[i];
    if (s.onObject(first, xy[0][0], xy[0][1])) {
      // Seeded on the object more than 6 px inside it, its point still in
      // the frame 20 frames later: tracked then, and where.
      const auto& c = s.corner[static_cast<std::size_t>(first)];
      if (first + 20 >= kFrames || xy[0][0] < c[0] + 6 || xy[0][0] > c[0] + kObjectSide - 7 ||
          xy[0][1] < c[1] + 6 || xy[0][1] > c[1] + kObjectSide - 7)
        continue;
      const auto& later = s.corner[static_cast<std::size_t>(first + 20)];
      const std::array<double, 2> truth = {xy[0][0] - c[0] + later[0], xy[0][1] - c[1] + later[1]};
      if (!inFrame(truth)) continue;
      ++onObject;
      if (xy.size() > 20)
        objectErrors.push_back(std::hypot(xy[20][0] - truth[0], xy[20][1] - truth[1]));
      continue;
    }
    const Affine toFrame0 = s.motion[static_cast<std::size_t>(first)].inverse();
    const auto p0 = toFrame0(xy[0][0], xy[0][1]);
    for (std::size_t k = 1; k < xy.size(); ++k) {
      const int frame = first + static_cast<int>(k);
      if (!s.deepInObject(frame, xy[k][0], xy[k][1])) continue;
      // On the object: more than a pixel inside its edge, and moved as the
      // object moves rather than as the background.
      const auto was = s.motion[frame - 1](p0[0], p0[1]);
      const auto is = s.motion[frame](p0[0], p0[1]);
      const double objectX = s.corner[frame][0] - s.corner[frame - 1][0];
      const double objectY = s.corner[frame][1] - s.corner[frame - 1][1];
      const double dx = xy[k][0] - xy[k - 1][0], dy = xy[k][1] - xy[k - 1][1];
      if (std::hypot(dx - objectX, dy - objectY) < std::hypot(dx - (is[0] - was[0]), dy - (is[1] - was[1])))
        ++jumps;
    }
    if (first != 0) continue;
    bool staysVisible = true, coveredOnTheWay = false;
    for (int k = 0; k <= 30; ++k) {
      const auto p = s.motion[k](p0[0], p0[1]);
      staysVisible = staysVisible && inFrame(p) && !s.onObject(k, p[0], p[1]);
    }
    for (int k = 0; k < kFrames; ++k) {
      const auto p = s.motion[k](p0[0], p0[1]);
      coveredOnTheWay = coveredOnTheWay || (inFrame(p) && s.onObject(k, p[0], p[1]));
    }
    if (xy.size() > 30 && !s.onObject(30, xy[30][0], xy[30][1])) {
      const auto truth = s.motion[30](p0[0], p0[1]);
      errors.push_back(std::hypot(xy[30][0] - truth[0], xy[30][1] - truth[1]));
    }
    if (staysVisible) {
      ++visible;
      visibleTracked += xy.size() > 30;
    }
    if (coveredOnTheWay) {
      ++covered;
      int inside = 0;
      for (std::size_t k = 0; k < xy.size(); ++k)
        inside += s.onObject(static_cast<int>(k), xy[k][0], xy[k][1]);
      coveredOnce += inside <= 1;
    }
  }
  ASSERT_FALSE(errors.empty());
  ASSERT_GT(onObject, 0);
  const double median = percentile(errors, 0.5), p95 = percentile(errors, 0.95);
  const double objectMedian = objectErrors.empty() ? 1e9 : percentile(objectErrors, 0.5);
  std::printf("%s behind %s\n", background, texture);
  std::printf("background tracks at frame 30: %zu, error median %.3f px, 95th percentile %.3f px\n",
              errors.size(), median, p95);
  std::printf("visible frame-0 points tracked to 30: %d of %d; covered with at most one position "
              "inside: %d of %d; jumps onto the object: %d\n",
              visibleTracked, visible, coveredOnce, covered, jumps);
  std::printf("seeded on the object: %zu of %d tracked 20 frames later, error median %.3f px\n",
              objectErrors.size(), onObject, objectMedian);
  EXPECT_LE(median, bounds.median);
  EXPECT_LE(p95, bounds.p95);
  EXPECT_GE(visibleTracked, bounds.tracked * visible);
  EXPECT_GE(coveredOnce, 0.95 * covered);
  EXPECT_EQ(jumps, 0);
  EXPECT_GE(static_cast<double>(objectErrors.size()), bounds.objectAlive * onObject);
  EXPECT_LE(objectMedian, bounds.objectMedian);

  // Coverage: structured background within `spacing` of a live track.
  double worst = 1.0;
  for (int k = 0; k < kFrames; ++k) {
    std::vector<std::uint8_t> near(static_cast<std::size_t>(W) * H, 0);
    for (std::size_t i = 0; i < t.xy.size(); ++i) {
      const int at = k - t.first[i];
      if (at < 0 || at >= static_cast<int>(t.xy[i].size())) continue;
      const auto& p = t.xy[i][static_cast<std::size_t>(at)];
      for (int y = std::max(0, static_cast<int>(p[1]) - kSpacing - 1);
           y <= std::min(H - 1, static_cast<int>(p[1]) + kSpacing + 1); ++y)
        for (int x = std::max(0, static_cast<int>(p[0]) - kSpacing - 1);
             x <= std::min(W - 1, static_cast<int>(p[0]) + kSpacing + 1); ++x)
          if (std::hypot(x - p[0], y - p[1]) <= kSpacing) near[static_cast<std::size_t>(y) * W + x] = 1;
    }
    const CMatrix<float> lambda = NTracks::smallerEigenvalue(s.frames[k]);
    const double threshold = NTracks::structureThreshold(lambda, 0.05);
    int structured = 0, reached = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (!(lambda(x, y) > threshold) || s.onObject(k, x, y)) continue;
        ++structured;
        reached += near[static_cast<std::size_t>(y) * W + x];
      }
    worst = std::min(worst, static_cast<double>(reached) / structured);
    EXPECT_GE(reached, 0.9 * structured) << "frame " << k;
  }
  std::printf("coverage of structured background, worst frame: %.3f\n", worst);
  std::fflush(stdout);
}

// The targets on the tracks' test scene (Grove3 behind a RubberWhale square).
// Measured when the bounds were set: error median 0.043 px, 95th percentile
// 0.134 px; 256 of 269 visible points tracked to frame 30; 211 of 211 covered
// ones ended; no jump; 4 of 4 seeded on the object tracked 20 frames, 0.001
// px off; coverage 0.993. Unrefined: 0.39, 1.06 px, 225 of 269, object 4 of
// 4 but 1.0 px off.
TEST(TracksCommand, followsAKnownMotionThroughAnOcclusion) {
  followKnownMotion("Grove3", "RubberWhale", {0.25, 0.8, 0.95, 0.9, 0.3});
}

// A second scene: Urban2 behind a Dimetrodon square. Measured when the bounds
// were set: 0.061 px, 0.469 px; 98 of 109 visible points tracked (the
// uniform walls near the square's path end more tracks than Grove3); 105 of
// 105 covered ones ended; no jump; 2 of 2 on the object, 0.000 px; coverage
// 0.966.
TEST(TracksCommand, followsAKnownMotionOnASecondScene) {
  followKnownMotion("Urban2", "Dimetrodon", {0.25, 0.8, 0.85, 0.9, 0.3});
}

// Four 64 x 48 frames of a texture moving by (1.5, 0.5) pixels a frame.
void writeSmallSequence(const ScratchDir& dir) {
  const CTensor<float> texture = textureFrame(80, 64, 6, 7);
  for (int k = 0; k < 4; ++k) {
    CTensor<float> frame(64, 48, 3);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
          frame(x, y, c) = static_cast<float>(sample(texture, x + 10 - 1.5 * k, y + 8 - 0.5 * k, c));
    NImage::writePNG(frame, dir / ("f" + std::to_string(100 + k) + ".png"));
  }
}

// Three pairs run one, two or three side by side: the tracker sees the same
// flows in the same order, and the refinement's sums run in one order.
TEST(TracksCommand, sameBytesAtEveryThreadCount) {
  ScratchDir dir;
  writeSmallSequence(dir);
  for (const char* format : {"txt", "npz"}) {
    std::string first;
    for (int threads : {1, 2, 3}) {
      const std::string name = "t" + std::to_string(threads) + "." + format;
      const ProgramRun run = runProgramFile(
          VORT_COMMAND, dir.path(),
          sequenceArguments(dir, 4) + " --threads " + std::to_string(threads) + " -o " + name);
      ASSERT_EQ(run.status, 0) << run.err;
      const std::string bytes = readFile(dir / name);
      if (first.empty()) first = bytes;
      EXPECT_EQ(bytes, first) << format << " with " << threads << " threads";
    }
  }
}

// --refine off gives the flow's positions: the same bytes as the tracker
// before it refined (the hash of the text file written then), and others
// than the refined tracks.
TEST(TracksCommand, refineOffKeepsTheUnrefinedBytes) {
  ScratchDir dir;
  writeSmallSequence(dir);
  std::string bytes[2];
  const char* const options[2] = {" --refine off", ""};
  for (int n = 0; n < 2; ++n) {
    const ProgramRun run = runProgramFile(VORT_COMMAND, dir.path(),
                                          sequenceArguments(dir, 4) + options[n] + " -o t.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    bytes[n] = readFile(dir / "t.txt");
  }
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char c : bytes[0]) hash = (hash ^ c) * 1099511628211ull;
  EXPECT_EQ(hash, 2556315892890607609ull) << bytes[0].size() << " bytes";
  EXPECT_NE(bytes[1], bytes[0]);
}

// --preset fast reaches the flows of the tracker: other tracks than the
// faithful ones, the same at one and two threads.
TEST(TracksCommand, fastPresetReachesTheFlows) {
  ScratchDir dir;
  writeSmallSequence(dir);
  std::string bytes[3];
  const char* const options[3] = {"", " --preset fast --threads 1", " --preset fast --threads 2"};
  for (int n = 0; n < 3; ++n) {
    const std::string name = "t" + std::to_string(n) + ".txt";
    const ProgramRun run = runProgramFile(VORT_COMMAND, dir.path(),
                                          sequenceArguments(dir, 4) + options[n] + " -o " + name);
    ASSERT_EQ(run.status, 0) << run.err;
    bytes[n] = readFile(dir / name);
  }
  EXPECT_NE(bytes[1], bytes[0]);
  EXPECT_EQ(bytes[2], bytes[1]);
}

// numpy alone reads the npz, and it holds what the text file holds.
TEST(TracksCommand, npzIsReadByNumpyAndMatchesTheText) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no /usr/bin/python3 with numpy";
  ScratchDir dir;
  writeSmallSequence(dir);
  for (const char* name : {"t.txt", "t.npz"}) {
    const ProgramRun run = runProgramFile(VORT_COMMAND, dir.path(),
                                          sequenceArguments(dir, 4) + " --spacing 6 -o " + name);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  writeFile(dir / "check.py", R"(import numpy as np
d = np.load("t.npz")
assert set(d.files) == {"track_start", "frame", "xy", "label", "frame_count", "frame_size",
                        "spacing", "sigma", "alpha", "gamma", "normalize", "refine", "reach",
                        "preset"}, d.files
assert int(d["reach"]) == 80 and str(d["preset"]) == "faithful" and bool(d["refine"])
assert d["track_start"].dtype == np.int64 and d["frame"].dtype == np.int32
assert d["xy"].dtype == np.float32 and d["xy"].shape == (len(d["frame"]), 2)
assert int(d["frame_count"]) == 4 and list(d["frame_size"]) == [64, 48] and int(d["spacing"]) == 6
assert d["refine"].dtype == bool and bool(d["refine"])
lines = open("t.txt").read().split("\n")
assert int(lines[0]) == 4 and int(lines[1]) == len(d["track_start"]) - 1
row = 2
for t in range(len(d["track_start"]) - 1):
    a, b = d["track_start"][t], d["track_start"][t + 1]
    assert lines[row] == "%d %d" % (d["label"][t], b - a), (t, lines[row])
    row += 1
    for i in range(a, b):
        x, y, f = lines[row].split()
        assert np.float32(x) == d["xy"][i, 0] and np.float32(y) == d["xy"][i, 1], (i, lines[row])
        assert int(f) == d["frame"][i]
        row += 1
assert lines[row:] == [""]
print(len(d["track_start"]) - 1, len(d["frame"]))
)");
  const ProgramRun check = runProgramFile("/usr/bin/python3", dir.path(), "check.py");
  EXPECT_EQ(check.status, 0) << check.err;
  std::istringstream counts(check.out);
  long long tracks = 0, points = 0;
  counts >> tracks >> points;
  EXPECT_GT(tracks, 20);  // 10 x 8 grid points, most of them textured
  EXPECT_GT(points, tracks);  // some tracks go on (the flow of so small a frame is noisy)
}

// The preview: one stream, one frame per pair (frame k + 1 with the tracks up
// to it), at the frames' size and the source's rate or --fps; its last frame
// is the --picture within the encoder's loss.
TEST(TracksCommand, previewHasAFramePerPairAndEndsOnThePicture) {
  const std::string reason = videoSkipReason();
  if (!reason.empty()) GTEST_SKIP() << reason;
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no ffprobe program (Debian package ffmpeg)";
  ScratchDir dir;
  writeSmallSequence(dir);
  ASSERT_TRUE(makeVideo(dir / "clip.mp4", 48, 32, 5, "-c:v libx264 -pix_fmt yuv420p -r 30"));
  const std::string mp4Codec = NVideo::writesH264(dir / "x") ? "h264" : "vp9";
  struct Case {
    std::string arguments, preview, expected;
    bool moving;  // frames that differ enough to tell them apart after encoding
  };
  const Case cases[] = {
      {sequenceArguments(dir, 4), "a.mp4", mp4Codec + ",64,48,25/1,3\n", true},
      {"tracks --video clip.mp4", "b.mp4", mp4Codec + ",48,32,30/1,4\n", false},
      {"tracks --video clip.mp4 --count 3 --fps 12.5", "c.webm", "vp9,48,32,25/2,2\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run =
        runProgramFile(VORT_COMMAND, dir.path(),
                       c.arguments + " -o t.npz --picture last.png --preview " + c.preview);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string command =
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,width,height,avg_frame_rate,nb_read_frames -of csv=p=0 '" +
        dir / c.preview + "'";
    std::string probed;
    if (std::FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) probed += buffer;
      pclose(pipe);
    }
    EXPECT_EQ(probed, c.expected);
    const auto frames = readAll(dir / c.preview);
    ASSERT_FALSE(frames.empty());
    CTensor<float> picture;
    NImage::readImage(dir / "last.png", picture);
    const std::size_t n = std::size_t(picture.xSize()) * picture.ySize();
    // Mean absolute difference of preview frame f to the picture: the
    // encoder's loss on so small a textured frame is large, so the last frame
    // must be within a loose bound and, where the frames move, the closest.
    std::vector<double> differences;
    for (const auto& frame : frames) {
      ASSERT_EQ(frame.second.size(), 3 * n);
      double sum = 0.0;
      for (int ch = 0; ch < 3; ++ch)
        for (std::size_t k = 0; k < n; ++k)
          sum += std::abs(picture.data()[ch * n + k] - float(frame.second[3 * k + ch]));
      differences.push_back(sum / double(3 * n));
    }
    if (c.moving) {
      EXPECT_EQ(std::min_element(differences.begin(), differences.end()) - differences.begin(),
                long(differences.size()) - 1);
    }
    // (16.06 on the first case since the refined tracks live longer and draw
    // more coloured lines for the encoder to lose.)
    EXPECT_LT(differences.back(), 18.0);
  }
}

// clang-format off
struct BadCase { const char* name; const char* arguments; const char* message; };
const BadCase kBadCases[] = {
    {"oneFrame", "tracks --sequence f100.png -o t.txt",
     "vort tracks: --sequence needs two or more frames; see 'vort tracks --help'"},
    {"spacingZero", "tracks --sequence f100.png f101.png --spacing 0 -o t.txt",
     "vort tracks: --spacing: 0 is out of range (1 to 4096); see 'vort tracks --help'"},
    {"noOutput", "tracks --sequence f100.png f101.png",
     "vort tracks: -o FILE is required; see 'vort tracks --help'"},
    {"badRefine", "tracks --sequence f100.png f101.png --refine yes -o t.txt",
     "vort tracks: --refine must be on or off, not 'yes'; see 'vort tracks --help'"},
    {"badPreset", "tracks --sequence f100.png f101.png --preset quick -o t.txt",
     "vort tracks: --preset must be faithful or fast, not 'quick'; see 'vort tracks --help'"},
    {"badFormat", "tracks --sequence f100.png f101.png --format csv -o t.txt",
     "vort tracks: --format: 'csv' is not text or npz; see 'vort tracks --help'"},
    {"differentSizes", "tracks --sequence f100.png small.png -o t.txt",
     "vort: small.png: size 32 x 32 differs from f100.png's 64 x 48"},
    {"outputIsAFrame", "tracks --sequence f100.png f101.png -o f101.png",
     "vort: f101.png: is the input f101.png; refusing to overwrite it"},
    {"previewExtension", "tracks --sequence f100.png f101.png --preview p.avi -o t.txt",
     "vort tracks: --preview: the name must end in .mp4 or .webm: 'p.avi'; see 'vort tracks --help'"},
    {"fpsWithoutPreview", "tracks --sequence f100.png f101.png --fps 10 -o t.txt",
     "vort tracks: --fps is for --preview; see 'vort tracks --help'"},
    {"oneFrameVideo", "tracks --video one.mp4 -o t.txt",
     "vort: one.mp4: fewer than 2 frames in the range from frame 1 (the video has 1 frame)"},
};
// clang-format on

TEST(TracksCommand, badInputIsOneLineAndStatus2) {
  ScratchDir dir;
  writeSmallSequence(dir);
  NImage::writePNG(textureFrame(32, 32, 4, 3), dir / "small.png");
  const bool video = videoSkipReason().empty() &&
                     makeVideo(dir / "one.mp4", 64, 48, 1, "-c:v libx264 -pix_fmt yuv420p");
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "oneFrameVideo" && !video) continue;
    const ProgramRun run = runProgramFile(VORT_COMMAND, dir.path(), c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, std::string(c.message) + "\n");
    EXPECT_FALSE(fs::exists(dir / "t.txt"));
  }
}

}  // namespace
