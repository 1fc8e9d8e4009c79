// Dense flow of one pair: presmoothing, HOG descriptors and confidence, grid
// matching with forward-backward consistency, then the coarse-to-fine solver,
// which is pulled towards the accepted matches in proportion to their weights.
//
// Steps: smooth both frames in place (sigma); hog1 = HOG(first);
// confidence(first); sums of hog1 and the mean confidence; hog2 = HOG(second)
// and its sums; match on the grid; solve.
#include <algorithm>

#include "matching.h"
#include "vort/Exceptions.h"
#include "vort/Execution.h"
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

  NPipeline::smoothPair(first, second, sigma);

  CTensor<float> hog1, hog2;
  CMatrix<float> confidence;
  CVector<float> descriptorSum1, descriptorSum2;
  computeHOG(first, hog1);
  computeConfidence(first, second, confidence);
  NPipeline::descriptorSums(hog1, descriptorSum1);
  const float meanConfidence = NPipeline::meanConfidence(confidence);
  computeHOG(second, hog2);
  NPipeline::descriptorSums(hog2, descriptorSum2);

  CTensor<float> matchU, matchV, matchWeight;
  const auto matchGrid = NExecution::settings().path == NExecution::Path::fast
                             ? NPipeline::matchGridFast
                             : NPipeline::matchGridPlain;
  matchGrid(first, second, hog1, hog2, confidence, meanConfidence, descriptorSum1.data(),
            descriptorSum2.data(), matchU, matchV, matchWeight);
  hog1 = CTensor<float>();
  hog2 = CTensor<float>();

  NPipeline::solveWithMatches(first, second, flow, matchU, matchV, matchWeight, alpha, gamma);
}
