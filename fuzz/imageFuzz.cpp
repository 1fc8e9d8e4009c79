// Any bytes as a frame file: the reader either loads a three-plane tensor of
// values 0..255 no larger than the file can describe, or refuses the file
// with a reason, leaving the tensor as it was.
#include <cstdint>
#include <cstdlib>

#include "CTensor.h"
#include "Image.h"
#include "fuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NFuzz::silenceStreams();
  const std::string path = NFuzz::writeInput("frame.img", data, size);
  CTensor<float> frame(2, 2, 1, 7.0f);
  try {
    NImage::readImage(path, frame);
  } catch (const NImage::EImageFile& e) {
    if (e.reason().empty() || e.path() != path) std::abort();
    if (frame.xSize() != 2 || frame.ySize() != 2 || frame.zSize() != 1 || frame(1, 1, 0) != 7.0f)
      std::abort();
    return 0;
  }
  if (frame.zSize() != 3 || frame.xSize() <= 0 || frame.ySize() <= 0) std::abort();
  for (int i = 0; i < frame.size(); ++i)
    if (!(frame.data()[i] >= 0.0f && frame.data()[i] <= 255.0f)) std::abort();
  return 0;
}
