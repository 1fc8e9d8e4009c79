// Any bytes as a video file, read from memory: the reader hands out frames
// of the size it announced, numbered upwards, or refuses the file with a
// reason. Frames are capped at 2^16 pixels so that a hostile header cannot
// make the decoder allocate more than a few MB, and at 40 frames per input
// so that a long stream of tiny frames cannot stall the run.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Video.h"
#include "fuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NFuzz::silenceStreams();
  NVideo::VideoRange range;
  range.maxPixels = 1 << 16;
  range.count = 40;
  // The first byte, when odd, asks for a range that starts later (the seek).
  if (size > 0 && (data[0] & 1)) range.start = 1 + data[0] / 16;
  try {
    NVideo::CVideoReader reader(data, size, "video", range);
    const NVideo::VideoInfo info = reader.info();
    if (info.width <= 0 || info.height <= 0 ||
        static_cast<long long>(info.width) * info.height > range.maxPixels)
      std::abort();
    long long number = 0, previous = 0;
    std::vector<std::uint8_t> rgb;
    while (reader.next(number, rgb)) {
      if (number <= previous || number < range.start) std::abort();
      if (rgb.size() != static_cast<std::size_t>(info.width) * info.height * 3) std::abort();
      previous = number;
    }
  } catch (const NImage::EImageFile& e) {
    if (e.reason().empty() || e.path() != "video") std::abort();
  }
  return 0;
}
