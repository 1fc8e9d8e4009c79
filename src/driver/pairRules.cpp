// Rules shared by the single-pair and the batch mode: the weight of the
// gradient term, and the sizes a pair must have before any computation reads it.
//
// gamma = gammaBase / e, e the edge strength of the first frame, one float
// division. e is 0 only when every gradient of the first frame is 0; the
// gradient-constancy term then constrains nothing, and its weight is 0 rather
// than infinite (an infinite weight times a zero gradient is NaN in the solver).
#include <iostream>

#include "Driver.h"
#include "vortmiddlebury.h"

namespace NDriver {
namespace {

// A frame of one row or column has no neighbour across it: no derivative along
// that axis and nothing to estimate that flow component from. Such frames are
// refused rather than given a meaningless flow.
constexpr int kMinFrameSide = 2;

void printSize(const CTensor<float>& t) { std::cerr << t.xSize() << " x " << t.ySize(); }

}  // namespace

float gammaForPair(float gammaBase, float edgeStrength) {
  if (edgeStrength == 0.0f) return 0.0f;
  return gammaBase / edgeStrength;
}

bool frameSizeUsable(const CTensor<float>& frame, const std::string& path) {
  // Too large for the flow: refused now rather than after reading and
  // measuring the rest of the pair (ESizeTooLarge, printed by runFlow's rule).
  requireFlowSize(frame.xSize(), frame.ySize());
  if (frame.xSize() >= kMinFrameSide && frame.ySize() >= kMinFrameSide) return true;
  std::cerr << "vortmiddlebury: frame '" << path << "' is ";
  printSize(frame);
  std::cerr << " pixels; frames must be at least " << kMinFrameSide << " x " << kMinFrameSide
            << " pixels" << std::endl;
  return false;
}

bool framesMatch(const CTensor<float>& first,
                 const std::string& firstPath,
                 const CTensor<float>& second,
                 const std::string& secondPath) {
  if (first.xSize() == second.xSize() && first.ySize() == second.ySize()) return true;
  std::cerr << "vortmiddlebury: frames differ in size: '" << firstPath << "' is ";
  printSize(first);
  std::cerr << ", '" << secondPath << "' is ";
  printSize(second);
  std::cerr << " pixels" << std::endl;
  return false;
}

bool truthMatches(const CTensor<float>& first,
                  const std::string& firstPath,
                  const CTensor<float>& truth,
                  const std::string& truthPath) {
  if (first.xSize() == truth.xSize() && first.ySize() == truth.ySize()) return true;
  std::cerr << "vortmiddlebury: ground truth '" << truthPath << "' is ";
  printSize(truth);
  std::cerr << " pixels, its frame '" << firstPath << "' is ";
  printSize(first);
  std::cerr << " pixels" << std::endl;
  return false;
}

}  // namespace NDriver
