// Steps 2 to 8 of runFlow for one frame at a time: smoothing, HOG, descriptor
// sums and (for a first frame) the confidence and its mean. Each frame's
// results depend on that frame alone, so preparing frames one by one gives
// the values runFlow computes for the pair.
#include "preparedFrame.h"

#include "matching.h"
#include "vort/Execution.h"
#include "vort/NFilter.h"
#include "vort/Reach.h"
#include "vort/vortmiddlebury.h"

namespace NPipeline {

void prepareFrame(CTensor<float>& frame, float sigma, bool asFirstFrame, PreparedFrame& prepared) {
  smoothAndDescribe(frame, sigma, asFirstFrame, prepared);
  prepared.smoothed = frame;
}

void smoothAndDescribe(CTensor<float>& frame,
                       float sigma,
                       bool asFirstFrame,
                       PreparedFrame& prepared) {
  NFilter::recursiveSmoothX(frame, sigma);
  NFilter::recursiveSmoothY(frame, sigma);
  NExecution::checkCancelled();
  describeFrame(frame, asFirstFrame, prepared);
}

void describeFrame(CTensor<float>& smoothed, bool asFirstFrame, PreparedFrame& prepared) {
  describeDescriptors(smoothed, prepared);
  describeConfidence(smoothed, asFirstFrame, prepared);
}

void describeDescriptors(CTensor<float>& smoothed, PreparedFrame& prepared) {
  computeHOG(smoothed, prepared.hog);
  NExecution::checkCancelled();
  descriptorSums(prepared.hog, prepared.descriptorSum);
}

void describeConfidence(CTensor<float>& smoothed, bool asFirstFrame, PreparedFrame& prepared) {
  prepared.hasConfidence = asFirstFrame;
  if (asFirstFrame) {
    computeConfidence(smoothed, smoothed, prepared.confidence);
    prepared.meanConfidence = meanConfidence(prepared.confidence);
  } else {
    prepared.confidence = CMatrix<float>();
    prepared.meanConfidence = 0.0f;
  }
}

void releaseDescriptors(PreparedFrame& prepared) {
  prepared.hog = CTensor<float>();
  prepared.descriptorSum = CVector<float>();
  prepared.confidence = CMatrix<float>();
}

void matchDescribed(CTensor<float>& first,
                    CTensor<float>& second,
                    PreparedFrame& firstDescribed,
                    PreparedFrame& secondDescribed,
                    CTensor<float>& matchU,
                    CTensor<float>& matchV,
                    CTensor<float>& matchWeight) {
  matchGridReach(first, second, firstDescribed.hog, secondDescribed.hog, firstDescribed.confidence,
                 firstDescribed.meanConfidence, firstDescribed.descriptorSum.data(),
                 secondDescribed.descriptorSum.data(),
                 resolveReach(NExecution::settings().reach, first.xSize(), first.ySize()), matchU,
                 matchV, matchWeight);
}

}  // namespace NPipeline
