// The video writer of Video.h: RGB frames padded to even sizes, converted to
// yuv420p by libswscale (BT.709 limited range), encoded by libavcodec
// (libx264, else libvpx-vp9) on the calling thread and muxed by libavformat;
// MP4 gets "+faststart", which rewrites the file at the end with its index
// first. joinVideos copies the packets of several such files into one,
// shifting each file's timestamps by the length of those before it.
extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <mutex>

#include "videoInput.h"
#include "vort/Video.h"

namespace NVideo {

using NDetail::errorText;
using NDetail::FramePtr;
using NDetail::PacketPtr;
using NImage::EImageFile;

namespace {

// The file is closed before the context that holds its handle is freed. After writeTrailer the
// handle is already null, and it is null too when openFile was never reached, so neither case
// closes anything here.
struct OutputCloser {
  void operator()(AVFormatContext* p) const {
    if (p->pb != nullptr && !(p->oformat->flags & AVFMT_NOFILE)) avio_closep(&p->pb);
    avformat_free_context(p);
  }
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;
using InputPtr = std::unique_ptr<AVFormatContext, NDetail::FormatCloser>;

// The log level is one setting for the whole of libavutil, so it is set once; errors are reported
// through EImageFile instead.
void quietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

const AVCodec* h264Encoder() { return avcodec_find_encoder_by_name("libx264"); }

// An output context for `container` writing to `path`, the file opened.
OutputPtr openOutput(const std::string& path, const std::string& container) {
  if (container != "mp4" && container != "webm")
    throw EImageFile(path, "unknown video container '" + container + "' (mp4 or webm)");
  // This allocates the context only: pb stays null until openFile. An encoder that cannot start
  // therefore leaves a file already at the path untouched.
  AVFormatContext* raw = nullptr;
  const int made = avformat_alloc_output_context2(&raw, nullptr, container.c_str(), path.c_str());
  if (made < 0 || raw == nullptr) throw EImageFile(path, errorText(made));
  return OutputPtr(raw);
}

void openFile(AVFormatContext* output, const std::string& path) {
  const int opened = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (opened < 0) throw EImageFile(path, errorText(opened));
}

// The stream's parameters must be complete by now. The muxer may also replace the stream's time
// base here, so packets are rescaled to it only afterwards.
void writeHeader(AVFormatContext* output, const std::string& path, const std::string& container) {
  AVDictionary* options = nullptr;
  if (container == "mp4") av_dict_set(&options, "movflags", "+faststart", 0);
  const int written = avformat_write_header(output, &options);
  // Freed before the check, because the muxer can leave entries behind and the throw would leak
  // them.
  av_dict_free(&options);
  if (written < 0) throw EImageFile(path, errorText(written));
}

// The close is checked as well, since buffered bytes may reach the disk only then and a full disk
// would otherwise go unnoticed. OutputCloser ignores that result.
void writeTrailer(AVFormatContext* output, const std::string& path) {
  const int written = av_write_trailer(output);
  if (written < 0) throw EImageFile(path, errorText(written));
  const int closed = avio_closep(&output->pb);
  if (closed < 0) throw EImageFile(path, errorText(closed));
}

}  // namespace

// True means H.264 will be used for MP4, false that only VP9 is there; with neither encoder it
// throws, so false still promises a usable one.
bool writesH264(const std::string& path) {
  quietLibraries();
  if (h264Encoder() != nullptr) return true;
  if (avcodec_find_encoder_by_name("libvpx-vp9") != nullptr) return false;
  throw EImageFile(path,
                   "this FFmpeg has neither the H.264 encoder libx264 nor the VP9 encoder libvpx");
}

class CVideoWriter::CImpl {
 public:
  CImpl(const std::string& path,
        const std::string& container,
        int width,
        int height,
        int rateNum,
        int rateDen)
      : mPath(path), mWidth(width), mHeight(height) {
    quietLibraries();
    if (width < 1 || height < 1 || rateNum < 1 || rateDen < 1)
      throw EImageFile(path, "a video needs a size and a frame rate above 0");
    // MP4 gets H.264 when libx264 is present and VP9 otherwise; WebM gets VP9 in either case. Any
    // other container name is refused by openOutput below.
    const bool h264 = container == "mp4" && writesH264(path);
    if (container == "webm") writesH264(path);  // throws when there is no encoder at all
    const AVCodec* codec = h264 ? h264Encoder() : avcodec_find_encoder_by_name("libvpx-vp9");
    if (codec == nullptr) throw EImageFile(path, "this FFmpeg has no VP9 encoder (libvpx)");
    mOutput = openOutput(path, container);

    // yuv420p stores one colour sample for each 2 x 2 block of pixels, so odd sizes grow by one: 5
    // x 3 becomes 6 x 4.
    mEvenWidth = width + width % 2;
    mEvenHeight = height + height % 2;
    mCodec.reset(avcodec_alloc_context3(codec));
    if (!mCodec) throw EImageFile(path, "out of memory");
    AVCodecContext* c = mCodec.get();
    c->width = mEvenWidth;
    c->height = mEvenHeight;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame, so write() can use the plain frame count as the timestamp. At
    // 30000/1001, frame 30 is shown at 30 * 1001 / 30000 = 1.001 s.
    c->time_base = AVRational{rateDen, rateNum};
    c->framerate = AVRational{rateNum, rateDen};
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    // One thread: the caller's pairs keep the processors busy, and the
    // bytes do not depend on the machine.
    c->thread_count = 1;
    // A key frame every two seconds or so, for seeking in a player.
    c->gop_size = std::max(1, std::min(600, 2 * rateNum / rateDen));
    // Such containers keep the codec's headers once in the file header, not in the packets. The
    // flag must be set before avcodec_open2, which then puts them into extradata.
    if (mOutput->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (h264) {
      // No B-frames: decoding order is presentation order, so parts join
      // by shifting their timestamps alone, without edit lists.
      c->max_b_frames = 0;
      av_dict_set(&options, "preset", "veryfast", 0);
      av_dict_set(&options, "crf", "20", 0);
    } else {
      // For libvpx a bit rate of 0 together with crf selects constant quality; with a rate set,
      // crf would only bound the quality.
      c->bit_rate = 0;
      av_dict_set(&options, "deadline", "realtime", 0);
      av_dict_set(&options, "cpu-used", "8", 0);
      av_dict_set(&options, "crf", "30", 0);
    }
    const int opened = avcodec_open2(c, codec, &options);
    av_dict_free(&options);
    if (opened < 0) throw EImageFile(path, "cannot start the encoder: " + errorText(opened));

    mStream = avformat_new_stream(mOutput.get(), nullptr);
    if (mStream == nullptr) throw EImageFile(path, "out of memory");
    // Only after avcodec_open2, because opening the encoder fills in the extradata that is copied
    // here.
    const int copied = avcodec_parameters_from_context(mStream->codecpar, c);
    if (copied < 0) throw EImageFile(path, errorText(copied));
    mStream->time_base = c->time_base;
    mStream->avg_frame_rate = c->framerate;
    openFile(mOutput.get(), path);
    writeHeader(mOutput.get(), path, container);

    // Both sides have the same size, so nothing is scaled but the colour planes, which are halved
    // in each direction.
    mScale.reset(sws_getContext(mEvenWidth, mEvenHeight, AV_PIX_FMT_RGB24, mEvenWidth, mEvenHeight,
                                AV_PIX_FMT_YUV420P, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr,
                                nullptr, nullptr));
    if (!mScale) throw EImageFile(path, "cannot convert RGB to yuv420p");
    // Full-range RGB in, BT.709 limited-range YUV out.
    sws_setColorspaceDetails(mScale.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    mFrame.reset(av_frame_alloc());
    mPacket.reset(av_packet_alloc());
    if (!mFrame || !mPacket) throw EImageFile(path, "out of memory");
    mFrame->format = AV_PIX_FMT_YUV420P;
    mFrame->width = mEvenWidth;
    mFrame->height = mEvenHeight;
    // av_frame_get_buffer works out the planes from the format and size, so these are set first.
    const int buffered = av_frame_get_buffer(mFrame.get(), 0);
    if (buffered < 0) throw EImageFile(path, errorText(buffered));
    mPadded.resize(static_cast<std::size_t>(mEvenWidth) * mEvenHeight * 3);
  }

  // Takes mHeight rows of mWidth * 3 bytes without gaps between them. The pixels are copied before
  // the call returns, so the caller may reuse its buffer.
  void write(const std::uint8_t* rgb) {
    if (mFinished) throw EImageFile(mPath, "the video is already complete");
    // Rows copied with the last pixel repeated, then the last row repeated.
    const std::size_t row = static_cast<std::size_t>(mWidth) * 3;
    const std::size_t evenRow = static_cast<std::size_t>(mEvenWidth) * 3;
    // For 5 x 3 pixels, row is 15 bytes and evenRow 18: each row gets its last 3 bytes again, and
    // row 3 is read from row min(3, 2) = 2.
    for (int y = 0; y < mEvenHeight; ++y) {
      const std::uint8_t* from = rgb + static_cast<std::size_t>(std::min(y, mHeight - 1)) * row;
      std::uint8_t* to = mPadded.data() + static_cast<std::size_t>(y) * evenRow;
      std::memcpy(to, from, row);
      if (mEvenWidth > mWidth) std::memcpy(to + row, from + row - 3, 3);
    }
    // The encoder may still hold a reference to the last frame's buffer; this gives the frame a
    // new buffer in that case, so that pixels not yet encoded are not overwritten.
    const int writable = av_frame_make_writable(mFrame.get());
    if (writable < 0) throw EImageFile(mPath, errorText(writable));
    const std::uint8_t* source[1] = {mPadded.data()};
    const int stride[1] = {static_cast<int>(evenRow)};
    sws_scale(mScale.get(), source, stride, 0, mEvenHeight, mFrame->data, mFrame->linesize);
    mFrame->pts = mFrames++;
    encode(mFrame.get());
  }

  // Must be called for a complete file: destroying the writer closes the file but writes neither
  // the frames still held in the encoder nor the trailer. A second call after success does
  // nothing.
  void finish() {
    if (mFinished) return;
    encode(nullptr);
    writeTrailer(mOutput.get(), mPath);
    mFinished = true;
  }

 private:
  // Sends a frame (null: the end) and writes every packet that comes out.
  void encode(const AVFrame* frame) {
    const int sent = avcodec_send_frame(mCodec.get(), frame);
    if (sent < 0) throw EImageFile(mPath, "encoding failed: " + errorText(sent));
    // One frame may yield no packet or several. EAGAIN means the encoder wants another frame,
    // AVERROR_EOF that it is empty after the null frame.
    for (;;) {
      const int received = avcodec_receive_packet(mCodec.get(), mPacket.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
      if (received < 0) throw EImageFile(mPath, "encoding failed: " + errorText(received));
      // From frame counts to the muxer's units: with a stream time base of 1/1000, frame 1 at 30
      // frames per second becomes 33.
      av_packet_rescale_ts(mPacket.get(), mCodec->time_base, mStream->time_base);
      mPacket->stream_index = mStream->index;
      // This call takes over the packet's data and leaves the packet blank, so the same one can be
      // filled again in the next round.
      const int written = av_interleaved_write_frame(mOutput.get(), mPacket.get());
      if (written < 0) throw EImageFile(mPath, errorText(written));
    }
  }

  std::string mPath;
  int mWidth, mHeight, mEvenWidth = 0, mEvenHeight = 0;
  OutputPtr mOutput;
  std::unique_ptr<AVCodecContext, NDetail::CodecFreer> mCodec;
  // Owned by mOutput, and so never freed on its own.
  AVStream* mStream = nullptr;
  std::unique_ptr<SwsContext, NDetail::ScaleFreer> mScale;
  FramePtr mFrame;
  PacketPtr mPacket;
  // The frame at its even size, reused by each write().
  std::vector<std::uint8_t> mPadded;
  // Frames written so far, which is also the timestamp of the next one.
  std::int64_t mFrames = 0;
  bool mFinished = false;
};

CVideoWriter::CVideoWriter(const std::string& path,
                           const std::string& container,
                           int width,
                           int height,
                           int rateNum,
                           int rateDen)
    : mImpl(new CImpl(path, container, width, height, rateNum, rateDen)) {}

CVideoWriter::~CVideoWriter() = default;

void CVideoWriter::write(const std::uint8_t* rgb) { mImpl->write(rgb); }

void CVideoWriter::finish() { mImpl->finish(); }

// Nothing is decoded. The first part defines the output's stream, and each later part must match
// it exactly, because the output has a single set of codec parameters for all packets.
void joinVideos(const std::vector<std::string>& parts,
                const std::string& path,
                const std::string& container) {
  quietLibraries();
  if (parts.empty()) throw EImageFile(path, "no videos to join");
  OutputPtr output = openOutput(path, container);
  AVStream* stream = nullptr;
  const AVCodecParameters* first = nullptr;
  // Keeps the first part open to the end, since first points into it and later parts are compared
  // with it.
  InputPtr firstInput;
  std::int64_t offset = 0;  // the end of the parts so far, in the output's time base
  PacketPtr packet(av_packet_alloc());
  if (!packet) throw EImageFile(path, "out of memory");
  for (const std::string& part : parts) {
    AVFormatContext* raw = nullptr;
    const int opened = avformat_open_input(&raw, part.c_str(), nullptr, nullptr);
    if (opened < 0) throw EImageFile(part, errorText(opened));
    InputPtr input(raw);
    const int found = avformat_find_stream_info(raw, nullptr);
    if (found < 0) throw EImageFile(part, errorText(found));
    if (raw->nb_streams != 1 || raw->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
      throw EImageFile(part, "not a video of one stream");
    const AVStream* in = raw->streams[0];
    const AVCodecParameters* p = in->codecpar;
    if (stream == nullptr) {
      stream = avformat_new_stream(output.get(), nullptr);
      if (stream == nullptr) throw EImageFile(path, "out of memory");
      const int copied = avcodec_parameters_copy(stream->codecpar, p);
      if (copied < 0) throw EImageFile(path, errorText(copied));
      // The tag belongs to the part's container; 0 lets the output's muxer choose its own.
      stream->codecpar->codec_tag = 0;
      stream->time_base = in->time_base;
      stream->avg_frame_rate = in->avg_frame_rate;
      openFile(output.get(), path);
      writeHeader(output.get(), path, container);
      first = p;
      firstInput = std::move(input);
      raw = firstInput.get();
    } else if (p->codec_id != first->codec_id || p->width != first->width ||
               p->height != first->height || p->format != first->format ||
               p->extradata_size != first->extradata_size ||
               (p->extradata_size > 0 &&
                std::memcmp(p->extradata, first->extradata,
                            static_cast<std::size_t>(p->extradata_size)) != 0)) {
      // Extradata is compared byte for byte: a decoder would read this part's packets with the
      // first part's headers.
      throw EImageFile(part, "was encoded otherwise than " + parts.front());
    }
    // Starts at offset, so a part without packets adds no time.
    std::int64_t end = offset;
    for (;;) {
      const int read = av_read_frame(raw, packet.get());
      if (read == AVERROR_EOF) break;
      if (read < 0) throw EImageFile(part, errorText(read));
      // Each part has its own time base, so its timestamps are converted first; offset is already
      // in the output's units.
      av_packet_rescale_ts(packet.get(), raw->streams[0]->time_base, stream->time_base);
      if (packet->pts != AV_NOPTS_VALUE) {
        packet->pts += offset;
        // The end is the latest timestamp plus its duration. In a time base of 1/15360, 60 frames
        // of 512 ticks end at 59 * 512 + 512 = 30720, where the next part's timestamp 0 lands.
        end = std::max(end, packet->pts + std::max<std::int64_t>(packet->duration, 0));
      }
      // Shifted by the same amount as pts, which keeps their distance and lets decoding times go
      // on rising from part to part.
      if (packet->dts != AV_NOPTS_VALUE) packet->dts += offset;
      packet->stream_index = 0;
      // The byte position was that in the part's file and means nothing in the output.
      packet->pos = -1;
      const int written = av_interleaved_write_frame(output.get(), packet.get());
      if (written < 0) throw EImageFile(path, errorText(written));
    }
    offset = end;
  }
  // Once, after the last part; if a part fails before this, the output is left without its
  // trailer.
  writeTrailer(output.get(), path);
}

}  // namespace NVideo
