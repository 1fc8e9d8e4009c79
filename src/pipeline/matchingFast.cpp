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
#include "sideTask.h"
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

// The norm planes of one frame (MatchFrame::cellNorm and norm) in `norms`:
// cell norms at kNormPad, descriptor norms at plane + 3 kNormPad, NaN in the
// padding and where a descriptor leaves the frame. Cell norms: the squares of
// float values are exact in double and their sum is rounded once more, so
// the float result is within about one float rounding of the true norm.
void frameNorms(const CTensor<float>& hog, NContainer::ArrayPtr<float>& norms, MatchFrame& data) {
  const int xSize = hog.xSize(), ySize = hog.ySize(), zSize = hog.zSize();
  const size_t plane = static_cast<size_t>(xSize) * ySize;
  const size_t count = 2 * (plane + 2 * kNormPad);
  norms.reset(NContainer::newArray<float>(count));
  std::fill(norms.get(), norms.get() + count, std::numeric_limits<float>::quiet_NaN());
  float* cell = norms.get() + kNormPad;
  float* norm = norms.get() + plane + 3 * kNormPad;
  const float* h = hog.data();
  for (size_t i = 0; i < plane; ++i) {
    double sum = 0.0;
    for (int b = 0; b < zSize; ++b) {
      const double value = h[b * plane + i];
      sum += value * value;
    }
    cell[i] = static_cast<float>(std::sqrt(sum));
  }
  for (int y = kSampleOffset; y < ySize - kSampleOffset; ++y)
    for (int x = kSampleOffset; x < xSize - kSampleOffset; ++x) {
      double sum = 0.0;
      for (int dy = -kSampleOffset; dy <= kSampleOffset; dy += kSampleOffset)
        for (int dx = -kSampleOffset; dx <= kSampleOffset; dx += kSampleOffset) {
          const double value = cell[static_cast<size_t>(y + dy) * xSize + x + dx];
          sum += value * value;
        }
      norm[static_cast<size_t>(y) * xSize + x] = static_cast<float>(std::sqrt(sum));
    }
  data.cellNorm = cell;
  data.norm = norm;
}

// One frame's data for the kernels: pointers into the caller's tensors and
// the bounds per block of columns, which `bounds` owns (the norms already in
// `data`).
void frameData(const CTensor<float>& frame,
               const CTensor<float>& hog,
               const float* descriptorSum,
               int lanes,
               int boundsStride,
               NContainer::ArrayPtr<float>& bounds,
               MatchFrame& data) {
  const int xSize = frame.xSize(), ySize = frame.ySize();
  const size_t plane = static_cast<size_t>(xSize) * ySize;
  data.hog = hog.data();
  data.sum = descriptorSum;
  for (int c = 0; c < 3; ++c) data.colour[c] = frame.data() + c * plane;

  // Least and greatest sum, colour and norm per block; infinite when the
  // block lies past the frame or a value is not finite: any sum or colour
  // for the first eight lines (a NaN colour or sum passes its pre-test whatever
  // the other values), a norm for the last two.
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  bounds.reset(
      NContainer::newArray<float>(static_cast<size_t>(ySize) * kBoundsLines * boundsStride));
  const float* sources[5] = {data.sum, data.colour[0], data.colour[1], data.colour[2], data.norm};
  for (int y = 0; y < ySize; ++y) {
    float* line = bounds.get() + static_cast<size_t>(y) * kBoundsLines * boundsStride;
    for (int k = 0; k < boundsStride; ++k) {
      float low[5], high[5];
      bool finite[5];
      for (int q = 0; q < 5; ++q) {
        low[q] = kInfinity;
        high[q] = -kInfinity;
        finite[q] = k * lanes < xSize;
        for (int x = k * lanes; x < std::min((k + 1) * lanes, xSize) && finite[q]; ++x) {
          const float value = sources[q][static_cast<size_t>(y) * xSize + x];
          finite[q] = std::isfinite(value);
          low[q] = std::min(low[q], value);
          high[q] = std::max(high[q], value);
        }
      }
      const bool preTestsFinite = finite[0] && finite[1] && finite[2] && finite[3];
      for (int q = 0; q < 5; ++q) {
        const bool known = q < 4 ? preTestsFinite : finite[4];
        line[2 * q * boundsStride + k] = known ? low[q] : -kInfinity;
        line[(2 * q + 1) * boundsStride + k] = known ? high[q] : kInfinity;
      }
    }
  }
  data.bounds = bounds.get();
}

