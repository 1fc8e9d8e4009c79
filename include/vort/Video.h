// Frames of a video file, decoded by FFmpeg's libraries (libavformat,
// libavcodec, libswscale), as the same three-plane tensors (red, green, blue,
// values 0..255) that NImage::readImage gives for frame files.
//
// Frames are numbered from 1 in presentation order, every decoded frame once
// and no frame-rate conversion: the frames `ffmpeg -fps_mode passthrough`
// keeps, with libavformat's handling of B-frames, variable frame rate and edit
// lists. Colour is converted by libswscale with the stream's matrix (BT.601,
// BT.709, ...) and range (limited or full); an untagged stream is taken as
// BT.601, with the range of its pixel format. A display matrix that turns by
// a multiple of 90 degrees, with or without a mirror, is applied as the ffmpeg
// program applies it (turn, flip, transpose), so frames come out as shown.
//
// A path opens the local regular file it names and nothing else: no protocol
// or pattern in the name is interpreted, and only containers that hold their
// own data are read (MP4/MOV, Matroska/WebM, AVI, MPEG-TS/PS, raw H.264, ...;
// see src/video/videoFile.cpp); playlists, concat scripts, image sequences and
// stream descriptions are refused, as are FIFOs, devices and folders.
//
// A range selects frames start, start + step, ... up to `count` of them (all
// to the end by default). A resize to width x height, or to a short side of S
// pixels keeping the aspect ratio (the long side rounded to the nearest
// integer), is done by libswscale's area filter in the colour conversion's
// pass; the sizes are those of the upright frame.
//
// A reader decodes ahead on a thread of its own and holds at most
// kVideoQueueFrames converted frames, so memory does not grow with the video.
// A range that starts late seeks to the key frame before it and decodes
// forward, where the container's timestamps let the frame numbers stay exact
// (MP4/MOV and Matroska/WebM); other files are decoded from their start.
//
// Failures are NImage::EImageFile exceptions naming the file and the reason:
// not a regular file, not a video (or a refused format), no video stream, unsupported codec, a declared frame size above
// kMaxFlowPixels or the range's maxPixels (refused before decoding), damaged data (with the frame
// number where it happened). Nothing is printed.
#ifndef VORT_VIDEO_H
#define VORT_VIDEO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CTensor.h"
#include "Image.h"

namespace NVideo {

// Whether this build reads videos (the FFmpeg libraries were found). Without
// them every function below throws EImageFile saying so.
bool available();

constexpr std::size_t kVideoQueueFrames = 4;

struct VideoRange {
  long long start = 1;        // first frame number
  long long count = 0;        // frames selected; 0: to the end
  long long step = 1;         // every step-th frame from start
  int width = 0, height = 0;  // resize to width x height (both > 0), or
  int shortSide = 0;          // to this short side (> 0), or neither
  // Largest frame, in pixels, decoded or handed out (0: kMaxFlowPixels).
  long long maxPixels = 0;
};

struct VideoInfo {
  long long frames = -1;                  // frames in the file (see videoInfo), -1 unknown
  int sourceWidth = 0, sourceHeight = 0;  // as coded
  int rotation = 0;                       // 0, 90, 180, 270 (clockwise)
  bool mirrored = false;                  // then flipped left to right
  int width = 0, height = 0;              // of the frames handed out
  std::string codec;
  // A reader's, once next() has returned false: the number of frames the
  // video decoded to when its end was reached (which may be fewer than
  // `frames` says), else -1 (the range ended first).
  long long framesAtEnd = -1;
};

// What a reader with this range would hand out, without decoding. `frames`
// is the count the container declares, else (countPackets) the number of
// video packets found by demuxing the file, else -1.
VideoInfo videoInfo(const std::string& path, const VideoRange& range, bool countPackets = true);

// The output size of `range` for an upright frame of width x height
// (throws EImageFile naming `path` when the range's size is unusable).
void outputSize(const std::string& path,
                const VideoRange& range,
                int width,
                int height,
                int& outWidth,
                int& outHeight);

class CVideoReader {
 public:
  // Opens the file and starts decoding. Throws EImageFile.
  CVideoReader(const std::string& path, const VideoRange& range);
  // The same for a file's bytes in memory (they must outlive the reader);
  // `name` is used in messages.
  CVideoReader(const unsigned char* bytes,
               std::size_t size,
               const std::string& name,
               const VideoRange& range);
  ~CVideoReader();
  CVideoReader(const CVideoReader&) = delete;
  CVideoReader& operator=(const CVideoReader&) = delete;

  const VideoInfo& info() const;

  // The next frame of the range as 8-bit RGB, row by row (width * height * 3
  // bytes), and its number. False at the end of the range. Throws EImageFile
  // for damaged data.
  bool next(long long& number, std::vector<std::uint8_t>& rgb);
  // The same as a three-plane tensor, values 0..255.
  bool next(long long& number, CTensor<float>& frame);
  // Whether next() would hand out a frame (waits for the decoder). Throws
  // what next() would throw.
  bool more();

 private:
  class CImpl;
  std::unique_ptr<CImpl> mImpl;
};

}  // namespace NVideo

#endif  // VORT_VIDEO_H
