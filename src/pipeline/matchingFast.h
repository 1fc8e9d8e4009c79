// Kernels of the fast grid matching, one per instruction set, and the frame
// data they read. A kernel matches the grid points of one grid row and writes
// only their entries of matchU, matchV and matchWeight, so rows may run on
// any thread in any order.
#ifndef VORT_PIPELINE_MATCHING_FAST_H
#define VORT_PIPELINE_MATCHING_FAST_H

#include <vector>

namespace NPipeline {

// Columns of padding on either side of every line of the copied frame data:
// the vector loads of a group of candidates may start up to 4 columns left
// of the frame and end up to 15 columns right of it.
constexpr int kLinePad = 16;

// One frame's data as the kernels read it. Every line holds xSize values
// with kLinePad columns before and after; the pointers point at column 0 of
// the first line, so column x of line n is at [n * lineStride + x].
//   hog:    line y * zSize + b holds bin b of image row y;
//   tests:  lines 4 y + 0, 1, 2, 3 hold the descriptor sums and colour planes
//           0, 1, 2 of image row y (what the pre-tests read);
//   bounds: for blocks of `lanes` columns (block k: columns k lanes ..
//           k lanes + lanes - 1), line 8 y + q holds, per block of image
//           row y, q = 0, 1: the least and greatest descriptor sum, q = 2 c + 2,
//           2 c + 3: the least and greatest value of colour plane c. A block
//           with a value that is not finite, and blocks past the frame, hold
//           -inf and +inf.
struct MatchFrame {
  const float* hog;
  const float* tests;
  const float* bounds;
};

struct MatchFrames {
  int xSize, ySize;
  int zSize;            // HOG planes of both tensors
  int lineStride;       // xSize + 2 kLinePad
  int boundsStride;     // floats per bounds line
  int sampleOffset[9];  // steps from a pixel's hog value to its 9 descriptor samples
  MatchFrame first, second;
  const float* confidence;  // of the first frame, xSize * ySize
  float minConfidence;      // meanConfidence * 1/8
  float* matchU;            // xSize * ySize each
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
