// Steps 2 to 8 of runFlow for one frame at a time: smoothing, HOG, descriptor
// sums and (for a first frame) the confidence and its mean. Each frame's
// results depend on that frame alone, so preparing frames one by one gives
// the values runFlow computes for the pair.
#include "preparedFrame.h"

#include "matching.h"
#include "vort/Execution.h"
#include "vort/NFilter.h"
#include "vort/vortmiddlebury.h"

namespace NPipeline {

void prepareFrame(CTensor<float>& frame, float sigma, bool asFirstFrame, PreparedFrame& prepared) {
  NFilter::recursiveSmoothX(frame, sigma);
  NFilter::recursiveSmoothY(frame, sigma);
  prepared.smoothed = frame;
  computeHOG(frame, prepared.hog);
  descriptorSums(prepared.hog, prepared.descriptorSum);
  prepared.hasConfidence = asFirstFrame;
  if (asFirstFrame) {
    computeConfidence(frame, frame, prepared.confidence);
    prepared.meanConfidence = meanConfidence(prepared.confidence);
  } else {
    prepared.confidence = CMatrix<float>();
    prepared.meanConfidence = 0.0f;
  }
}

void matchPrepared(PreparedFrame& first,
                   PreparedFrame& second,
                   CTensor<float>& matchU,
                   CTensor<float>& matchV,
                   CTensor<float>& matchWeight) {
  const auto matchGrid =
      NExecution::settings().path == NExecution::Path::fast ? matchGridFast : matchGridPlain;
  matchGrid(first.smoothed, second.smoothed, first.hog, second.hog, first.confidence,
            first.meanConfidence, first.descriptorSum.data(), second.descriptorSum.data(), matchU,
            matchV, matchWeight);
}

void flowFromPrepared(
    PreparedFrame& first, PreparedFrame& second, CTensor<float>& flow, float alpha, float gamma) {
  CTensor<float> matchU, matchV, matchWeight;
  matchPrepared(first, second, matchU, matchV, matchWeight);
  solveWithMatches(first.smoothed, second.smoothed, flow, matchU, matchV, matchWeight, alpha,
                   gamma);
}

}  // namespace NPipeline
