// Demuxing and decoding: libavformat reads the file (videoFile.cpp) or bytes
// in memory through an AVIOContext and picks its best video stream; libavcodec decodes
// it, frames coming out in presentation order. The declared frame size is
// checked against kMaxFlowPixels before anything is decoded, and the decoder
// is told the same limit (max_pixels), so a file that lies about its size
// cannot make it allocate more. Damaged data ends the decoding with the
// number of the frame it was in; the libraries print nothing.
#include "videoInput.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "vort/Image.h"
#include "vort/vortmiddlebury.h"

namespace NVideo {
namespace NDetail {
namespace {

constexpr int kIoBufferBytes = 1 << 15;
// Packets demuxed at most to find the first video packet of a container that
// announces no streams in its header.
constexpr int kDiscoveryPackets = 1000;

void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

int readMemory(void* opaque, std::uint8_t* buffer, int size) {
  MemoryFile* m = static_cast<MemoryFile*>(opaque);
  const std::int64_t left = static_cast<std::int64_t>(m->size) - m->position;
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(left < size ? left : size);
  std::memcpy(buffer, m->bytes + m->position, static_cast<std::size_t>(n));
  m->position += n;
  return n;
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  MemoryFile* m = static_cast<MemoryFile*>(opaque);
  const std::int64_t size = static_cast<std::int64_t>(m->size);
  if (whence & AVSEEK_SIZE) return size;
  whence &= ~AVSEEK_FORCE;
  std::int64_t to;
  if (whence == SEEK_SET)
    to = offset;
  else if (whence == SEEK_CUR)
    to = m->position + offset;
  else if (whence == SEEK_END)
    to = size + offset;
  else
    return AVERROR(EINVAL);
  if (to < 0 || to > size) return AVERROR(EINVAL);
  m->position = to;
  return to;
}

// The orientation the ffmpeg program gives a display matrix: its angle
// rounded to whole degrees in [0, 360), then for
//     90: a clockwise turn, or the transpose when m[3] > 0 (turn and mirror);
//    180: a left-right mirror when m[0] < 0, an upside-down one when m[4] < 0
//         (both: a turn by 180);
//    270: a counterclockwise turn, or the anti-transpose when m[3] < 0;
//      0: an upside-down mirror when m[4] < 0.
// An upside-down mirror is a turn by 180 then a left-right mirror. Other
// angles (and a matrix without a scale) are not applied.
Orientation orientationOf(const AVStream* stream) {
  Orientation o;
  const std::uint8_t* side = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
  if (side == nullptr) return o;
  std::int32_t m[9];
  std::memcpy(m, side, sizeof m);
  double theta = -std::round(av_display_rotation_get(m));
  if (std::isnan(theta)) return o;
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  if (std::fabs(theta - 90) < 1.0) {
    o.rotation = 90;
    o.mirrored = m[3] > 0;
  } else if (std::fabs(theta - 180) < 1.0) {
    const bool leftRight = m[0] < 0, upsideDown = m[4] < 0;
    o.rotation = upsideDown ? 180 : 0;
    o.mirrored = leftRight != upsideDown;
  } else if (std::fabs(theta - 270) < 1.0) {
    o.rotation = 270;
    o.mirrored = m[3] < 0;
  } else if (std::fabs(theta) < 1.0 && m[4] < 0) {
    o.rotation = 180;
    o.mirrored = true;
  }
  return o;
}

// The video stream of a container that announces its streams only in its
// packets (FLV, MPEG-PS), or -1: packets are demuxed, not decoded, until one
// of a video stream comes, then the reading starts again from the first
// packet, the streams kept. (avformat_find_stream_info would find it too,
// but would decode its first frames before the size limit can be set on it.)
int discoverStream(AVFormatContext* format) {
  const std::int64_t start = avio_tell(format->pb);
  PacketPtr packet(av_packet_alloc());
  int best = -1;
  for (int n = 0; packet && best < 0 && n < kDiscoveryPackets; ++n) {
    if (av_read_frame(format, packet.get()) < 0) break;
    av_packet_unref(packet.get());
    best = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  }
  if (start < 0 || avio_seek(format->pb, start, SEEK_SET) < 0) return -1;
  avformat_flush(format);
  return best;
}

}  // namespace

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(code, text, sizeof text) < 0) return "error " + std::to_string(code);
  return text;
}

