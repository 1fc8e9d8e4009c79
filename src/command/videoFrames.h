// The pieces that `vort flow --video` and `vort frames` share.
#ifndef VORT_COMMAND_VIDEOFRAMES_H
#define VORT_COMMAND_VIDEOFRAMES_H

#include <string>

#include "command.h"
#include "vort/Video.h"

namespace NCommand {

NVideo::VideoRange rangeOf(const VideoSelection& video);
// "from frame S in steps of K, M frames at most", for messages.
std::string rangeText(const VideoSelection& video);

// " (the video has N frames)" from a reader's info: the frames decoded when
// it reached the end, else the container's count; " (N frames decoded, the
// container said M)" when the container said more (vort.extract reads that
// as the video's end); "" when neither is known.
std::string lengthText(const NVideo::VideoInfo& info);
// "1 frame", "2 frames".
std::string countText(long long n, const std::string& noun);
// "frame_000012": the output name of frame 12 without an extension.
std::string frameStem(long long number);
// `video` without its extension, then `suffix`: the default output folder.
std::string defaultFolder(const std::string& video, const std::string& suffix);
// Throws EUsage for range options that exclude each other.
void checkRangeOptions(const VideoSelection& video);

}  // namespace NCommand

#endif  // VORT_COMMAND_VIDEOFRAMES_H
