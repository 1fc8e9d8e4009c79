// vort flow --video: the pairs of a video's frames through the runner of
// flowCommand.cpp, with a frame source that reads the video as it goes (see
// vort/Video.h). Outputs are DIR/frame_NNNNNN.flo and the like, NNNNNN the
// number of the pair's first frame; the range options are shared with
// `vort frames`, which writes the frames these pairs are computed on.
#include "videoFrames.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "command.h"
#include "frameSource.h"
#include "pairOutputs.h"
#include "vort/Driver.h"
#include "vort/Video.h"

namespace NCommand {
namespace {

// Turns the frames a range selects from one video into the frame source that the pair runner draws
// on. open() starts the reader and decodes the first frame, take() hands out the frames in order,
// and the list of their numbers then names messages and output files. The option functions below
// fill and check the selection that becomes the reader's range, so they have to run first.
constexpr long long kMaxFrameNumber = 999999999LL;

// Accepts 1 to `most`. strtoll itself allows leading blanks and a sign, so "+5" passes, while "-5"
// parses and then fails the range test.
long long parseWhole(const std::string& option, const std::string& text, long long most) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on overflow, so an ERANGE left by an earlier call would refuse a good
  // number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // The end test refuses "12x". Empty text needs its own test, since there `end` equals `begin +
  // 0` and would pass.
  if (text.empty() || end != begin + text.size())
    throw EUsage(option + ": '" + text + "' is not a whole number");
  if (errno == ERANGE || value < 1 || value > most)
    throw EUsage(option + ": " + text + " is out of range (1 to " + std::to_string(most) + ")");
  return value;
}

// Frames of a video, read ahead by the library's reader.
class CVideoFrames : public CFrameSource {
 public:
  // Opens nothing and keeps a reference: the options must outlive this object.
  explicit CVideoFrames(const FlowOptions& o) : mOptions(o), mPath(o.video.path) {}

  // Success guarantees a decoded first frame and at least one more to come, so one pair exists.
  // The other methods that use mReader rely on open() having created it.
  bool open() override {
    try {
      mReader.reset(new NVideo::CVideoReader(mPath, rangeOf(mOptions.video)));
      const NVideo::VideoInfo& info = mReader->info();
      if (info.width < 2 || info.height < 2)
        return fail(mPath, "frames of " + std::to_string(info.width) + " x " +
                               std::to_string(info.height) + " pixels are smaller than 2 x 2"),
               false;
      // The order matters: next() consumes the first frame, then more() asks for a second one
      // without taking it.
      if (!mReader->next(mNumber, mFirst) || !mReader->more()) {
        mTooFew = true;
        return fail(mPath, "fewer than 2 frames in the range " + rangeText(mOptions.video) +
                               lengthText(mReader->info())),
               false;
      }
    } catch (const NImage::EImageFile& e) {
      return fail(e.path(), e.reason()), false;
    }
    mNumbers.push_back(mNumber);
    return true;
  }

  std::size_t knownCount() const override {
    const long long frames = mReader->info().frames;
    const VideoSelection& v = mOptions.video;
    // Without the container's count, --count bounds the range (the end, when
    // the video holds fewer, corrects it).
    if (frames < 0) return v.count > 0 ? static_cast<std::size_t>(v.count) : 0;
    // Without this test a start past the end could still count a frame: 5 frames, start 7, step 5
    // gives -2 / 5 + 1 = 1.
    if (frames < v.start) return 0;
    // Frames count from 1. With 100 frames, start 10 and step 20 this is 90 / 20 + 1 = 5: frames
    // 10, 30, 50, 70 and 90.
    long long selected = (frames - v.start) / v.step + 1;
    if (v.count > 0 && v.count < selected) selected = v.count;
    return static_cast<std::size_t>(selected);
  }

  // Frames come strictly in sequence. Beyond 0 the index is not used to seek, so a caller must ask
  // for 0, 1, 2 and so on, each once.
  Taken take(std::size_t i, CTensor<float>& frame) override {
    if (i == 0) {
      frame = mFirst;
      // Drops the member's copy once it is handed out; a second take(0) would get this empty
      // tensor.
      mFirst = CTensor<float>();
      return Taken::frame;
    }
    try {
      if (!mReader->next(mNumber, frame)) return Taken::end;
    } catch (const NImage::EImageFile& e) {
      fail(e.path(), e.reason());
      return Taken::failed;
    }
    // Recorded only after a successful read, so mNumbers[i] belongs to frame i as delivered.
    mNumbers.push_back(mNumber);
    return Taken::frame;
  }

  // For a frame not yet taken the answer is about the next one, whatever `i` is.
  bool has(std::size_t i) override {
    if (i < mNumbers.size()) return true;
    try {
      return mReader->more();
    } catch (const NImage::EImageFile&) {
      return true;  // take() reports it
    }
  }

  // The container's count is not a promise: a video may end before it (an
  // edit list that drops frames, a short last group). That is no damage:
  // the pairs that exist are written and this line says what was found.
  std::string endNote() const override {
    const NVideo::VideoInfo& info = mReader->info();
    // framesAtEnd is negative until the reader has reached the end. An unknown container count is
    // negative too and gives no note.
    if (info.framesAtEnd < 0 || info.frames <= info.framesAtEnd) return std::string();
    return mPath + ": " + std::to_string(info.framesAtEnd) + " frames decoded, the container said " +
           std::to_string(info.frames);
  }

  bool tooFewFrames() const override { return mTooFew; }

  std::string name(std::size_t i) const override {
    return mPath + ": frame " + std::to_string(mNumbers[i]);
  }

  bool rate(int& num, int& den) const override {
    num = mReader->info().rateNum;
    den = mReader->info().rateDen;
    return num > 0 && den > 0;
  }

