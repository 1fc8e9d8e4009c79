// Any bytes as a PPM frame: the reader either loads a consistent 3-plane
// tensor of byte values or throws one of its failure types.
#include <cstdint>
#include <cstdlib>

#include "CTensor.h"
#include "Exceptions.h"
#include "fuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NFuzz::silenceStreams();
  const std::string path = NFuzz::writeInput("frame.ppm", data, size);
  CTensor<float> frame(2, 2, 1, 7.0f);
  try {
    frame.readFromPPM(path.c_str());
  } catch (const EInvalidFileFormat&) {
    // A rejected file leaves the tensor as it was.
    if (frame.xSize() != 2 || frame.ySize() != 2 || frame.zSize() != 1 || frame(1, 1, 0) != 7.0f)
      std::abort();
    return 0;
  } catch (const EFileAccess&) {
    return 0;
  }
  if (frame.zSize() != 3 || frame.xSize() <= 0 || frame.ySize() <= 0) std::abort();
  if (static_cast<std::size_t>(frame.size()) > size) std::abort();  // one byte per sample at least
  for (int i = 0; i < frame.size(); ++i)
    if (!(frame.data()[i] >= 0.0f && frame.data()[i] <= 255.0f)) std::abort();
  return 0;
}
