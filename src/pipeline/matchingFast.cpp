// Fast grid matching: the same matches as matchGridPlain, bit for bit.
//
// The kernels read the frames, HOG tensors and sums where they are, plus
// bounds per block of columns computed here (matchingFast.h). Threads take
// the grid rows in chunks through a counter; a row's grid points write only
// their own entries of the match tensors, so the result does not depend on
// the thread count or on which thread takes which row. Each row runs the
// kernel of the instruction set chosen by NExecution::activeIsa()
// (matchingKernel.inc explains why its results equal the plain ones).
#include "matchingFast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "matching.h"
#include "vort/Exceptions.h"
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

// One frame's data for the kernels: pointers into the caller's tensors and
// the bounds per block of columns, which `bounds` owns.
void frameData(const CTensor<float>& frame,
               const CTensor<float>& hog,
               const float* descriptorSum,
               int lanes,
               int boundsStride,
               std::vector<float>& bounds,
               MatchFrame& data) {
  const int xSize = frame.xSize(), ySize = frame.ySize();
  const size_t plane = static_cast<size_t>(xSize) * ySize;
  data.hog = hog.data();
  data.sum = descriptorSum;
  for (int c = 0; c < 3; ++c) data.colour[c] = frame.data() + c * plane;

  // Least and greatest sum and colour per block; infinite when a value is
  // not finite or the block lies past the frame.
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  bounds.resize(static_cast<size_t>(ySize) * 8 * boundsStride);
  const float* sources[4] = {data.sum, data.colour[0], data.colour[1], data.colour[2]};
  for (int y = 0; y < ySize; ++y) {
    float* line = bounds.data() + static_cast<size_t>(y) * 8 * boundsStride;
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
  data.bounds = bounds.data();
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

  // Both descriptors must have the same layout (else the plain path reads
  // past its buffers).
  if (hog2.zSize() != hog1.zSize()) throw EFilterIncompatibleSize(hog2.zSize(), hog1.zSize());
  // Grid rows y = 12, 16, ... < ySize - 12; none when either side is <= 24.
  if (xSize <= 2 * kGridMargin || ySize <= 2 * kGridMargin) return;
  const int rows = (ySize - 2 * kGridMargin - 1) / kGridStep + 1;

  const Kernel kernel = selectKernel();
  MatchFrames frames;
  frames.xSize = xSize;
  frames.ySize = ySize;
  frames.zSize = hog1.zSize();
  frames.plane = xSize * ySize;
  // Room for a vector of block bounds starting at any block of the frame.
  frames.boundsStride = (xSize + kernel.lanes - 1) / kernel.lanes + kernel.lanes;
  int s = 0;
  for (int dy = -kSampleOffset; dy <= kSampleOffset; dy += kSampleOffset)
    for (int dx = -kSampleOffset; dx <= kSampleOffset; dx += kSampleOffset)
      frames.sampleOffset[s++] = dy * xSize + dx;
  std::vector<float> bounds1, bounds2;
  frameData(first, hog1, descriptorSum1, kernel.lanes, frames.boundsStride, bounds1, frames.first);
  frameData(second, hog2, descriptorSum2, kernel.lanes, frames.boundsStride, bounds2,
            frames.second);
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
  // A failure (out of memory) on any thread is rethrown here once all ended.
  std::atomic<int> nextChunk{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  const auto work = [&] {
    try {
      SeedRow seeds;
      for (int c = nextChunk.fetch_add(1); c < chunks; c = nextChunk.fetch_add(1))
        for (int row = c * chunk; row < std::min(rows, (c + 1) * chunk); ++row)
          kernel.run(frames, kGridMargin + row * kGridStep, seeds);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failureLock);
      if (!failure) failure = std::current_exception();
    }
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
  if (failure) std::rethrow_exception(failure);
}

}  // namespace NPipeline