  // Pair i needs the numbers of frames i and i + 1, so both must have been taken before this call.
  bool outputs(std::size_t i, PairOutputs& out) override {
    std::string base = mOptions.output;
    // An empty output stays empty, as adding '/' would point at the root folder.
    if (!base.empty() && base.back() != '/') base += '/';
    base += frameStem(mNumbers[i]);
    out = outputsOfBase(mOptions, base, mOptions.pictures);
    if (mOptions.formats.frames != FrameFiles::none) {
      const std::string folder = base.substr(0, base.size() - frameStem(mNumbers[i]).size());
      // Only the first pair names its first frame; every later one was already the second frame of
      // the pair before, so no frame is named twice.
      if (i == 0) out.firstFrame = frameFileOf(mOptions.formats, folder, frameStem(mNumbers[0]));
      out.secondFrame = frameFileOf(mOptions.formats, folder, frameStem(mNumbers[i + 1]));
    }
    const std::vector<std::string> names = out.names();
    std::string output, input;
    // Compares file identity rather than spelling, so a link to the video is caught as well.
    if (NDriver::overwrittenInput(names, {mPath}, output, input)) {
      fail(output, "is the input video " + input + "; refusing to overwrite it");
      return false;
    }
    return true;
  }

 private:
  const FlowOptions& mOptions;
  std::string mPath;
  std::unique_ptr<NVideo::CVideoReader> mReader;
  CTensor<float> mFirst;
  long long mNumber = 0;
  std::vector<long long> mNumbers;  // of the frames taken
  bool mTooFew = false;
};

}  // namespace

NVideo::VideoRange rangeOf(const VideoSelection& v) {
  NVideo::VideoRange range;
  range.start = v.start;
  range.count = v.count;
  range.step = v.step;
  range.width = v.width;
  range.height = v.height;
  range.shortSide = v.shortSide;
  return range;
}

std::string rangeText(const VideoSelection& v) {
  std::string text = "from frame " + std::to_string(v.start);
  if (v.step > 1) text += " in steps of " + std::to_string(v.step);
  if (v.count > 0) text += ", " + countText(v.count, "frame") + " at most";
  return text;
}

std::string lengthText(const NVideo::VideoInfo& info) {
  if (info.framesAtEnd >= 0 && info.frames > info.framesAtEnd)
    return " (" + std::to_string(info.framesAtEnd) + " frames decoded, the container said " +
           std::to_string(info.frames) + ")";
  // The count decoded up to the end is preferred to the container's; a negative result means
  // neither is known.
  const long long frames = info.framesAtEnd >= 0 ? info.framesAtEnd : info.frames;
  if (frames < 0) return std::string();
  return " (the video has " + countText(frames, "frame") + ")";
}

std::string countText(long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Six digits are a minimum: 1234567 gives "frame_1234567", and from there on names no longer sort
// in frame order.
std::string frameStem(long long number) {
  char stem[32];
  std::snprintf(stem, sizeof stem, "frame_%06lld", number);
  return stem;
}

std::string defaultFolder(const std::string& video, const std::string& suffix) {
  return folderOf(video) + stemOf(video) + suffix;
}

// Returns false for a foreign option without calling takeValue, so its value is left for the
// caller. A recognised option takes exactly one value.
bool parseRangeOption(const std::string& name,
                      const std::function<std::string()>& takeValue,
                      VideoSelection& video) {
  if (name == "--start") {
    video.start = parseWhole(name, takeValue(), kMaxFrameNumber);
  } else if (name == "--count") {
    video.count = parseWhole(name, takeValue(), kMaxFrameNumber);
  } else if (name == "--step") {
    video.step = parseWhole(name, takeValue(), kMaxFrameNumber);
  } else if (name == "--short-side") {
    video.shortSide = static_cast<int>(parseWhole(name, takeValue(), 65535));
  } else if (name == "--size") {
    const std::string text = takeValue();
    // Splits at the first x: "640x480" gives 640 and 480, while "640x480x2" leaves "480x2", which
    // parseWhole refuses.
    const std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos) throw EUsage(name + ": '" + text + "' is not WIDTHxHEIGHT");
    video.width = static_cast<int>(parseWhole(name, text.substr(0, x), 65535));
    video.height = static_cast<int>(parseWhole(name, text.substr(x + 1), 65535));
  } else {
    return false;
  }
  video.rangeGiven = true;
  return true;
}

void checkRangeOptions(const VideoSelection& video) {
  // Zero stands for not given, since parsing admits nothing below 1.
  if (video.width > 0 && video.shortSide > 0)
    throw EUsage("--size and --short-side exclude each other");
}

void finishVideoOptions(FlowOptions& o) {
  if (o.video.path.empty())
    throw EUsage("--start, --count, --step, --size and --short-side are for --video");
  // Has to come before `sequence` is set below; for the same reason a second call on the same
  // options would throw here.
  if (o.sequence) throw EUsage("--video and --sequence exclude each other");
  if (!o.frames.empty())
    throw EUsage("--video takes no frames: '" + o.frames[0] + "' (one video per run)");
  if (!o.picture.empty()) throw EUsage("--picture names one file; a video takes --pictures");
  checkRangeOptions(o.video);
  if (o.output.empty()) o.output = defaultFolder(o.video.path, "_flow");
  o.sequence = true;
}

// The source refers to `o`, which must live as long as the returned object.
std::unique_ptr<CFrameSource> videoFrames(const FlowOptions& o) {
  return std::make_unique<CVideoFrames>(o);
}

int runVideoFlow(const FlowOptions& o) {
  CVideoFrames frames(o);
  return runPairs(o, frames);
}

}  // namespace NCommand
