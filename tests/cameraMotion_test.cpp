// The camera's motion fitted to hand-made flows (a known homography under a
// moving object, flows too poorly trusted to fit), the record's numbers, and
// the whole chain on a real pair on every path.
#include "vort/CameraMotion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "testing.h"
#include "textureFrame.h"
#include "vort/Execution.h"
#include "vort/vortmiddlebury.h"

namespace {

// Zoom by 1.5 %, a turn of 0.8 degrees about a point off the centre, a pan
// of (2.5, -1.25) and a slight tilt: a camera's motion between two frames.
const double kTrue[9] = {1.0148, -0.0140, 2.5, 0.0139, 1.0152, -1.25, 2e-5, -1.5e-5, 1.0};

void mapped(const double* h, double x, double y, double& X, double& Y) {
  const double W = h[6] * x + h[7] * y + h[8];
  X = (h[0] * x + h[1] * y + h[2]) / W;
  Y = (h[3] * x + h[4] * y + h[5]) / W;
}

// The motion field of `h`, with an object of ow x oh pixels at (ox, oy)
// moving by (du, dv) on its own (relative to the scene); its edges are the
// flow's motion boundaries.
CTensor<float> homographyFlow(int W, int H, const double* h, int ox, int oy, int ow, int oh,
                              float du, float dv) {
  CTensor<float> flow(W, H, 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double X, Y;
      mapped(h, x, y, X, Y);
      const bool object = x >= ox && x < ox + ow && y >= oy && y < oy + oh;
      flow(x, y, 0) = static_cast<float>(X - x + (object ? du : 0.0f));
      flow(x, y, 1) = static_cast<float>(Y - y + (object ? dv : 0.0f));
    }
  return flow;
}

// A texture seen through `h` (frame pixel -> texture position), bilinearly.
CTensor<float> seenThrough(const CTensor<float>& texture, const double* h, int W, int H) {
  CTensor<float> frame(W, H, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        double sx, sy;
        mapped(h, x, y, sx, sy);
        const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
        const double fx = sx - x0, fy = sy - y0;
        frame(x, y, c) = static_cast<float>(
            (1 - fy) * ((1 - fx) * texture(x0, y0, c) + fx * texture(x0 + 1, y0, c)) +
            fy * ((1 - fx) * texture(x0, y0 + 1, c) + fx * texture(x0 + 1, y0 + 1, c)));
      }
  return frame;
}

// Largest distance between the images of the frame's pixels under a and b.
double largestDistance(const double* a, const double* b, int W, int H) {
  double largest = 0.0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double Xa, Ya, Xb, Yb;
      mapped(a, x, y, Xa, Ya);
      mapped(b, x, y, Xb, Yb);
      largest = std::max(largest, std::hypot(Xa - Xb, Ya - Yb));
    }
  return largest;
}

}  // namespace

// The object covers 20 % of the frame and moves 3 px against the scene: the
// fit follows the scene, not the object, and removing it leaves zero on the
// scene and the object's own motion on the object.
TEST(CameraMotion, homographyUnderAMovingObjectIsFoundAndRemoved) {
  const int W = 160, H = 120;
  CTensor<float> flow = homographyFlow(W, H, kTrue, 30, 20, 62, 62, 3.0f, -2.0f);
  const NFlowFormats::CameraMotion camera = NFlowFormats::fitCameraMotion(flow, nullptr);
  ASSERT_TRUE(camera.fitted) << camera.reason;
  EXPECT_LT(largestDistance(camera.H, kTrue, W, H), 1e-3);
  EXPECT_EQ(camera.samples, 160 * 120);
  EXPECT_GT(camera.inliers, camera.trusted * 7 / 10);

  NFlowFormats::removeCameraMotion(flow, camera);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool object = x >= 30 && x < 92 && y >= 20 && y < 82;
      EXPECT_NEAR(flow(x, y, 0), object ? 3.0 : 0.0, 2e-3) << "x=" << x << " y=" << y;
      EXPECT_NEAR(flow(x, y, 1), object ? -2.0 : 0.0, 2e-3) << "x=" << x << " y=" << y;
    }
}

// With the flow of the other direction, samples it does not undo are left
// out: the object covers 55 % of the frame, so alone it is the dominant
// motion; the backward flow undoes only the scene's, and the fit follows it.
TEST(CameraMotion, theOtherDirectionLeavesOutInconsistentSamples) {
  const int W = 120, H = 90;
  const double pan[9] = {1, 0, 1.0, 0, 1, 0.5, 0, 0, 1};
  CTensor<float> flow = homographyFlow(W, H, pan, 30, 0, 90, 66, 3.0f, -0.5f);
  CTensor<float> back(W, H, 2, 0.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      back(x, y, 0) = -1.0f;
      back(x, y, 1) = -0.5f;
    }
  const NFlowFormats::CameraMotion alone = NFlowFormats::fitCameraMotion(flow, nullptr);
  const NFlowFormats::CameraMotion checked = NFlowFormats::fitCameraMotion(flow, &back);
  ASSERT_TRUE(checked.fitted) << checked.reason;
  ASSERT_TRUE(alone.fitted) << alone.reason;
  EXPECT_GT(largestDistance(alone.H, pan, W, H), 2.5);
  EXPECT_LT(checked.trusted, alone.trusted / 2);
  EXPECT_LT(largestDistance(checked.H, pan, W, H), 1e-6);
}

