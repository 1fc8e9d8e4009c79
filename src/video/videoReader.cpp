// The frame source of a video: numbers the decoded frames from 1 in
// presentation order, selects the range, converts the selected frames and
// hands them out through a bounded queue filled by a decoding thread.
//
// A range starting at frame s > 1 need not decode the frames before it. The
// packets are demuxed (not decoded) from the file's start until s + kReorder
// of them are known; their presentation timestamps, sorted, number the frames
// (packets flagged for discarding by an edit list give no frame). Decoding
// then starts at the key frame before the one that precedes frame s (one
// group of pictures earlier, so that the leading pictures of an open group
// are whole), and each decoded frame is numbered by its timestamp's rank. The
// numbers are checked up to frame s: the first frame must be a key frame with
// a known timestamp and each next one the next number. When any of this does
// not hold (no timestamps, equal timestamps, a container or codec not known to
// keep one frame per packet, a failed seek) the file is decoded from its
// start, counting frames, which is what the numbers mean.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "videoInput.h"
#include "vort/Video.h"
#include "vort/vortmiddlebury.h"

namespace NVideo {

using NDetail::CConverter;
using NDetail::CVideoInput;
using NImage::EImageFile;

namespace {

// Frames a decoder may hold back before presenting one (more than any
// codec's reordering depth).
constexpr long long kReorder = 64;

long long roundedRatio(long long a, long long b, long long c) {  // a * b / c to nearest
  return (2 * a * b + c) / (2 * c);
}

// Where decoding starts for frame `start`, and the numbers of the
// timestamps up to it. False when the timestamps cannot number the frames.
struct SeekPlan {
  std::int64_t seekTo = 0;
  std::map<std::int64_t, long long> numberOf;  // pts -> frame number
  long long frames = 0;                        // frames found (at most start + kReorder)
};

bool planSeek(CVideoInput& input, long long start, SeekPlan& plan) {
  if (!input.timestampsNumberFrames()) return false;
  std::vector<NDetail::PacketStamp> packets;
  NDetail::PacketPtr packet(av_packet_alloc());
  if (!packet) return false;
  std::vector<std::int64_t> stamps;
  while (static_cast<long long>(stamps.size()) < start + kReorder &&
         input.readPacket(packet.get(), 0)) {
    if (packet->pts == AV_NOPTS_VALUE) return false;
    const bool discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
    packets.push_back({packet->pts, packet->dts, (packet->flags & AV_PKT_FLAG_KEY) != 0, discard});
    if (!discard) stamps.push_back(packet->pts);
  }
  std::sort(stamps.begin(), stamps.end());
  if (std::adjacent_find(stamps.begin(), stamps.end()) != stamps.end()) return false;
  plan.frames = static_cast<long long>(stamps.size());
  if (plan.frames < start) return true;  // the range is past the end
  const std::int64_t target = stamps[static_cast<std::size_t>(start - 1)];
  for (std::size_t i = 0; i < static_cast<std::size_t>(start); ++i)
    plan.numberOf[stamps[i]] = static_cast<long long>(i) + 1;
  // The last two key frames at or before the target in presentation order.
  const NDetail::PacketStamp* keys[2] = {nullptr, nullptr};
  for (const NDetail::PacketStamp& p : packets)
    if (p.key && p.pts <= target) {
      keys[0] = keys[1];
      keys[1] = &p;
    }
  const NDetail::PacketStamp* from = keys[0] != nullptr ? keys[0] : keys[1];
  if (from == nullptr) return false;
  plan.seekTo = from->dts != AV_NOPTS_VALUE ? from->dts : from->pts;
  return true;
}

}  // namespace

bool available() { return true; }

void outputSize(const std::string& path,
                const VideoRange& range,
                int width,
                int height,
                int& outWidth,
                int& outHeight) {
  outWidth = width;
  outHeight = height;
  if (range.width > 0 || range.height > 0) {
    if (range.width <= 0 || range.height <= 0)
      throw EImageFile(path, "a resize needs both a width and a height");
    outWidth = range.width;
    outHeight = range.height;
  } else if (range.shortSide > 0) {
    if (width <= height) {
      outWidth = range.shortSide;
      outHeight = static_cast<int>(std::max(1LL, roundedRatio(height, range.shortSide, width)));
    } else {
      outHeight = range.shortSide;
      outWidth = static_cast<int>(std::max(1LL, roundedRatio(width, range.shortSide, height)));
    }
  }
  const long long most =
      range.maxPixels > 0 && range.maxPixels < kMaxFlowPixels ? range.maxPixels : kMaxFlowPixels;
  if (static_cast<long long>(outWidth) * outHeight > most)
    throw EImageFile(path, "frames of " + std::to_string(outWidth) + " x " +
                               std::to_string(outHeight) + " pixels are above the limit of " +
                               std::to_string(most) + " pixels");
}

namespace {

VideoInfo infoOf(const CVideoInput& input, const VideoRange& range) {
  VideoInfo info;
  info.sourceWidth = input.width();
  info.sourceHeight = input.height();
  info.rotation = input.orientation().rotation;
  info.mirrored = input.orientation().mirrored;
  info.codec = input.codecName();
  // The average rate where the container knows it, else the stream's base rate.
  // The average is frames over duration, so a 30000/1001 clip may say
  // 8990/300 (29.966) or 989/33, and the base rate may be rounded (30/1): the
  // average is taken as the nearest of the base rate and the broadcast rates
  // N and N * 1000/1001 around it, when that is within 1 % of it.
  AVRational rate = input.stream()->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) {
    rate = input.stream()->r_frame_rate;
  } else {
    const double fps = av_q2d(rate);
    const long long whole = std::llround(fps), ntsc = std::llround(fps * 1.001);
    AVRational candidates[3] = {input.stream()->r_frame_rate, AVRational{0, 1}, AVRational{0, 1}};
    if (whole >= 1 && whole <= 1000000) candidates[1] = AVRational{static_cast<int>(whole), 1};
    if (ntsc >= 1 && ntsc <= 1000000)
      candidates[2] = AVRational{static_cast<int>(ntsc * 1000), 1001};
    double nearest = 0.01 * fps;
    for (const AVRational& candidate : candidates) {
      if (candidate.num <= 0 || candidate.den <= 0) continue;
      const double distance = std::fabs(av_q2d(candidate) - fps);
      if (distance < nearest) {
        nearest = distance;
        rate = candidate;
      }
    }
  }
  if (rate.num > 0 && rate.den > 0) {
    info.rateNum = rate.num;
    info.rateDen = rate.den;
  }
  const bool turned = info.rotation == 90 || info.rotation == 270;
  outputSize(input.path(), range, turned ? info.sourceHeight : info.sourceWidth,
             turned ? info.sourceWidth : info.sourceHeight, info.width, info.height);
  // MP4 and MOV count their samples; other containers' counts are in other
  // units (AVI's in its time base) or absent.
  if (input.countsFrames() && input.stream()->nb_frames > 0)
    info.frames = input.stream()->nb_frames;
  return info;
}

// Frame numbers, counts and steps above this are refused: the reader adds
// to them (start + kReorder) in 64 bits.
constexpr long long kMostFrames = 1LL << 62;

void checkRange(const std::string& path, const VideoRange& range) {
  const std::string most = std::to_string(kMostFrames);
  if (range.start < 1) throw EImageFile(path, "the first frame number must be 1 or more");
  if (range.start > kMostFrames)
    throw EImageFile(path, "the first frame number must be at most " + most);
  if (range.count < 0) throw EImageFile(path, "the frame count must be 0 (all) or more");
  if (range.count > kMostFrames) throw EImageFile(path, "the frame count must be at most " + most);
  if (range.step < 1) throw EImageFile(path, "the step must be 1 or more");
  if (range.step > kMostFrames) throw EImageFile(path, "the step must be at most " + most);
  if (range.shortSide < 0 || range.width < 0 || range.height < 0)
    throw EImageFile(path, "sizes must be more than 0");
}

}  // namespace

