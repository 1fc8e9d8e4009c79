// Internal to the solver: the fast path of the inner iteration and of the
// coarse-to-fine scheme. It computes the same bits as the plain code (every
// per-pixel expression in the same order and precision) but keeps its working
// planes in a workspace that lives for a whole warpingGeometric call, splits
// independent per-pixel work among threads by rows, and runs the SOR sweeps as
// a wavefront (see nonlinearIterationFast.cpp). In red-black order (the fast
// preset's) the sweeps run across pixels and stripes of rows instead
// (redBlackSweeps.inc), with the bits of the plain red-black sweep.
#ifndef VORT_SOLVER_SOLVERFAST_H
#define VORT_SOLVER_SOLVERFAST_H

#include <cstddef>
#include <memory>
#include <vector>

#include "CMatrix.h"
#include "CTensor.h"
#include "solverKernels.h"
#include "solverSeam.h"
#include "solverThreads.h"

namespace COpticFlow {

// Tuning of the fast path. Results never depend on it; tests lower the limits
// so that small frames take the threaded code.
struct FastSolverTuning {
  int minThreadedPixels = 16384;  // levels with fewer pixels run on one thread
  // Width of the parallelogram blocks of the sweeps on one thread: the
  // fields of a block of columns stay in the second-level cache for all
  // keys; 0 takes all columns at once.
  int sweepBlockColumns = 96;
  // The same on a team, at most, where the thread of the next keys starts
  // two blocks behind (0: as on one thread).
  int threadedSweepBlockColumns = 32;
  // Outer iterations that sweep on one thread after the threads of the
  // sweeps kept waiting for each other (the processors were busy elsewhere).
  int serialSweepsAfterCongestion = 10;
};
FastSolverTuning& fastSolverTuning();

// A float array that grows on demand, aligned to a cache line; its contents
// after growing are undefined.
class CFloatBuffer {
 public:
  float* reserve(std::size_t count);
  float* data() const { return mAligned; }
  // Gives the memory back; the next reserve allocates afresh.
  void release() {
    mData.reset();
    mAligned = nullptr;
    mCapacity = 0;
  }

 private:
  NContainer::ArrayPtr<float> mData;
  float* mAligned = nullptr;
  std::size_t mCapacity = 0;
};

// Working planes of nonlinearIterationFast, kept from one call to the next by
// warpingGeometric so that a pass allocates (and the system maps) nothing.
class CSolverWorkspace {
 public:
  explicit CSolverWorkspace(int threads);
  // Room for every level of up to W x H pixels, and for each of the levels
  // listed: call with every level's size, then allocate().
  void include(int W, int H);
  // Room for `floats` of spare(), then allocate().
  void includeSpare(std::size_t floats);
  void allocate();
  // The team, or null when the level is too small or only one thread is asked.
  CThreadTeam* teamFor(int pixels);
  int threads() const { return mTeam ? mTeam->size() : 1; }

  // Whether the sweeps of the next outer iteration may be pipelined over the
  // team. When the threads of a pipeline keep waiting for each other (the
  // processors are busy with other work), the next outer iterations run on
  // one thread, and the pipeline is tried again later. Only speed depends on
  // this, never the result.
  bool pipelineSweeps() const { return mSerialSweeps == 0; }
  void sweepsDone(bool pipelined, bool congested);

  enum Plane { J11, J22, J33, J12, J13, J23, K11, K22, K33, K12, K13, K23, kPlaneCount };
  float* plane(int p) { return mPlane[p]; }
  // The plane of du, then that of dv.
  float* increment() { return mPlane[kPlaneCount]; }
  // Storage of the sweeps' layout (SweepLayout).
  float* layout() { return mLayout.data(); }
  // The layout's storage between two calls of nonlinearIterationFast, which
  // rewrites all of it once its frames and mask have been read into the
  // tensors: room for the next level's resampling and warp (see
  // warpingPassesFast).
  float* spare() { return mLayout.data(); }
  // The derivatives of one colour plane, 8 planes of n floats, share the
  // storage of the layout, which is filled only after them.
  float* derivative(int d, std::size_t n) { return mLayout.data() + d * n; }
  // Scratch rows of thread t: kScratchRows rows of the reserved width.
  static constexpr int kScratchRows = kOuterScratchRows;
  float* scratch(int t) {
    return mScratch.data() + static_cast<std::size_t>(t) * kScratchRows * mWidth;
  }

 private:
  std::unique_ptr<CThreadTeam> mTeam;
  int mSerialSweeps = 0;  // outer iterations still to sweep on one thread
  // The tensor planes and the increment's two. Planes below the size from
  // which an array is mapped in huge pages (NContainer::kHugeArrayBytes)
  // share one array, which is (with far fewer page faults than fourteen
  // arrays from the heap); larger ones have an array each, mapped so anyway,
  // and given back one by one.
  CFloatBuffer mArrays[kPlaneCount + 1];
  float* mPlane[kPlaneCount + 1] = {};  // the increment last
  CFloatBuffer mLayout, mScratch;
  std::size_t mPixelCount = 1, mLayoutFloats = 1, mSpareFloats = 1;
  int mWidth = 1;
};

// One level of the inner iteration on raw planes of W x H floats: C planes of
// the frames, K planes of the matches (ignored when matchesOff), two of the flow.
struct LevelInputs {
  int W, H, C, K;
  const float* first;
  const float* warpedSecond;
  const float* warpMask;
  const float* matchU;
  const float* matchV;
  const float* matchWeight;
  bool matchesOff;  // every weight <= 0: no matching term
  float* flow;      // u plane, then v plane; the increment is added
  const float* smoothnessMap;  // or null
};

struct SolverConstants {
  float alpha, beta, gamma, smoothnessMapWeight;
  int outerIterations, innerIterations;
  float omega;
  SweepOrder order = SweepOrder::gaussSeidel;
};

void nonlinearIterationFast(const LevelInputs& in,
                            const SolverConstants& k,
                            CSolverWorkspace& workspace);

// nonlinearIteration's fast path on arguments it has checked, with a workspace
// of its own.
void nonlinearIterationFast(CTensor<float>& first,
                            CTensor<float>& warpedSecond,
                            CMatrix<float>& warpMask,
                            CTensor<float>& matchU,
                            CTensor<float>& matchV,
                            CTensor<float>& matchWeight,
                            CTensor<float>& flow,
                            CMatrix<float>* smoothnessMap,
                            const SolverConstants& k);

// One W x H plane area-averaged to w x h (w <= W, h <= H) by the passes'
// downsampler; dst holds w * h floats. The same values as
// CMatrix<float>::downsample.
void areaDownsampleFast(const float* src, int W, int H, float* dst, int w, int h);

// The passes of warpingGeometric after presmoothing and the flow reset; the
// inputs are full size with the plane counts already trimmed.
void warpingPassesFast(const CTensor<float>& first,
                       const CTensor<float>& second,
                       CTensor<float>& flow,
                       const CTensor<float>& matchU,
                       const CTensor<float>& matchV,
                       const CTensor<float>& matchWeight,
                       const CMatrix<float>* smoothnessMap,
                       float alpha,
                       float beta,
                       float gamma,
                       float smoothnessMapWeight,
                       float eta,
                       int outerIterations,
                       int innerIterations,
                       float omega,
                       RefinementIterations refinement,
                       SweepOrder order);

}  // namespace COpticFlow

#endif  // VORT_SOLVER_SOLVERFAST_H
