// Any bytes as a KITTI flow PNG: the reader either loads a two-plane flow with
// one validity byte per pixel, NaN exactly where a pixel is invalid, or throws
// NImage::EImageFile.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "CTensor.h"
#include "FlowFormats.h"
#include "Image.h"
#include "fuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NFuzz::silenceStreams();
  const std::string path = NFuzz::writeInput("flow.png", data, size);
  CTensor<float> flow;
  std::vector<std::uint8_t> valid;
  try {
    NFlowFormats::readKitti(path, flow, valid);
  } catch (const NImage::EImageFile&) {
    return 0;
  }
  const std::size_t pixels = static_cast<std::size_t>(flow.xSize()) * flow.ySize();
  if (flow.zSize() != 2 || valid.size() != pixels) std::abort();
  for (std::size_t k = 0; k < pixels; ++k)
    if ((valid[k] == 0) != std::isnan(flow.data()[k])) std::abort();
  return 0;
}