// The search on a frame with grid points: the matches of grid row r, column
// c land at r * columns + c of gridU, gridV and gridWeight.
void searchGrid(const CTensor<float>& first,
                const CTensor<float>& second,
                const CTensor<float>& hog1,
                const CTensor<float>& hog2,
                const CMatrix<float>& confidence,
                float meanConfidence,
                const float* descriptorSum1,
                const float* descriptorSum2,
                int radius,
                const ReachField* reach,
                int rows,
                int columns,
                float* gridU,
                float* gridV,
                float* gridWeight) {
  const int xSize = first.xSize(), ySize = first.ySize();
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
  // Each frame's norms and bounds on a thread of its own when there are two.
  NContainer::ArrayPtr<float> norms1, norms2, bounds1, bounds2;
  CSideTask secondFrame(NExecution::activeThreads() > 1, [&] {
    frameNorms(hog2, norms2, frames.second);
    frameData(second, hog2, descriptorSum2, kernel.lanes, frames.boundsStride, bounds2,
              frames.second);
  });
  frameNorms(hog1, norms1, frames.first);
  frameData(first, hog1, descriptorSum1, kernel.lanes, frames.boundsStride, bounds1, frames.first);
  secondFrame.finish();
  frames.confidence = confidence.data();
  frames.minConfidence = meanConfidence * kConfidenceFraction;
  frames.radius = radius;
  frames.reach = reach;
  frames.gridColumns = columns;
  frames.matchU = gridU;
  frames.matchV = gridV;
  frames.matchWeight = gridWeight;

  // Threads take chunks of consecutive grid rows, so that most rows find the
  // row above matched by the same thread (its displacements seed the search).
  const int threads = std::min(NExecution::activeThreads(), rows);
  const int chunk = std::max(1, std::min(kRowsPerChunk, rows / (4 * threads)));
  const int chunks = (rows + chunk - 1) / chunk;
  // A failure (out of memory) on any thread is rethrown here once all ended.
  std::atomic<int> nextChunk{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  const std::atomic<bool>* cancel = NExecution::settings().cancel;
  const auto work = [&] {
    try {
      SeedRow seeds;
      for (int c = nextChunk.fetch_add(1); c < chunks && !NExecution::cancelRequested(cancel);
           c = nextChunk.fetch_add(1))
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
  NExecution::checkCancelled();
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
  matchGridFastWindows(first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1,
                       descriptorSum2, kSearchRadius, nullptr, matchU, matchV, matchWeight);
}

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
                          CTensor<float>& matchU,
                          CTensor<float>& matchV,
                          CTensor<float>& matchWeight) {
  const int xSize = first.xSize(), ySize = first.ySize();
  // Both descriptors must have the same layout (else the plain path reads
  // past its buffers).
  if (hog2.zSize() != hog1.zSize()) throw EFilterIncompatibleSize(hog2.zSize(), hog1.zSize());
  // Grid rows y = 12, 16, ... < ySize - 12 and columns likewise; none when
  // either side is <= 24.
  const bool grid = xSize > 2 * kGridMargin && ySize > 2 * kGridMargin;
  const int rows = grid ? (ySize - 2 * kGridMargin - 1) / kGridStep + 1 : 0;
  const int columns = grid ? (xSize - 2 * kGridMargin - 1) / kGridStep + 1 : 0;
  // The matches of the grid points, 0 where none is accepted; the planes
  // that receive them are allocated once the search's own arrays are freed.
  const size_t points = static_cast<size_t>(rows) * columns;
  std::vector<float> gridU(points, 0.0f), gridV(points, 0.0f), gridWeight(points, 0.0f);
  if (grid)
    searchGrid(first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1,
               descriptorSum2, radius, reach, rows, columns, gridU.data(), gridV.data(),
               gridWeight.data());

  matchU.setSize(xSize, ySize, 1);
  matchV.setSize(xSize, ySize, 1);
  matchWeight.setSize(xSize, ySize, 1);
  matchU = 0.0f;
  matchV = 0.0f;
  matchWeight = 0.0f;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const size_t g = static_cast<size_t>(r) * columns + c;
      const int x = kGridMargin + c * kGridStep, y = kGridMargin + r * kGridStep;
      matchU(x, y, 0) = gridU[g];
      matchV(x, y, 0) = gridV[g];
      matchWeight(x, y, 0) = gridWeight[g];
    }
}

}  // namespace NPipeline
