// The camera's motion in a flow: the dominant motion of the frame as a
// homography, fitted robustly to the flow where it can be trusted, and the
// flow relative to it (the flow minus the homography's motion field).
//
// Pixel (x, y) is the centre of column x, row y, from 0 at the top left. The
// homography H (row major) maps (x, y, 1) of the flow's first frame to
// (X, Y, W), the point (X / W, Y / W) of its second frame; its motion field is
//   c(x, y) = (X / W - x, Y / W - y)
// and the flow relative to the camera is w - c, computed in double and
// rounded to float once. Adding c back gives the flow as computed.
//
// The fit, all in double and in one fixed order (the same bytes on every
// machine, whatever the threads):
//   1. samples on a grid of stride sampleStride(W, H), offset half a stride;
//      a sample is trusted when its flow is finite, x + w lies in the frame,
//      it is off motion boundaries (|grad w|^2 <= 0.01 |w|^2 + 0.002, as the
//      consistency masks test it) and, when the other direction's flow is
//      given, forward-backward consistent (the masks' mismatch test);
//   2. RANSAC: kHypotheses homographies through 4 trusted samples drawn by a
//      fixed-seed generator, each scored by the share of (every k-th) trusted
//      samples it moves to within kInlierDistance pixels of their flow; the
//      best one wins (the first of equals);
//   3. least squares over all its inliers (the linear equations of H with
//      h33 = 1, in coordinates centred on the frame and scaled by 2 / max(W,
//      H), each weighted by 1 / W of the previous fit), inliers taken again,
//      kRefinements times.
// No homography is fitted (the flow stays as it is) when fewer than
// kMinTrustedShare of the samples are trusted, when fewer than kMinInlierShare
// of all samples move with the best one, when its inliers span less than
// kMinSpan of the frame's width or height, or when the result is degenerate
// (W <= 0 somewhere in the frame, a singular system, a value not finite).
#ifndef VORT_CAMERAMOTION_H
#define VORT_CAMERAMOTION_H

#include <string>

#include "CTensor.h"

namespace NFlowFormats {

constexpr int kHypotheses = 256;
constexpr int kMaxScoredSamples = 2000;   // RANSAC scores every k-th trusted sample up to this
constexpr double kInlierDistance = 1.0;   // pixels
constexpr int kRefinements = 3;
constexpr double kMinTrustedShare = 0.1;  // of the grid's samples
constexpr double kMinInlierShare = 0.1;   // of the grid's samples
constexpr double kMinSpan = 0.5;          // inliers' extent over the frame's, each axis
constexpr int kMinSamples = 16;           // trusted samples, whatever the frame's size

struct CameraMotion {
  bool fitted = false;
  double H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // identity when not fitted
  long long samples = 0, trusted = 0, inliers = 0;
  std::string reason;  // why not fitted ("" when fitted)
};

// The sampling stride for a W x H flow: floor(sqrt(W H / 10000)), at least 1
// (10,000 to 40,000 samples on frames larger than 100 x 100).
int sampleStride(int W, int H);

// The camera's motion in `flow` (two planes); `other` is the flow of the
// opposite direction (same size) or null.
CameraMotion fitCameraMotion(const CTensor<float>& flow, const CTensor<float>* other);

// flow -= c where the homography is fitted; nothing otherwise.
void removeCameraMotion(CTensor<float>& flow, const CameraMotion& camera);

// The record of a fit as one JSON object on one line:
//   {"homography": [[h11, h12, h13], [h21, h22, h23], [h31, h32, h33]],
//    "samples": S, "trusted": T, "inliers": I}
// with "homography": null and "reason": "..." when not fitted; numbers with
// 17 significant digits, so a reader gets H's doubles exactly.
std::string cameraMotionJSON(const CameraMotion& camera);

}  // namespace NFlowFormats

#endif  // VORT_CAMERAMOTION_H
