// The tracker on flows made by hand: positions kept exact and read
// bilinearly, each way a track ends, re-seeding, seeding only on structure,
// and the text file's bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "programRun.h"
#include "testing.h"
#include "textureFrame.h"
#include "vort/Tracks.h"

namespace {

struct Recorder : NTracks::CTrackSink {
  std::vector<NTracks::Track> tracks;
  void add(const NTracks::Track& track) override { tracks.push_back(track); }
};

CTensor<float> flowOf(int W, int H, const std::function<void(int, int, float&, float&)>& w) {
  CTensor<float> flow(W, H, 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) w(x, y, flow(x, y, 0), flow(x, y, 1));
  return flow;
}

// Every grid point structured.
NTracks::SeedGrid fullGrid(int W, int H, int spacing) {
  NTracks::SeedGrid grid = NTracks::seedGrid(textureFrame(W, H, 4, 1), spacing);
  std::fill(grid.structured.begin(), grid.structured.end(), 1);
  return grid;
}

NTracks::SeedGrid emptyGrid(int W, int H, int spacing) {
  NTracks::SeedGrid grid = fullGrid(W, H, spacing);
  std::fill(grid.structured.begin(), grid.structured.end(), 0);
  return grid;
}

// u = 0.5 + 0.01 x, v = -0.25: the second step starts off the pixel grid, so
// the bilinear read matters (bilinear of a linear field is exact), and
// positions accumulate in double. The backward flow is the exact inverse at
// the target, so nothing ends.
TEST(Tracker, movesByTheFlowReadBilinearlyAtRealPositions) {
  const int W = 40, H = 24;
  const CTensor<float> forward = flowOf(W, H, [](int x, int, float& u, float& v) {
    u = static_cast<float>(0.5 + 0.01 * x);
    v = -0.25f;
  });
  // b(x') = -(0.5 + 0.01 x) with x' = 0.5 + 1.01 x, i.e. -(0.5 + 0.01 (x' - 0.5) / 1.01).
  const CTensor<float> backward = flowOf(W, H, [](int x, int, float& u, float& v) {
    u = static_cast<float>(-(0.5 + 0.01 * (x - 0.5) / 1.01));
    v = 0.25f;
  });
  Recorder sink;
  NTracks::CTracker tracker(W, H, 8, sink);
  tracker.start(fullGrid(W, H, 8));
  tracker.advance(forward, backward, emptyGrid(W, H, 8));
  tracker.advance(forward, backward, emptyGrid(W, H, 8));
  tracker.finish();
  ASSERT_EQ(sink.tracks.size(), 15u);  // x 4 12 20 28 36, y 4 12 20
  for (const NTracks::Track& t : sink.tracks) {
    ASSERT_EQ(t.length(), 3);
    double x = t.xy[0], y = t.xy[1];
    for (int k = 1; k < 3; ++k) {
      const int x0 = static_cast<int>(std::floor(x));
      const double fx = x - x0;
      // The bilinear read in the tracker's order of sums.
      const double u = (1.0 - fx) * forward(x0, 0, 0) + (fx > 0.0 ? fx * forward(x0 + 1, 0, 0) : 0.0);
      x += u;
      y += -0.25;
      EXPECT_TRUE(sameBits(static_cast<float>(x), t.xy[2 * k])) << "track at " << t.xy[0] << " step " << k;
      EXPECT_TRUE(sameBits(static_cast<float>(y), t.xy[2 * k + 1]));
    }
  }
}

// clang-format off
struct EndCase { const char* name; float u, bu; float stepAt; int ends; };
// One row of points at x = 4, 12, 20, 28, 36 (y = 4); the flow is u (v = 0)
// left of column stepAt and 0 from it on; the backward flow is bu everywhere.
const EndCase kEndCases[] = {
    {"consistent",         1.0f, -1.0f, 1e9f, 0},
    {"leavesTheFrame",     4.0f, -4.0f, 1e9f, 1},   // 36 + 4 > 39
    {"forwardBackward",    2.0f,  0.0f, 1e9f, 5},   // 4 >= 0.01 * 4 + 0.5
    {"withinTheBound",     0.6f,  0.0f, 1e9f, 0},   // 0.36 < 0.0036 + 0.5
    {"motionBoundary",     0.2f, -0.2f, 21,   1},   // the point at 20: du/dx = -0.1
};
// clang-format on

TEST(Tracker, endsWhereTheConsistencyTestFails) {
  const int W = 40, H = 8;
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    const CTensor<float> forward = flowOf(W, H, [&](int x, int, float& u, float& v) {
      u = x < c.stepAt ? c.u : 0.0f;
      v = 0.0f;
    });
    const CTensor<float> backward = flowOf(W, H, [&](int, int, float& u, float& v) {
      u = c.bu;
      v = 0.0f;
    });
    Recorder sink;
    NTracks::CTracker tracker(W, H, 8, sink);
    tracker.start(fullGrid(W, H, 8));
    tracker.advance(forward, backward, emptyGrid(W, H, 8));
    ASSERT_EQ(static_cast<int>(sink.tracks.size()), c.ends);
    EXPECT_EQ(tracker.alive(), 5u - c.ends);
    for (const NTracks::Track& t : sink.tracks) EXPECT_EQ(t.length(), 1);  // last position in frame 0
  }
}