CVideoInput::CVideoInput(const std::string& path,
                         const unsigned char* bytes,
                         std::size_t size,
                         long long maxPixels)
    : mPath(path), mPacket(av_packet_alloc()) {
  quietLibraries();
  using NImage::EImageFile;
  if (!mPacket) throw EImageFile(path, "out of memory");
  void* opaque;
  int (*readBytes)(void*, std::uint8_t*, int);
  std::int64_t (*seekBytes)(void*, std::int64_t, int);
  if (bytes != nullptr) {
    mMemory = {bytes, size, 0};
    opaque = &mMemory;
    readBytes = readMemory;
    seekBytes = seekMemory;
  } else {
    mFile.reset(new CLocalFile(path));
    opaque = mFile.get();
    readBytes = CLocalFile::read;
    seekBytes = CLocalFile::seek;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  AVIOContext* io = buffer == nullptr ? nullptr
                                      : avio_alloc_context(buffer, kIoBufferBytes, 0, opaque,
                                                           readBytes, nullptr, seekBytes);
  if (io == nullptr) {
    av_free(buffer);
    throw EImageFile(path, "out of memory");
  }
  mIo.reset(io);
  mFormat = openContainer(io, path);
  AVFormatContext* format = mFormat.get();

  int best = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (best < 0 && (format->ctx_flags & AVFMTCTX_NOHEADER)) best = discoverStream(format);
  if (best < 0) throw EImageFile(path, "no video stream");
  mStream = best;
  for (unsigned s = 0; s < format->nb_streams; ++s)
    if (static_cast<int>(s) != mStream) format->streams[s]->discard = AVDISCARD_ALL;
  AVCodecParameters* parameters = stream()->codecpar;
  if (maxPixels <= 0 || maxPixels > kMaxFlowPixels) maxPixels = kMaxFlowPixels;
  auto checkSize = [&] {
    if (static_cast<long long>(parameters->width) * parameters->height > maxPixels)
      throw EImageFile(path, "frame of " + std::to_string(parameters->width) + " x " +
                                 std::to_string(parameters->height) +
                                 " pixels is above the limit of " + std::to_string(maxPixels) +
                                 " pixels");
  };
  checkSize();
  auto findDecoder = [&] {
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (decoder == nullptr)
      throw EImageFile(path, std::string("unsupported codec '") +
                                 avcodec_get_name(parameters->codec_id) + "'");
    return decoder;
  };
  findDecoder();
  // The stream's parameters (pixel format, size) as the first frames show
  // them, decoded with the same size limit.
  std::vector<AVDictionary*> options(format->nb_streams, nullptr);
  av_dict_set_int(&options[static_cast<std::size_t>(mStream)], "max_pixels", maxPixels, 0);
  const int found = avformat_find_stream_info(format, options.data());
  for (AVDictionary*& d : options) av_dict_free(&d);
  if (found < 0) throw EImageFile(path, "not a video (" + errorText(found) + ")");
  if (parameters->width <= 0 || parameters->height <= 0)
    throw EImageFile(path, "the video stream declares no frame size");
  checkSize();
  // The codec as the frames show it (raw MPEG video is taken for MPEG-1 until
  // they say MPEG-2).
  const AVCodec* decoder = findDecoder();

  mCodec.reset(avcodec_alloc_context3(decoder));
  if (!mCodec) throw EImageFile(path, "out of memory");
  const int copied = avcodec_parameters_to_context(mCodec.get(), parameters);
  if (copied < 0) throw EImageFile(path, "unsupported stream (" + errorText(copied) + ")");
  mCodec->pkt_timebase = stream()->time_base;
  mCodec->max_pixels = maxPixels;
  // Threads of the decoder's own: frame threads hold frames back, slice
  // threads do not; either way the output order is the same.
  mCodec->thread_count = 0;
  const int codecOpened = avcodec_open2(mCodec.get(), decoder, nullptr);
  if (codecOpened < 0)
    throw EImageFile(path, std::string("unsupported codec '") + decoder->name + "' (" +
                               errorText(codecOpened) + ")");
  mOrientation = orientationOf(stream());
}

bool CVideoInput::timestampsNumberFrames() const {
  // Containers whose packets carry presentation timestamps that are read
  // again identically after a seek, and codecs that give one frame per packet.
  const std::string container = mFormat->iformat->name;
  if (container.find("mov") == std::string::npos && container.find("matroska") == std::string::npos)
    return false;
  switch (stream()->codecpar->codec_id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_MJPEG:
    case AV_CODEC_ID_VP9:
    case AV_CODEC_ID_AV1:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG1VIDEO:
      return true;
    default:
      return false;
  }
}

bool CVideoInput::countsFrames() const {
  return std::string(mFormat->iformat->name).find("mov") != std::string::npos;
}

void CVideoInput::damaged(long long frameNumber, const std::string& what) const {
  throw NImage::EImageFile(
      mPath, "damaged data at frame " + std::to_string(frameNumber) + " (" + what + ")");
}

int CVideoInput::nextPacket(AVPacket* packet) {
  for (;;) {
    av_packet_unref(packet);
    const int read = av_read_frame(mFormat.get(), packet);
    if (read == AVERROR_EOF) return 0;
    if (read < 0) return read;
    if (packet->stream_index != mStream) continue;
    if (packet->flags & AV_PKT_FLAG_CORRUPT) return AVERROR_INVALIDDATA;
    return 1;
  }
}

bool CVideoInput::readPacket(AVPacket* packet, long long frameNumber) {
  const int read = nextPacket(packet);
  if (read < 0) damaged(frameNumber + 1, errorText(read));
  return read > 0;
}

bool CVideoInput::decode(AVFrame* frame, long long frameNumber) {
  for (;;) {
    const int received = avcodec_receive_frame(mCodec.get(), frame);
    if (received == 0) {
      if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT))
        damaged(frameNumber, "the decoder reports errors");
      return true;
    }
    // Data that could not be read ends the stream after the frames already
    // sent to the decoder.
    if (received == AVERROR_EOF) {
      mEnded = true;
      if (mReadError != 0) damaged(frameNumber, errorText(mReadError));
      return false;
    }
    if (received != AVERROR(EAGAIN)) damaged(frameNumber, errorText(received));
    if (mEnded) return false;
    int sent;
    const int read = mDraining ? 0 : nextPacket(mPacket.get());
    if (read > 0) {
      sent = avcodec_send_packet(mCodec.get(), mPacket.get());
    } else {
      if (read < 0) mReadError = read;
      mDraining = true;
      sent = avcodec_send_packet(mCodec.get(), nullptr);
    }
    if (sent == AVERROR_EOF) {
      mEnded = true;
      if (mReadError != 0) damaged(frameNumber, errorText(mReadError));
      return false;
    }
    if (sent < 0 && sent != AVERROR(EAGAIN)) damaged(frameNumber, errorText(sent));
  }
}

bool CVideoInput::seek(std::int64_t timestamp) {
  if (av_seek_frame(mFormat.get(), mStream, timestamp, AVSEEK_FLAG_BACKWARD) < 0) return false;
  avcodec_flush_buffers(mCodec.get());
  mDraining = mEnded = false;
  mReadError = 0;
  return true;
}

}  // namespace NDetail
}  // namespace NVideo
