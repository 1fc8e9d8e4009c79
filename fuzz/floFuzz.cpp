// Any bytes as a .flo file: the reader either loads exactly the pixels the
// header promises (two planes) or throws one of its failure types.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "COpticFlowPart.h"
#include "CTensor.h"
#include "Exceptions.h"
#include "fuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NFuzz::silenceStreams();
  const std::string path = NFuzz::writeInput("flow.flo", data, size);
  CTensor<float> flow(2, 2, 3, 7.0f);
  try {
    COpticFlow::readMiddlebury(path.c_str(), flow);
  } catch (const EInvalidFileFormat&) {
    if (flow.xSize() != 2 || flow.ySize() != 2 || flow.zSize() != 3) std::abort();
    return 0;
  } catch (const EFileAccess&) {
    return 0;
  }
  if (flow.zSize() != 2 || flow.xSize() < 0 || flow.ySize() < 0) std::abort();
  const std::size_t pixels = static_cast<std::size_t>(flow.xSize()) * flow.ySize();
  if (size < 12 + 8 * pixels) std::abort();
  // Values are stored bit for bit: pixel 0's u is bytes 12..15 (little-endian host).
  if (pixels > 0) {
    float u;
    std::memcpy(&u, data + 12, 4);
    if (std::memcmp(&u, &flow(0, 0, 0), 4) != 0) std::abort();
  }
  return 0;
}