VideoInfo videoInfo(const std::string& path, const VideoRange& range, bool countPackets) {
  checkRange(path, range);
  CVideoInput input(path, nullptr, 0, range.maxPixels);
  VideoInfo info = infoOf(input, range);
  if (info.frames < 0 && countPackets) {
    NDetail::PacketPtr packet(av_packet_alloc());
    long long frames = 0;
    while (input.readPacket(packet.get(), frames))
      if (!(packet->flags & AV_PKT_FLAG_DISCARD)) ++frames;
    info.frames = frames;
  }
  return info;
}

class CVideoReader::CImpl {
 public:
  CImpl(const std::string& path,
        const unsigned char* bytes,
        std::size_t size,
        const VideoRange& range)
      : mPath(path), mBytes(bytes), mSize(size), mRange(range) {
    checkRange(path, range);
    mInput.reset(new CVideoInput(path, bytes, size, range.maxPixels));
    mInfo = infoOf(*mInput, range);
    mThread = std::thread([this] { decodeAll(); });
  }

  ~CImpl() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mChanged.notify_all();
    mThread.join();
  }

  const VideoInfo& info() const { return mInfo; }

  bool more() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return !mQueue.empty() || mDone; });
    if (!mQueue.empty()) return true;
    if (mError) std::rethrow_exception(mError);
    return false;
  }

  bool next(long long& number, std::vector<std::uint8_t>& rgb) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [this] { return !mQueue.empty() || mDone; });
    if (mQueue.empty()) {
      if (mError) std::rethrow_exception(mError);
      return false;
    }
    number = mQueue.front().number;
    rgb.swap(mQueue.front().rgb);
    mQueue.pop_front();
    lock.unlock();
    mChanged.notify_all();
    return true;
  }

 private:
  struct Item {
    long long number;
    std::vector<std::uint8_t> rgb;
  };

  // The decoding thread: every exception reaches the reader after the
  // frames before it.
  void decodeAll() {
    try {
      decodeRange();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mMutex);
      mError = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mDone = true;
    }
    mChanged.notify_all();
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStop;
  }

  // Seen by the reader's thread after next() returns false (mDone is set
  // under the same lock afterwards).
  void reachedEnd(long long frames) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInfo.framesAtEnd = frames;
  }

  // Frames numbered from the file's start, or after a seek (see above).
  void decodeRange() {
    const long long start = mRange.start;
    long long number = 0;  // of the last frame decoded
    NDetail::FramePtr frame(av_frame_alloc());
    if (!frame) throw EImageFile(mPath, "out of memory");
    if (start > 1) {
      SeekPlan plan;
      bool planned = planSeek(*mInput, start, plan);
      if (planned && plan.frames < start) {  // no frame in the range
        reachedEnd(plan.frames);
        return;
      }
      planned = planned && mInput->seek(plan.seekTo);
      if (planned) {
        // Frames up to `start` numbered by their timestamps.
        bool exact = true;
        while (exact && number < start - 1) {
          if (stopped() || !mInput->decode(frame.get(), number + 1)) {
            exact = false;
            break;
          }
          const std::int64_t pts =
              frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
          const auto found = plan.numberOf.find(pts);
          if (found == plan.numberOf.end() || found->second >= start ||
              (number == 0 ? !frame->key_frame : found->second != number + 1))
            exact = false;
          else
            number = found->second;
        }
        if (exact && number == start - 1) {
          number = emitFrom(frame.get(), number);
          return;
        }
      }
      if (stopped()) return;
      mInput.reset(new CVideoInput(mPath, mBytes, mSize, mRange.maxPixels));
      number = 0;
    }
    emitFrom(frame.get(), number);
  }

  // Decodes on after frame `number`, handing out the frames of the range.
  long long emitFrom(AVFrame* frame, long long number) {
    const bool turned = mInfo.rotation == 90 || mInfo.rotation == 270;
    const bool resize = mInfo.width != (turned ? mInfo.sourceHeight : mInfo.sourceWidth) ||
                        mInfo.height != (turned ? mInfo.sourceWidth : mInfo.sourceHeight);
    CConverter converter(*mInput, mInfo.width, mInfo.height, resize);
    long long emitted = 0;
    while (mRange.count == 0 || emitted < mRange.count) {
      if (stopped()) break;
      if (!mInput->decode(frame, number + 1)) {
        reachedEnd(number);
        break;
      }
      ++number;
      if (number < mRange.start || (number - mRange.start) % mRange.step != 0) continue;
      Item item{number, {}};
      converter.convert(frame, number, item.rgb);
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait(lock, [this] { return mQueue.size() < kVideoQueueFrames || mStop; });
      if (mStop) break;
      mQueue.push_back(std::move(item));
      lock.unlock();
      mChanged.notify_all();
      ++emitted;
    }
    return number;
  }

  std::string mPath;
  const unsigned char* mBytes;
  std::size_t mSize;
  VideoRange mRange;
  std::unique_ptr<CVideoInput> mInput;
  VideoInfo mInfo;

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Item> mQueue;
  std::exception_ptr mError;
  bool mDone = false, mStop = false;
  std::thread mThread;
};

CVideoReader::CVideoReader(const std::string& path, const VideoRange& range)
    : mImpl(new CImpl(path, nullptr, 0, range)) {}

CVideoReader::CVideoReader(const unsigned char* bytes,
                           std::size_t size,
                           const std::string& name,
                           const VideoRange& range)
    : mImpl(new CImpl(name, bytes, size, range)) {}

CVideoReader::~CVideoReader() = default;

const VideoInfo& CVideoReader::info() const { return mImpl->info(); }

bool CVideoReader::next(long long& number, std::vector<std::uint8_t>& rgb) {
  return mImpl->next(number, rgb);
}

bool CVideoReader::next(long long& number, CTensor<float>& frame) {
  std::vector<std::uint8_t> rgb;
  if (!mImpl->next(number, rgb)) return false;
  const int W = info().width, H = info().height;
  frame.setSize(W, H, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        frame(x, y, c) = rgb[(static_cast<std::size_t>(y) * W + x) * 3 + c];
  return true;
}

bool CVideoReader::more() { return mImpl->more(); }

}  // namespace NVideo