// A shift of 4.5 pixels leaves each grid point but the first column within
// 3.5 pixels of a track; only the first column is seeded again, in frame 1.
TEST(Tracker, seedsAgainWhereNoTrackPasses) {
  const int W = 40, H = 24;
  const CTensor<float> forward = flowOf(W, H, [](int, int, float& u, float& v) { u = 4.5f, v = 0; });
  const CTensor<float> backward = flowOf(W, H, [](int, int, float& u, float& v) { u = -4.5f, v = 0; });
  Recorder sink;
  NTracks::CTracker tracker(W, H, 8, sink);
  tracker.start(fullGrid(W, H, 8));
  tracker.advance(forward, backward, fullGrid(W, H, 8));
  EXPECT_EQ(sink.tracks.size(), 3u);  // the column at 36 leaves the frame
  std::vector<std::pair<float, float>> seeded;
  tracker.forEachLive([&](const NTracks::Track& t, double, double) {
    if (t.firstFrame == 1) seeded.push_back({t.xy[0], t.xy[1]});
  });
  EXPECT_EQ(seeded, (std::vector<std::pair<float, float>>{{4, 4}, {4, 12}, {4, 20}}));
}

// A flat half gets no seeds; the textured half gets them all.
TEST(Tracker, seedsOnlyWhereTheFrameHasStructure) {
  CTensor<float> frame = textureFrame(64, 32, 4, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) frame(x, y, c) = 90.0f;
  const NTracks::SeedGrid grid = NTracks::seedGrid(frame, 8);
  ASSERT_EQ(grid.columns, 8);
  ASSERT_EQ(grid.rows, 4);
  for (int j = 0; j < grid.rows; ++j)
    for (int i = 0; i < grid.columns; ++i)
      EXPECT_EQ(grid.structured[static_cast<std::size_t>(j) * 8 + i], i >= 4 ? 1 : 0)
          << "grid point " << i << ", " << j;
  const NTracks::SeedGrid flat = NTracks::seedGrid(CTensor<float>(64, 32, 3, 50.0f), 8);
  EXPECT_EQ(std::count(flat.structured.begin(), flat.structured.end(), 1), 0);
}

// A smooth grey pattern moved by (dx, dy): frame k shows f(x - dx, y - dy).
CTensor<float> wavesFrame(int W, int H, double dx, double dy) {
  CTensor<float> frame(W, H, 1);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double px = x - dx, py = y - dy;
      frame(x, y, 0) = static_cast<float>(128 + 50 * std::sin(0.55 * px + 0.3 * py) +
                                          40 * std::cos(0.35 * px - 0.6 * py + 1.0));
    }
  return frame;
}

