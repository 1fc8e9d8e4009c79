// Dense flow of one pair: presmoothing, HOG descriptors and confidence, grid
// matching with forward-backward consistency, then the coarse-to-fine solver,
// which is pulled towards the accepted matches in proportion to their weights.
//
// Steps: each frame prepared on its own (smoothed in place with sigma, its
// HOG and descriptor sums; for the first also the confidence and its mean,
// see preparedFrame.h); match on the grid; solve.
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <future>
#include <string>

#include "matching.h"
#include "preparedFrame.h"
#include "sideTask.h"
#include "vort/Exceptions.h"
#include "vort/Execution.h"
#include "vort/NFilter.h"
#include "vort/vortmiddlebury.h"

namespace {

std::string number(float value) { return std::isnan(value) ? "nan" : std::to_string(value); }

// A weight or scale outside its domain would give an all-NaN flow (alpha <= 0,
// gamma NaN) or change the method silently (an infinite sigma smooths nothing).
void requireParameter(const char* name, float value, bool zeroAllowed) {
  if (std::isfinite(value) && (value > 0.0f || (zeroAllowed && value == 0.0f))) return;
  throw EInvalidArgument(
      std::string("runFlow: ") + name + " = " + number(value) +
      (zeroAllowed ? " is not a finite number >= 0" : " is not a finite number > 0"));
}

// Each frame's smoothing and description depend on that frame alone: on the
// fast path with a second processor the second frame is prepared on a thread
// of its own (with the caller's execution settings) while the caller
// prepares the first. The first frame has more work (its confidence too), so
// the helper takes the confidence once it is done with the second frame and
// the first is smoothed; the confidence only reads the smoothed frame, as
// the HOG does. Failures reach the caller after both are done.
void prepareBoth(CTensor<float>& first,
                 CTensor<float>& second,
                 float sigma,
                 bool secondLeads,  // the second frame gets its confidence too
                 NPipeline::PreparedFrame& a,
                 NPipeline::PreparedFrame& b) {
  std::promise<void> firstSmoothed;
  std::future<void> firstReady = firstSmoothed.get_future();
  NPipeline::CSideTask helper(
      NExecution::settings().path == NExecution::Path::fast && NExecution::activeThreads() > 1,
      [&] {
        NPipeline::smoothAndDescribe(second, sigma, secondLeads, b);
        firstReady.get();  // throws when the caller failed to smooth the first frame
        NPipeline::describeConfidence(first, true, a);
      });
  try {
    NFilter::recursiveSmoothX(first, sigma);
    NFilter::recursiveSmoothY(first, sigma);
  } catch (...) {
    firstSmoothed.set_exception(std::current_exception());
    throw;
  }
  firstSmoothed.set_value();
  NPipeline::describeDescriptors(first, a);
  helper.finish();
}

}  // namespace

void requireFlowSize(int xSize, int ySize) {
  const long long pixels = static_cast<long long>(xSize) * ySize;
  if (pixels > kMaxFlowPixels)
    throw ESizeTooLarge("frames of " + std::to_string(xSize) + " x " + std::to_string(ySize) +
                        " = " + std::to_string(pixels) + " pixels are above the limit of " +
                        std::to_string(kMaxFlowPixels) + " pixels (" +
                        std::to_string(kLargestPlaneCount) +
                        " descriptor planes per pixel, indexed by int)");
}

namespace {

void requireRunnable(const CTensor<float>& first,
                     const CTensor<float>& second,
                     float sigma,
                     float alpha,
                     float gamma) {
  // The matching reads both frames at the same positions and three colour
  // planes of each: anything else would be read out of bounds. Refused before
  // the frames are touched, like frames too large to index and parameters
  // outside their domain.
  if (second.xSize() != first.xSize() || second.ySize() != first.ySize())
    throw ETensorIncompatibleSize(second.xSize(), first.xSize(), second.ySize(), first.ySize());
  if (first.zSize() < 3 || second.zSize() < 3)
    throw EFilterIncompatibleSize(std::min(first.zSize(), second.zSize()), 3);
  requireFlowSize(first.xSize(), first.ySize());
  requireParameter("sigma", sigma, true);
  requireParameter("alpha", alpha, false);
  requireParameter("gamma", gamma, true);
}

}  // namespace

void runFlow(CTensor<float>& first,
             CTensor<float>& second,
             CTensor<float>& flow,
             float sigma,
             float alpha,
             float gamma) {
  requireRunnable(first, second, sigma, alpha, gamma);

  // The frames themselves are smoothed and described: no copies of them.
  NPipeline::PreparedFrame a, b;
  prepareBoth(first, second, sigma, false, a, b);
  NExecution::checkCancelled();
  CTensor<float> matchU, matchV, matchWeight;
  NPipeline::matchDescribed(first, second, a, b, matchU, matchV, matchWeight);
  NExecution::checkCancelled();
  // The descriptors are done with; the solver's pyramid needs the memory.
  a = NPipeline::PreparedFrame();
  b = NPipeline::PreparedFrame();

  NPipeline::solveWithMatches(first, second, flow, matchU, matchV, matchWeight, alpha, gamma);
}

void runFlowBothWays(CTensor<float>& first,
                     CTensor<float>& second,
                     CTensor<float>& forward,
                     CTensor<float>& backward,
                     float sigma,
                     float alpha,
                     float gammaForward,
                     float gammaBackward) {
  requireRunnable(first, second, sigma, alpha, gammaForward);
  requireParameter("gamma", gammaBackward, true);

  NPipeline::PreparedFrame a, b;
  prepareBoth(first, second, sigma, true, a, b);
  NExecution::checkCancelled();
  CTensor<float> forwardU, forwardV, forwardWeight, backwardU, backwardV, backwardWeight;
  NPipeline::matchDescribed(first, second, a, b, forwardU, forwardV, forwardWeight);
  NExecution::checkCancelled();
  NPipeline::matchDescribed(second, first, b, a, backwardU, backwardV, backwardWeight);
  NExecution::checkCancelled();
  a = NPipeline::PreparedFrame();
  b = NPipeline::PreparedFrame();

  // The solver reads the smoothed frames without changing them.
  NPipeline::solveWithMatches(first, second, forward, forwardU, forwardV, forwardWeight, alpha,
                              gammaForward);
  forwardU = CTensor<float>();
  forwardV = CTensor<float>();
  forwardWeight = CTensor<float>();
  NExecution::checkCancelled();
  NPipeline::solveWithMatches(second, first, backward, backwardU, backwardV, backwardWeight, alpha,
                              gammaBackward);
}
