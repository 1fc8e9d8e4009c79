// Fast grid matching: the same matches as matchGridPlain, bit for bit.
//
// The frames' data are first copied into the layout the kernels read
// (matchingFast.h): HOG bins and pre-test values line by line with padding,
// so that every vector load stays inside the copy, and the bounds per block of
// columns. The grid rows are then shared among threads through a row counter;
// a row's grid points write only their own entries of the match tensors, so
// the result does not depend on the thread count or on which thread takes
// which row. Each row runs the kernel of the instruction set chosen by
// NExecution::activeIsa() (matchingKernel.inc explains why its results equal
// the plain ones).
#include "matchingFast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "matching.h"
#include "vort/Execution.h"

namespace NPipeline {
namespace {

constexpr int kRowsPerChunk = 8;

struct Kernel {
  MatchRowKernel run;
  int lanes;
};

Kernel selectKernel() {
#if defined(__x86_64__) && defined(__GNUC__)
  switch (NExecution::activeIsa()) {
    case NExecution::Isa::avx512:
      return {matchGridRowAvx512, kAvx512Lanes};
    case NExecution::Isa::avx2:
      return {matchGridRowAvx2, kAvx2Lanes};
    case NExecution::Isa::generic:
      break;
  }
#endif
  return {matchGridRowGeneric, kGenericLanes};
}

// Owns one frame's copied data; `view` points into it.
struct FrameCopy {
  std::vector<float> hog, tests, bounds;
  MatchFrame view;
};

// Copies xSize values into line `line` of a padded buffer (padding stays 0).
void copyLine(const float* from, int xSize, int lineStride, int line, std::vector<float>& to) {
  std::copy_n(from, xSize, to.data() + static_cast<size_t>(line) * lineStride + kLinePad);
}

void copyFrame(const CTensor<float>& frame,
               const CTensor<float>& hog,
               const float* descriptorSum,
               int lanes,
               int boundsStride,
               FrameCopy& copy) {
  const int xSize = frame.xSize(), ySize = frame.ySize(), zSize = hog.zSize();
  const int lineStride = xSize + 2 * kLinePad;
  const size_t plane = static_cast<size_t>(xSize) * ySize;

  copy.hog.assign(static_cast<size_t>(ySize) * zSize * lineStride, 0.0f);
  for (int y = 0; y < ySize; ++y)
    for (int b = 0; b < zSize; ++b)
      copyLine(hog.data() + b * plane + static_cast<size_t>(y) * xSize, xSize, lineStride,
               y * zSize + b, copy.hog);

  copy.tests.assign(static_cast<size_t>(ySize) * 4 * lineStride, 0.0f);
  for (int y = 0; y < ySize; ++y) {
    copyLine(descriptorSum + static_cast<size_t>(y) * xSize, xSize, lineStride, 4 * y, copy.tests);
    for (int c = 0; c < 3; ++c)
      copyLine(frame.data() + c * plane + static_cast<size_t>(y) * xSize, xSize, lineStride,
               4 * y + 1 + c, copy.tests);
  }

  // Bounds: least and greatest sum and colour per block; infinite when a
  // value is not finite or the block lies past the frame.
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  copy.bounds.resize(static_cast<size_t>(ySize) * 8 * boundsStride);
  const float* sources[4] = {descriptorSum, frame.data(), frame.data() + plane,
                             frame.data() + 2 * plane};
  for (int y = 0; y < ySize; ++y) {
    float* line = copy.bounds.data() + static_cast<size_t>(y) * 8 * boundsStride;
    for (int k = 0; k < boundsStride; ++k) {
      float low[4], high[4];
      bool finite = k * lanes < xSize;
      for (int q = 0; q < 4; ++q) {
        low[q] = kInfinity;
        high[q] = -kInfinity;
        for (int x = k * lanes; x < std::min((k + 1) * lanes, xSize) && finite; ++x) {
          const float value = sources[q][static_cast<size_t>(y) * xSize + x];
          finite = std::isfinite(value);
          low[q] = std::min(low[q], value);
          high[q] = std::max(high[q], value);
        }
      }
      for (int q = 0; q < 4; ++q) {
        line[2 * q * boundsStride + k] = finite ? low[q] : -kInfinity;
        line[(2 * q + 1) * boundsStride + k] = finite ? high[q] : kInfinity;
      }
    }
  }

  copy.view.hog = copy.hog.data() + kLinePad;
  copy.view.tests = copy.tests.data() + kLinePad;
  copy.view.bounds = copy.bounds.data();
}

}  // namespace

void matchGridFast(const CTensor<float>& first,
                   const CTensor<float>& second,
                   const CTensor<float>& hog1,
                   const CTensor<float>& hog2,
                   const CMatrix<float>& confidence,
                   float meanConfidence,
                   const float* descriptorSum1,
                   const float* descriptorSum2,
                   CTensor<float>& matchU,
                   CTensor<float>& matchV,
                   CTensor<float>& matchWeight) {
  const int xSize = first.xSize(), ySize = first.ySize();
  matchU.setSize(xSize, ySize, 1);
  matchV.setSize(xSize, ySize, 1);
  matchWeight.setSize(xSize, ySize, 1);
  matchU = 0.0f;
  matchV = 0.0f;
  matchWeight = 0.0f;

  // Grid rows y = 12, 16, ... < ySize - 12; none when either side is <= 24.
  if (xSize <= 2 * kGridMargin || ySize <= 2 * kGridMargin) return;
  const int rows = (ySize - 2 * kGridMargin - 1) / kGridStep + 1;

  const Kernel kernel = selectKernel();
  MatchFrames frames;
  frames.xSize = xSize;
  frames.ySize = ySize;
  frames.zSize = hog1.zSize();
  frames.lineStride = xSize + 2 * kLinePad;
  // Room for a vector of block bounds starting at any block of the frame.
  frames.boundsStride = (xSize + kernel.lanes - 1) / kernel.lanes + kernel.lanes;
  int s = 0;
  for (int dy = -kSampleOffset; dy <= kSampleOffset; dy += kSampleOffset)
    for (int dx = -kSampleOffset; dx <= kSampleOffset; dx += kSampleOffset)
      frames.sampleOffset[s++] = dy * frames.zSize * frames.lineStride + dx;
  FrameCopy copy1, copy2;
  copyFrame(first, hog1, descriptorSum1, kernel.lanes, frames.boundsStride, copy1);
  copyFrame(second, hog2, descriptorSum2, kernel.lanes, frames.boundsStride, copy2);
  frames.first = copy1.view;
  frames.second = copy2.view;
  frames.confidence = confidence.data();
  frames.minConfidence = meanConfidence * kConfidenceFraction;
  frames.matchU = matchU.data();
  frames.matchV = matchV.data();
  frames.matchWeight = matchWeight.data();

  // Threads take chunks of consecutive grid rows, so that most rows find the
  // row above matched by the same thread (its displacements seed the search).
  const int threads = std::min(NExecution::activeThreads(), rows);
  const int chunk = std::max(1, std::min(kRowsPerChunk, rows / (4 * threads)));
  const int chunks = (rows + chunk - 1) / chunk;
  std::atomic<int> nextChunk{0};
  const auto work = [&frames, &kernel, rows, chunk, chunks, &nextChunk] {
    SeedRow seeds;
    for (int c = nextChunk.fetch_add(1); c < chunks; c = nextChunk.fetch_add(1))
      for (int row = c * chunk; row < std::min(rows, (c + 1) * chunk); ++row)
        kernel.run(frames, kGridMargin + row * kGridStep, seeds);
  };

  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) {
    // A thread that cannot be started leaves its rows to the others.
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace NPipeline
