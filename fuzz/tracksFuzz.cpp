// Any bytes as a track file (npz when they start as a zip does, else text):
// the reader either returns arrays that keep every promise of the format, or
// throws its one failure type. What it returns is written again in both
// formats and read back to the same arrays.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Image.h"
#include "Tracks.h"
#include "fuzzCommon.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkContents(const NTracks::TrackFileContents& c) {
  const std::size_t N = c.frame.size(), T = c.label.size();
  check(c.trackStart.size() == T + 1 && c.trackStart[0] == 0);
  check(static_cast<std::size_t>(c.trackStart[T]) == N && c.xy.size() == 2 * N);
  check(c.frameCount >= 0 && c.frameCount <= NTracks::kMaxFrameCount);
  check((c.xSize == 0) == (c.ySize == 0) && c.xSize >= 0 && c.ySize >= 0);
  for (std::size_t t = 0; t < T; ++t) {
    check(c.trackStart[t] <= c.trackStart[t + 1]);
    for (std::int64_t i = c.trackStart[t]; i < c.trackStart[t + 1]; ++i) {
      check(c.frame[i] >= 0 && c.frame[i] < c.frameCount);
      check(i == c.trackStart[t] || c.frame[i] == c.frame[i - 1] + 1);
    }
  }
}

bool sameFloat(float a, float b) {
  return std::isnan(a) ? std::isnan(b) : std::memcmp(&a, &b, sizeof a) == 0;
}

// Written as `format` and read back: the same arrays.
void roundTrip(const NTracks::TrackFileContents& c, NTracks::TrackFormat format) {
  NTracks::TrackFileInfo info;
  info.xSize = c.xSize;
  info.ySize = c.ySize;
  info.hasOptions = false;
  NTracks::CTrackWriter writer(format, info);
  NTracks::Track track;
  for (std::size_t t = 0; t < c.label.size(); ++t) {
    const std::int64_t a = c.trackStart[t], b = c.trackStart[t + 1];
    track.label = c.label[t];
    track.firstFrame = b > a ? c.frame[a] : 0;
    track.xy.assign(c.xy.begin() + 2 * a, c.xy.begin() + 2 * b);
    writer.add(track);
  }
  const std::string path = NFuzz::scratchDir() + "/again";
  writer.write(path, c.frameCount);
  const NTracks::TrackFileContents back = NTracks::readTrackFile(path, &format);
  check(back.trackStart == c.trackStart && back.frame == c.frame && back.label == c.label);
  check(back.frameCount == c.frameCount && back.xy.size() == c.xy.size());
  for (std::size_t i = 0; i < c.xy.size(); ++i) check(sameFloat(back.xy[i], c.xy[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  NFuzz::silenceStreams();
  const std::string path = NFuzz::writeInput("tracks", data, size);
  NTracks::TrackFileContents contents;
  try {
    contents = NTracks::readTrackFile(path);
  } catch (const NImage::EImageFile& e) {
    check(e.path() == path && !e.reason().empty());
    return 0;
  }
  checkContents(contents);
  roundTrip(contents, NTracks::TrackFormat::npz);
  roundTrip(contents, NTracks::TrackFormat::text);
  return 0;
}