// clang-format off
struct UnfitCase { const char* name; int trustedFrom, trustedTo, columnsTo; };
// Only the rows [trustedFrom, trustedTo) and columns [0, columnsTo) hold a
// finite flow (a pan); the rest is NaN.
const UnfitCase kUnfitCases[] = {
    {"fiveRowsOfHundred", 0, 5, 100},     // 5 % trusted: too little
    {"aCornerOnly", 0, 60, 30},           // 18 % trusted, but a third of the width
};
// clang-format on
TEST(CameraMotion, tooLittleTrustedFlowKeepsTheFlow) {
  for (const UnfitCase& c : kUnfitCases) {
    SCOPED_TRACE(c.name);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    CTensor<float> flow(100, 100, 2, nan);
    for (int y = c.trustedFrom; y < c.trustedTo; ++y)
      for (int x = 0; x < c.columnsTo; ++x) {
        flow(x, y, 0) = 1.5f;
        flow(x, y, 1) = 0.25f;
      }
    const CTensor<float> before(flow);
    const NFlowFormats::CameraMotion camera = NFlowFormats::fitCameraMotion(flow, nullptr);
    EXPECT_FALSE(camera.fitted);
    EXPECT_FALSE(camera.reason.empty());
    NFlowFormats::removeCameraMotion(flow, camera);
    for (int i = 0; i < flow.size(); ++i) ASSERT_TRUE(sameBits(before.data()[i], flow.data()[i]));
    const std::string json = NFlowFormats::cameraMotionJSON(camera);
    EXPECT_EQ(json.rfind("{\"homography\": null, \"reason\": \"", 0), 0u) << json;
  }
}

// The record holds H's doubles exactly (17 digits), in row order.
TEST(CameraMotion, recordReadsBackToTheSameDoubles) {
  NFlowFormats::CameraMotion camera;
  camera.fitted = true;
  const double h[9] = {1.0 / 3.0, -2e-7, 12.5, 0.1, 0.9999999999999999, -7.25, 1e-5, -3e-6, 1};
  std::copy(h, h + 9, camera.H);
  camera.samples = 12;
  camera.trusted = 11;
  camera.inliers = 10;
  const std::string json = NFlowFormats::cameraMotionJSON(camera);
  double r[9];
  long long s, t, i;
  ASSERT_EQ(std::sscanf(json.c_str(),
                        "{\"homography\": [[%lf, %lf, %lf], [%lf, %lf, %lf], [%lf, %lf, %lf]], "
                        "\"samples\": %lld, \"trusted\": %lld, \"inliers\": %lld}",
                        &r[0], &r[1], &r[2], &r[3], &r[4], &r[5], &r[6], &r[7], &r[8], &s, &t, &i),
            12)
      << json;
  for (int k = 0; k < 9; ++k) EXPECT_EQ(r[k], h[k]) << k;
  EXPECT_EQ(s * 100 + t * 10 + i, 1200 + 110 + 10);
  EXPECT_EQ(json.back(), '\n');
}

// The whole chain on a real pair (a texture under a zoom and a pan): the
// flows, the homographies and the flows relative to the camera have the same
// bits on the plain path and on the fast one, on every instruction set, at 1
// and 2 threads.
TEST(CameraMotion, sameBitsOnEveryPathAndThreadCount) {
  struct Guard {
    NExecution::Settings saved = NExecution::settings();
    ~Guard() { NExecution::settings() = saved; }
  } guard;
  const CTensor<float> texture = textureFrame(120, 100, 6, 7);
  const double first[9] = {1, 0, 10, 0, 1, 10, 0, 0, 1};
  const double second[9] = {0.98, 0.01, 12.2, -0.01, 0.98, 11.1, 0, 0, 1};
  const CTensor<float> a = seenThrough(texture, first, 96, 72);
  const CTensor<float> b = seenThrough(texture, second, 96, 72);
  struct Result {
    CTensor<float> flow;
    NFlowFormats::CameraMotion camera;
  };
  const auto run = [&] {
    CTensor<float> f1(a), f2(b), forward, g1(b), g2(a), back;
    runFlow(f1, f2, forward, 0.6f, 9.0f, 0.5f);
    runFlow(g1, g2, back, 0.6f, 9.0f, 0.5f);
    Result r{forward, NFlowFormats::fitCameraMotion(forward, &back)};
    NFlowFormats::removeCameraMotion(r.flow, r.camera);
    return r;
  };
  NExecution::settings().path = NExecution::Path::plain;
  NExecution::settings().threads = 1;
  const Result plain = run();
  ASSERT_TRUE(plain.camera.fitted) << plain.camera.reason;
  NExecution::settings().path = NExecution::Path::fast;
  NExecution::settings().isaAuto = false;
  for (const NExecution::Isa isa :
       {NExecution::Isa::generic, NExecution::Isa::avx2, NExecution::Isa::avx512}) {
    if (!NExecution::supported(isa)) continue;
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(::testing::Message()
                   << NExecution::isaName(isa) << ", " << threads << " threads");
      NExecution::settings().isa = isa;
      NExecution::settings().threads = threads;
      const Result fast = run();
      for (int i = 0; i < 9; ++i) EXPECT_EQ(fast.camera.H[i], plain.camera.H[i]) << i;
      for (int i = 0; i < plain.flow.size(); ++i)
        ASSERT_TRUE(sameBits(plain.flow.data()[i], fast.flow.data()[i])) << i;
    }
  }
}
