// The stages of runFlow, callable one by one (tests, benchmarks), and the grid
// matching of HOG point descriptors.
//
// Point descriptor of a HOG tensor h (Z planes) at (x, y): the 9 Z values
// h(x + dx, y + dy, b) for dy = -4, 0, 4 (outermost), dx = -4, 0, 4, b = 0..Z-1.
// Distance of two descriptors: sum of squared differences in descriptor order,
// in float.
#ifndef VORT_PIPELINE_MATCHING_H
#define VORT_PIPELINE_MATCHING_H

#include "vort/CMatrix.h"
#include "vort/CTensor.h"
#include "vort/CVector.h"

namespace NPipeline {

constexpr int kGridStep = 4;                   // one grid point in 4 x 4 pixels
constexpr int kGridMargin = 12;                // grid and forward candidates stay this far inside
constexpr int kSampleOffset = 4;               // the descriptor's samples lie at -4, 0, +4
constexpr int kSearchRadius = 80;              // forward and backward windows: +-80 pixels
constexpr float kSumRatio = 2.0f;              // sum test: neither sum more than twice the other
constexpr float kMaxColourDistance = 300.0f;   // colour test: squared RGB distance
constexpr float kConfidenceFraction = 0.125f;  // of the mean confidence
constexpr float kNoDistance = 1e9f;            // best and second best before any candidate
constexpr double kWeightEps = 1e-6;

// Sum test and colour test of the pair p = (x1, y1) in the first frame and
// q = (x2, y2) in the second. Equality passes both.
inline bool passesPreTests(const CTensor<float>& first,
                           const CTensor<float>& second,
                           const float* descriptorSum1,
                           const float* descriptorSum2,
                           int x1,
                           int y1,
                           int x2,
                           int y2) {
  const int xSize = first.xSize();
  const float s1 = descriptorSum1[y1 * xSize + x1];
  const float s2 = descriptorSum2[y2 * xSize + x2];
  if (s2 > kSumRatio * s1 || s1 > kSumRatio * s2) return false;
  float colour = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const float diff = first(x1, y1, c) - second(x2, y2, c);
    colour += diff * diff;
  }
  return !(colour > kMaxColourDistance);
}

// Step 2: recursive smoothing of both frames in place, x then y, first then second.
void smoothPair(CTensor<float>& first, CTensor<float>& second, float sigma);

// For every pixel i, the sum of its Z bins h(i, 0) + ... + h(i, Z-1) in float.
void descriptorSums(const CTensor<float>& hog, CVector<float>& sums);

// Sum over all pixels in index order (float) divided by float(W H).
float meanConfidence(const CMatrix<float>& confidence);

// Grid matching with forward search, backward search and consistency test.
// `first`, `second`: smoothed frames, at least three planes, of equal size;
// hog1, hog2: their HOG tensors; descriptorSum1, descriptorSum2: W H values.
// matchU, matchV, matchWeight become W x H x 1: 0 everywhere but at accepted
// grid points. Plain reference implementation: every candidate of every window
// is visited.
void matchGridPlain(const CTensor<float>& first,
                    const CTensor<float>& second,
                    const CTensor<float>& hog1,
                    const CTensor<float>& hog2,
                    const CMatrix<float>& confidence,
                    float meanConfidence,
                    const float* descriptorSum1,
                    const float* descriptorSum2,
                    CTensor<float>& matchU,        // output
                    CTensor<float>& matchV,        // output
                    CTensor<float>& matchWeight);  // output

struct ReachField;

// matchGridPlain with forward and backward windows of +-radius and, with a
// reach field, the tiles of reach.h beside them.
void matchGridPlainWindows(const CTensor<float>& first,
                           const CTensor<float>& second,
                           const CTensor<float>& hog1,
                           const CTensor<float>& hog2,
                           const CMatrix<float>& confidence,
                           float meanConfidence,
                           const float* descriptorSum1,
                           const float* descriptorSum2,
                           int radius,
                           const ReachField* reach,
                           CTensor<float>& matchU,        // output
                           CTensor<float>& matchV,        // output
                           CTensor<float>& matchWeight);  // output

// The same matches as matchGridPlain, bit for bit, computed faster: SIMD lanes
// over neighbouring candidates (instruction set from NExecution::activeIsa()),
// early stop of candidates that can no longer win, grid rows shared among
// NExecution::activeThreads() threads. hog1 and hog2 have the same plane count.
void matchGridFast(const CTensor<float>& first,
                   const CTensor<float>& second,
                   const CTensor<float>& hog1,
                   const CTensor<float>& hog2,
                   const CMatrix<float>& confidence,
                   float meanConfidence,
                   const float* descriptorSum1,
                   const float* descriptorSum2,
                   CTensor<float>& matchU,        // output
                   CTensor<float>& matchV,        // output
                   CTensor<float>& matchWeight);  // output

// matchGridFast with the windows of matchGridPlainWindows.
void matchGridFastWindows(const CTensor<float>& first,
                          const CTensor<float>& second,
                          const CTensor<float>& hog1,
                          const CTensor<float>& hog2,
                          const CMatrix<float>& confidence,
                          float meanConfidence,
                          const float* descriptorSum1,
                          const float* descriptorSum2,
                          int radius,
                          const ReachField* reach,
                          CTensor<float>& matchU,        // output
                          CTensor<float>& matchV,        // output
                          CTensor<float>& matchWeight);  // output

// The grid matching with reach R (pixels, >= 1): for R <= 80, or frames
// whose larger side is at most 80, matchGridPlain or matchGridFast (by the
// execution path); beyond, the coarse and fine searches of reach.h, with R
// clipped to the frame's larger side.
void matchGridReach(const CTensor<float>& first,
                    const CTensor<float>& second,
                    const CTensor<float>& hog1,
                    const CTensor<float>& hog2,
                    const CMatrix<float>& confidence,
                    float meanConfidence,
                    const float* descriptorSum1,
                    const float* descriptorSum2,
                    int reach,
                    CTensor<float>& matchU,        // output
                    CTensor<float>& matchV,        // output
                    CTensor<float>& matchWeight);  // output

// Step 9: hands the frames and the matches to the warping solver with the
// pipeline's solver constants and the iteration counts of the calling
// thread's preset, NExecution::Settings::preset (the frames in place when
// they have the same plane count, else copies).
void solveWithMatches(CTensor<float>& first,        // read only
                      CTensor<float>& second,       // read only
                      CTensor<float>& flow,         // output
                      CTensor<float>& matchU,       // read only
                      CTensor<float>& matchV,       // read only
                      CTensor<float>& matchWeight,  // read only
                      float alpha,
                      float gamma);

}  // namespace NPipeline

#endif  // VORT_PIPELINE_MATCHING_H
