// A frame made ready for matching once, so that a sequence shares it between
// the pair before it and the pair after it. runFlow goes through the same
// steps, so a pair computed from prepared frames has runFlow's bytes.
#ifndef VORT_PIPELINE_PREPAREDFRAME_H
#define VORT_PIPELINE_PREPAREDFRAME_H

#include "vort/CMatrix.h"
#include "vort/CTensor.h"
#include "vort/CVector.h"

namespace NPipeline {

struct PreparedFrame {
  CTensor<float> smoothed;       // the frame after recursive smoothing (sigma)
  CTensor<float> hog;            // computeHOG(smoothed)
  CVector<float> descriptorSum;  // descriptorSums(hog)
  CMatrix<float> confidence;     // computeConfidence(smoothed): first frames only
  float meanConfidence = 0.0f;   // meanConfidence(confidence)
  bool hasConfidence = false;
};

// Smooths `frame` in place (x then y, as smoothPair does for each frame) and
// fills `prepared` from it; the confidence only when `asFirstFrame`.
void prepareFrame(CTensor<float>& frame, float sigma, bool asFirstFrame, PreparedFrame& prepared);

// The descriptor stages alone, on a frame already smoothed that the caller
// keeps (`smoothed` of `prepared` stays empty): HOG, sums, and the confidence
// when `asFirstFrame`.
void describeFrame(CTensor<float>& smoothed, bool asFirstFrame, PreparedFrame& prepared);
// Its two independent halves, which only read `smoothed`: the HOG and its
// sums; the confidence and its mean (when `asFirstFrame`, else none).
void describeDescriptors(CTensor<float>& smoothed, PreparedFrame& prepared);
void describeConfidence(CTensor<float>& smoothed, bool asFirstFrame, PreparedFrame& prepared);

// prepareFrame without the copy: `frame` is smoothed in place and described
// there (`smoothed` of `prepared` stays empty).
void smoothAndDescribe(CTensor<float>& frame,
                       float sigma,
                       bool asFirstFrame,
                       PreparedFrame& prepared);

// Frees what only the matching reads (HOG, sums, confidence); `smoothed`
// stays for the solver.
void releaseDescriptors(PreparedFrame& prepared);

// The matching step alone on smoothed frames and their descriptors, for
// callers that free the descriptors before solving.
void matchDescribed(CTensor<float>& first,           // read only: smoothed frame 1
                    CTensor<float>& second,          // read only: smoothed frame 2
                    PreparedFrame& firstDescribed,   // read only
                    PreparedFrame& secondDescribed,  // read only
                    CTensor<float>& matchU,          // output
                    CTensor<float>& matchV,          // output
                    CTensor<float>& matchWeight);    // output

}  // namespace NPipeline

#endif  // VORT_PIPELINE_PREPAREDFRAME_H
