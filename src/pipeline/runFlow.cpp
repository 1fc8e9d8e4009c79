// Dense flow of one pair: presmoothing, HOG descriptors and confidence, grid
// matching with forward-backward consistency, then the coarse-to-fine solver,
// which is pulled towards the accepted matches in proportion to their weights.
//
// Steps: each frame prepared on its own (smoothed in place with sigma, its
// HOG and descriptor sums; for the first also the confidence and its mean,
// see preparedFrame.h); match on the grid; solve.
#include <algorithm>

#include "matching.h"
#include "preparedFrame.h"
#include "vort/Exceptions.h"
#include "vort/vortmiddlebury.h"

void runFlow(CTensor<float>& first,
             CTensor<float>& second,
             CTensor<float>& flow,
             float sigma,
             float alpha,
             float gamma) {
  // The matching reads both frames at the same positions and three colour
  // planes of each: anything else would be read out of bounds. Refused before
  // the frames are touched.
  if (second.xSize() != first.xSize() || second.ySize() != first.ySize())
    throw ETensorIncompatibleSize(second.xSize(), first.xSize(), second.ySize(), first.ySize());
  if (first.zSize() < 3 || second.zSize() < 3)
    throw EFilterIncompatibleSize(std::min(first.zSize(), second.zSize()), 3);

  NPipeline::PreparedFrame a, b;
  NPipeline::prepareFrame(first, sigma, true, a);
  NPipeline::prepareFrame(second, sigma, false, b);
  CTensor<float> matchU, matchV, matchWeight;
  NPipeline::matchPrepared(a, b, matchU, matchV, matchWeight);
  // The descriptors are done with; the solver's pyramid needs the memory.
  a = NPipeline::PreparedFrame();
  b = NPipeline::PreparedFrame();

  NPipeline::solveWithMatches(first, second, flow, matchU, matchV, matchWeight, alpha, gamma);
}
