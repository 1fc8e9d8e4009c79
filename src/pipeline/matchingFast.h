// Kernels of the fast grid matching, one per instruction set, and the frame
// data they read. A kernel matches the grid points of one grid row and writes
// only their grid points' entries of matchU, matchV and matchWeight, so rows may run on
// any thread in any order.
#ifndef VORT_PIPELINE_MATCHING_FAST_H
#define VORT_PIPELINE_MATCHING_FAST_H

#include <vector>

#include "reach.h"

namespace NPipeline {

// One frame's data as the kernels read it: the HOG tensor (bin b of pixel
// (x, y) at hog[b * plane + y * xSize + x]), the descriptor sums and colour
// planes 0..2 (pixel (x, y) at [y * xSize + x]), the norms of the lower
// bounds (same layout, readable kNormPad values before and after the plane):
// cellNorm, float(sqrt(sum over b of h(x, y, b)^2)) with the sum in double,
// and norm, the point descriptor's float(sqrt(sum over its 9 samples of
// double(cellNorm)^2)) where all samples lie inside, else NaN; bounds per block of
// `lanes` columns (block k: columns k lanes .. k lanes + lanes - 1): line
// kBoundsLines y + q, of boundsStride values, holds per block of image row y,
// q = 0, 1: the least and greatest descriptor sum, q = 2 c + 2, 2 c + 3: the
// least and greatest value of colour plane c, q = 8, 9: the least and greatest
// descriptor norm. A block with a sum or colour that is not finite, and
// blocks past the frame, hold -inf and +inf in lines 0..7; the same for lines
// 8 and 9 and a norm that is not finite.
// The vector loads of a group of candidates (x0 .. x0 + lanes - 1, x0 >= 0)
// reach 4 columns before x0 and past a row's end into the next row; that
// stays inside the arrays except for HOG rows at the top and bottom of the
// tensor, which the kernels check before loading.
struct MatchFrame {
  const float* hog;
  const float* sum;
  const float* colour[3];
  const float* cellNorm;
  const float* norm;
  const float* bounds;
};

constexpr int kNormPad = 32;
constexpr int kBoundsLines = 10;

struct MatchFrames {
  int xSize, ySize;
  int zSize;            // HOG planes of both tensors
  int plane;            // xSize * ySize
  int boundsStride;     // floats per bounds line
  int sampleOffset[9];  // steps from a pixel to its 9 descriptor samples
  MatchFrame first, second;
  const float* confidence;  // of the first frame
  float minConfidence;      // meanConfidence * 1/8
  int radius;               // half size of the windows (80)
  const ReachField* reach;  // tiles beside them (reach.h), or none
  int gridColumns;          // grid points per grid row
  // The matches of grid row r, column c at r * gridColumns + c.
  float* matchU;
  float* matchV;
  float* matchWeight;
};

// Forward displacements found in the grid row a thread matched last, per
// grid column (kNoSeed where none): they predict where the next row's best
// matches lie. Only the speed depends on them, never the result.
constexpr int kNoSeed = 1 << 30;
struct SeedRow {
  int y = -1;  // the grid row they belong to; -1: none
  std::vector<int> u, v;
};

// Matches the grid points (x, y), x = 12, 16, ... < xSize - 12, of grid row y
// and leaves their forward displacements in `seeds`.
using MatchRowKernel = void (*)(const MatchFrames& frames, int y, SeedRow& seeds);

// Kernels and their lane counts (the block width of MatchFrame::bounds).
void matchGridRowGeneric(const MatchFrames& frames, int y, SeedRow& seeds);
constexpr int kGenericLanes = 4;
#if defined(__x86_64__) && defined(__GNUC__)
void matchGridRowAvx2(const MatchFrames& frames, int y, SeedRow& seeds);
void matchGridRowAvx512(const MatchFrames& frames, int y, SeedRow& seeds);
constexpr int kAvx2Lanes = 8;
constexpr int kAvx512Lanes = 16;
#endif

}  // namespace NPipeline

#endif  // VORT_PIPELINE_MATCHING_FAST_H
