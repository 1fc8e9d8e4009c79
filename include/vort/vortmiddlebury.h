// The per-pair flow pipeline: presmoothing, HOG descriptor matching on a grid
// with forward-backward consistency, and the variational solver.
#ifndef VORT_VORTMIDDLEBURY_H
#define VORT_VORTMIDDLEBURY_H

#include "CMatrix.h"
#include "CTensor.h"

// Dense flow from `first` to `second` (equal sizes, at least three planes).
// Smooths both frames in place; leaves the flow in `flow`.
void runFlow(CTensor<float>& first,
             CTensor<float>& second,
             CTensor<float>& flow,
             float sigma,
             float alpha,
             float gamma);

// Both directions of one pair at once: `forward` gets the bytes of runFlow on
// (first, second) with gammaForward, `backward` those of runFlow on (second,
// first) with gammaBackward. Each frame is smoothed and described once, for
// both matchings, and the descriptors are freed before the solver runs, so
// the peak stays that of one runFlow. Smooths both frames in place.
void runFlowBothWays(CTensor<float>& first,
                     CTensor<float>& second,
                     CTensor<float>& forward,
                     CTensor<float>& backward,
                     float sigma,
                     float alpha,
                     float gammaForward,
                     float gammaBackward);

// Throws ESizeTooLarge (one line with the size and the limit) for frames too
// large for runFlow: its largest working tensor, 15 descriptor planes of
// xSize * ySize floats, must be indexable by int (at most 143165576 pixels).
// runFlow checks this first; callers may check before reading further.
void requireFlowSize(int xSize, int ySize);
constexpr int kLargestPlaneCount = 15;  // HOG planes: the largest working tensor
constexpr long long kMaxFlowPixels = 2147483647LL / kLargestPlaneCount;

// 15-bin signed histograms of oriented gradients, aggregated over 7 x 7 pixels.
void computeHOG(CTensor<float>& image, CTensor<float>& hog);

// Smaller eigenvalue of the smoothed structure tensor of `first`, weighted by
// the pixel's own gradient magnitude. `second` is not read.
void computeConfidence(CTensor<float>& first, CTensor<float>& second, CMatrix<float>& confidence);

// One number that grows with the frame's contrast: ((0.3 mean + 0.7 max) / 100)^2
// of the gradient magnitudes.
float edgeStrength(CTensor<float>& image);

#endif  // VORT_VORTMIDDLEBURY_H