// clang-format off
struct FitCase { const char* name; double flowError, backward; bool covered; bool goesOn; };
// The pattern moves by (1.3, 0.4); the forward flow is that plus (e, -e);
// the backward flow is its inverse, or `backward` in x when not 0.
const FitCase kFitCases[] = {
    {"flowOffByHalfAPixel",   0.5,   0.0, false, true},
    {"doubtedButFound",       0.5,   3.0, false, true},   // forward-backward mismatch
    {"patchGone",             0.0,   0.0, true,  false},  // a flat cover in frame 1
    {"doubtedAndFarOff",      2.5,   3.0, false, false},  // the fit lands beyond 2 px
};
// clang-format on

// Refined steps land on the pattern's true motion whatever the flow's error
// within the fit's reach; a doubted step goes on only where the patch is
// found, and a point whose patch is gone ends. Without refinement the same
// flows give the flow's targets.
TEST(Tracker, refinementFindsThePatchOrEndsTheTrack) {
  const int W = 48, H = 40;
  const double mx = 1.3, my = 0.4;
  for (const FitCase& c : kFitCases) {
    SCOPED_TRACE(c.name);
    const float u = static_cast<float>(mx + c.flowError), v = static_cast<float>(my - c.flowError);
    const CTensor<float> forward =
        flowOf(W, H, [&](int, int, float& fu, float& fv) { fu = u, fv = v; });
    const CTensor<float> backward = flowOf(W, H, [&](int, int, float& bu, float& bv) {
      bu = c.backward != 0.0 ? static_cast<float>(c.backward) : -u;
      bv = -v;
    });
    NTracks::SeedGrid first = NTracks::seedGrid(wavesFrame(W, H, 0, 0), 8);
    std::fill(first.structured.begin(), first.structured.end(), 1);
    NTracks::SeedGrid next =
        NTracks::seedGrid(c.covered ? CTensor<float>(W, H, 1, 90.0f) : wavesFrame(W, H, mx, my), 8);
    std::fill(next.structured.begin(), next.structured.end(), 0);
    for (bool refine : {true, false}) {
      Recorder sink;
      NTracks::CTracker tracker(W, H, 8, sink, refine);
      tracker.start(first);
      tracker.advance(forward, backward, next);
      if (refine && !c.goesOn) {
        EXPECT_EQ(tracker.alive(), 0u);
        continue;
      }
      int moved = 0;
      tracker.forEachLive([&](const NTracks::Track& t, double x, double y) {
        ++moved;
        const double ex = refine ? t.xy[0] + mx : t.xy[0] + u,
                     ey = refine ? t.xy[1] + my : t.xy[1] + v;
        EXPECT_NEAR(x, ex, refine ? 0.03 : 1e-5) << "from " << t.xy[0] << ", " << t.xy[1];
        EXPECT_NEAR(y, ey, refine ? 0.03 : 1e-5) << "from " << t.xy[0] << ", " << t.xy[1];
      });
      // Refined, every point goes on (the last column lands beyond the
      // frame's last pixel only by the flow's error); off, the mismatch ends all.
      if (refine)
        EXPECT_GE(moved, 25) << "of 30";
      else
        EXPECT_EQ(moved, c.backward != 0.0 ? 0 : 30);
    }
  }
}

TEST(TrackFiles, textHasTheCountsThenOneLinePerPoint) {
  ScratchDir dir;
  NTracks::TrackFileInfo info;
  NTracks::CTrackWriter writer(NTracks::TrackFormat::text, info);
  NTracks::Track a, b;
  a.firstFrame = 2;
  a.xy = {1.0f / 3.0f, -2.5f, 1e6f, 7e-8f};
  b.label = 4;
  b.xy = {0.0f, 255.125f};
  writer.add(a);
  writer.add(b);
  writer.write(dir / "t.txt", 5);
  EXPECT_EQ(readFile(dir / "t.txt"),
            "5\n2\n0 2\n0.333333343 -2.5 2\n1000000 6.99999987e-08 3\n4 1\n0 255.125 0\n");
}

}  // namespace
