// The matches' reach as every door takes it: a whole number of pixels (>= 1)
// or the word "auto", a reach chosen from the frame size:
//
//   larger side L <= 640:  80 (the default, today's +-80 window)
//   L > 640:               64 * ceil(L / 480): 128 up to 960, 192 up to 1440
//                          (1024-wide Sintel, 1280 x 720), 256 up to 1920
//                          (1920 x 1080), 512 at 3840 x 2160.
//
// A pan across the frame in a second is about L / 30 pixels per frame, a fast
// object two or three times that; the multiples of 64 above 128 keep the
// reduced search of reach.h at k = 3, 4, ... where it costs least.
#ifndef VORT_REACH_H
#define VORT_REACH_H

#include <string>

// The reach setting that stands for "auto" (Execution.h's settings().reach).
constexpr int kReachAuto = 0;

// The reach "auto" chooses for frames of width x height.
int autoReach(int width, int height);

// `reach` itself, or autoReach for kReachAuto.
int resolveReach(int reach, int width, int height);

// "auto" (kReachAuto) or a whole number of at least 1 (values beyond INT_MAX
// saturate: a reach beyond the frame is clipped to it anyway); false, with
// `reach` untouched, for anything else. `tooSmall` tells a number below 1.
bool parseReach(const std::string& text, int& reach, bool& tooSmall);

// "auto" or the number.
std::string reachText(int reach);

#endif  // VORT_REACH_H
