// Demuxing and decoding of one video stream (libavformat, libavcodec): the
// pieces the reader builds on. Internal to the library.
#ifndef VORT_VIDEO_VIDEOINPUT_H
#define VORT_VIDEO_VIDEOINPUT_H

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace NVideo {
namespace NDetail {

// The libraries' own free functions as deleters.
struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct CodecFreer {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleFreer {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct IoFreer {
  void operator()(AVIOContext* p) const {
    av_freep(&p->buffer);
    avio_context_free(&p);
  }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

// av_strerror's text for an error code.
std::string errorText(int code);

// One video packet as demuxed, for numbering frames without decoding.
struct PacketStamp {
  std::int64_t pts, dts;
  bool key, discard;
};

// A file's bytes in memory, read through an AVIOContext.
struct MemoryFile {
  const unsigned char* bytes;
  std::size_t size;
  std::int64_t position;
};

// A local regular file opened for reading, as videoFile.cpp describes;
// closed with the object. Throws EImageFile naming `path`.
class CLocalFile {
 public:
  explicit CLocalFile(const std::string& path);
  ~CLocalFile();
  CLocalFile(const CLocalFile&) = delete;
  CLocalFile& operator=(const CLocalFile&) = delete;
  // AVIOContext callbacks, `opaque` the CLocalFile.
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

 private:
  int mFd = -1;
};

// The demuxer of the bytes `io` reads, when they are a self-contained video
// container (videoFile.cpp), with every further open refused. Throws
// EImageFile naming `path`.
std::unique_ptr<AVFormatContext, FormatCloser> openContainer(AVIOContext* io,
                                                             const std::string& path);

// How the display matrix shows the coded frames: turned clockwise by
// `rotation` degrees (0, 90, 180, 270), then mirrored left to right when
// `mirrored`.
struct Orientation {
  int rotation = 0;
  bool mirrored = false;
};

// The file's best video stream, opened for decoding. Throws EImageFile.
class CVideoInput {
 public:
  // `bytes` null: read the file at `path`; else `size` bytes in memory, named
  // `path` in messages. Frames above `maxPixels` are refused.
  CVideoInput(const std::string& path,
              const unsigned char* bytes,
              std::size_t size,
              long long maxPixels);

  const std::string& path() const { return mPath; }
  AVStream* stream() const { return mFormat->streams[mStream]; }
  // Width and height as coded, the orientation of the display matrix.
  int width() const { return stream()->codecpar->width; }
  int height() const { return stream()->codecpar->height; }
  const Orientation& orientation() const { return mOrientation; }
  std::string codecName() const { return mCodec->codec->name; }
  // Whether packet timestamps number the frames exactly (see the reader).
  bool timestampsNumberFrames() const;
  // Whether the stream's nb_frames is its number of frames.
  bool countsFrames() const;

  // The next packet of the stream; false at the end of the file. Throws for
  // a read error, naming `frameNumber` (the last frame decoded).
  bool readPacket(AVPacket* packet, long long frameNumber);
  // The next decoded frame in presentation order; false after the last one.
  // Throws for damaged data, naming frame `frameNumber` (the one expected).
  bool decode(AVFrame* frame, long long frameNumber);
  // To the key frame at or before `timestamp` (the stream's time base: its
  // dts where packets have one, else its pts); false when the file cannot.
  bool seek(std::int64_t timestamp);

 private:
  [[noreturn]] void damaged(long long frameNumber, const std::string& what) const;
  // 1: a packet of the stream, 0: the end, else the read error.
  int nextPacket(AVPacket* packet);

  std::string mPath;
  MemoryFile mMemory{nullptr, 0, 0};
  std::unique_ptr<CLocalFile> mFile;
  std::unique_ptr<AVIOContext, IoFreer> mIo;
  std::unique_ptr<AVFormatContext, FormatCloser> mFormat;
  std::unique_ptr<AVCodecContext, CodecFreer> mCodec;
  PacketPtr mPacket;
  int mStream = -1;
  Orientation mOrientation;
  bool mDraining = false, mEnded = false;
  int mReadError = 0;  // after which the decoder is drained
};

// Colour conversion and resizing by libswscale into 8-bit RGB, then the
// display orientation.
class CConverter {
 public:
  // Frames of the input's declared size to `outWidth` x `outHeight` (upright).
  CConverter(const CVideoInput& input, int outWidth, int outHeight, bool resize);
  // `rgb` gets outWidth * outHeight * 3 bytes. Throws for a frame whose size
  // or pixel format differs from the first one's, naming `frameNumber`.
  void convert(const AVFrame* frame, long long frameNumber, std::vector<std::uint8_t>& rgb);

 private:
  const CVideoInput& mInput;
  int mOutWidth, mOutHeight, mScaledWidth, mScaledHeight;
  bool mResize;
  int mWidth = 0, mHeight = 0, mFormat = -1;
  std::unique_ptr<SwsContext, ScaleFreer> mScale;
  std::vector<std::uint8_t> mScaled;  // before the turn and mirror
};

}  // namespace NDetail
}  // namespace NVideo

#endif  // VORT_VIDEO_VIDEOINPUT_H
