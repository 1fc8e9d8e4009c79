// vort tracks: dense point tracks through a video or a sequence of frames
// (vort/Tracks.h), on the sequence runner of `vort flow`: frames are read and
// prepared once, pairs computed side by side (forward and backward flows),
// and the tracker moves its points in the in-order hand-on step, so the file
// has the same bytes at every thread count. Each frame's seed grid is made
// while it is prepared (from the frame as read); finished tracks are spooled
// as they end and the file is put together once the last pair is through.
//
// Input found unusable before the first pair (unreadable frames, frames of
// different sizes, fewer than two frames) is a usage error here: exit 2.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "frameSource.h"
#include "previewVideo.h"
#include "progressLine.h"
#include "sequenceRunner.h"
#include "trackSteps.h"
#include "tracksCommand.h"
#include "videoFrames.h"
#include "vort/COpticFlowPart.h"
#include "vort/Driver.h"
#include "vort/Execution.h"
#include "vort/Reach.h"
#include "vort/Image.h"
#include "vort/Tracks.h"

namespace NCommand {
namespace {

// Picture: the frame dimmed to this share, so the coloured lines stand out.
constexpr float kPictureDim = 0.5f;
// Line drawing: samples per pixel of length.
constexpr double kLineSamples = 4.0;

int parseSpacing(const std::string& option, const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const long value = std::strtol(begin, &end, 10);
  if (text.empty() || end != begin + text.size())
    throw EUsage(option + ": '" + text + "' is not a whole number");
  if (value < 1 || value > NTracks::kMaxSpacing)
    throw EUsage(option + ": " + text + " is out of range (1 to " +
                 std::to_string(NTracks::kMaxSpacing) + ")");
  return static_cast<int>(value);
}

// The tails (positions of the last kPictureFrames frames) of the tracks that
// ended lately, passed on to the file's sink.
class CTails : public NTracks::CTrackSink {
 public:
  CTails(NTracks::CTrackSink& next, bool keep) : mNext(next), mKeep(keep) {}

  void add(const NTracks::Track& track) override {
    mNext.add(track);
    if (!mKeep) return;
    const int n = track.length(), from = std::max(0, n - NTracks::kPictureFrames);
    NTracks::Track tail;
    tail.firstFrame = track.firstFrame + from;
    tail.xy.assign(track.xy.begin() + 2 * from, track.xy.end());
    mTails.push_back(std::move(tail));
  }

  // Drops the tails that end before the window of frames up to `frame`.
  void prune(int frame) {
    const int first = frame - NTracks::kPictureFrames + 1;
    mTails.erase(std::remove_if(mTails.begin(), mTails.end(),
                                [&](const NTracks::Track& t) {
                                  return t.firstFrame + t.length() - 1 < first;
                                }),
                 mTails.end());
  }

  // The last frame (`lastFrame` its number), dimmed, with every tail of two
  // or more positions in the window drawn as a polyline in the flow colour of
  // its direction (first to last position drawn; white when it did not move)
  // and a dot where a live track is now. With `live`, the tracks still alive
  // in `lastFrame` are drawn too (their last kPictureFrames positions), after
  // the ended ones and in the order finish() hands them on: a preview frame
  // is the picture of a run that ends at that frame.
  CTensor<float> picture(const CTensor<float>& frame,
                         int lastFrame,
                         const NTracks::CTracker* live = nullptr) {
    prune(lastFrame);
    CTensor<float> out(frame.xSize(), frame.ySize(), 3);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < frame.ySize(); ++y)
        for (int x = 0; x < frame.xSize(); ++x)
          out(x, y, c) = kPictureDim * frame(x, y, std::min(c, frame.zSize() - 1));
    for (const NTracks::Track& t : mTails)
      draw(out, t.firstFrame, t.xy.data(), t.length(), lastFrame);
    if (live)
      live->forEachLive([&](const NTracks::Track& t, double, double) {
        const int n = t.length(), from = std::max(0, n - NTracks::kPictureFrames);
        draw(out, t.firstFrame + from, t.xy.data() + 2 * from, n - from, lastFrame);
      });
    return out;
  }

 private:
  // One tail of `n` positions (x y x y ...) from frame `firstFrame`.
  static void draw(CTensor<float>& out, int firstFrame, const float* xy, int n, int lastFrame) {
    if (n < 2) return;  // seeded in the last frame, or ended at once: no direction yet
    const float dx = xy[2 * (n - 1)] - xy[0], dy = xy[2 * (n - 1) + 1] - xy[1];
    const float length = std::sqrt(dx * dx + dy * dy);
    float rgb[3] = {255.0f, 255.0f, 255.0f};
    if (length > 0.0f) COpticFlow::cartesianToRGB(dx / length, dy / length, rgb[0], rgb[1], rgb[2]);
    auto dot = [&](double px, double py) {
      const int x = static_cast<int>(std::lround(px)), y = static_cast<int>(std::lround(py));
      if (x < 0 || y < 0 || x >= out.xSize() || y >= out.ySize()) return;
      for (int c = 0; c < 3; ++c) out(x, y, c) = rgb[c];
    };
    for (int k = 0; k + 1 < n; ++k) {
      const double x0 = xy[2 * k], y0 = xy[2 * k + 1];
      const double x1 = xy[2 * k + 2], y1 = xy[2 * k + 3];
      const int steps = 1 + static_cast<int>(std::hypot(x1 - x0, y1 - y0) * kLineSamples);
      for (int s = 0; s <= steps; ++s) dot(x0 + (x1 - x0) * s / steps, y0 + (y1 - y0) * s / steps);
    }
    if (firstFrame + n - 1 == lastFrame) {  // the live end: a 2 x 2 dot
      const double x = xy[2 * (n - 1)], y = xy[2 * (n - 1) + 1];
      for (int d = 0; d < 4; ++d) dot(x + (d & 1 ? 0.5 : -0.5), y + (d & 2 ? 0.5 : -0.5));
    }
  }

  NTracks::CTrackSink& mNext;
  bool mKeep;
  std::vector<NTracks::Track> mTails;
};

}  // namespace

const char* const kTracksHelp =
    "usage: vort tracks --video VIDEO [options] -o FILE\n"
    "       vort tracks --sequence FRAME FRAME... [options] -o FILE\n"
    "\n"
    "Dense point tracks: points seeded every S pixels where the frame has\n"
    "structure (and again wherever no track passes within S/2), moved by the\n"
    "forward flow at their real positions, each step refined against the\n"
    "frames (the point's patch aligned with its first appearance), and ended\n"
    "when they leave the frame, when the forward-backward or motion-boundary\n"
    "test fails and the patch is not found near the flow's target, or when\n"
    "the patch is gone.\n"
    "\n"
    "Output:\n"
    "  -o, --output FILE       the tracks (required)\n"
    "  --format F              text (default): frames, tracks, then per track\n"
    "                          'label length' and 'x y frame' lines; npz: the\n"
    "                          arrays track_start, frame, xy, label, frame_count,\n"
    "                          frame_size and the options, for numpy.load\n"
    "  --picture FILE.png      the last frame with the tracks of the last 10\n"
    "                          frames, coloured by direction\n"
    "  --preview FILE          also a video, FILE.mp4 or FILE.webm: per pair\n"
    "                          (k, k+1), frame k+1 drawn as --picture draws\n"
    "                          the last frame, tracks alive in it included\n"
    "  --fps F                 the preview's frame rate, as 30 or 30000/1001\n"
    "                          (default: the video's; sequences 25)\n"
    "  --spacing S             grid of the seeds in pixels (default 8, >= 1)\n"
    "  --refine on|off         refine every step against the frames (default\n"
    "                          on); off: the flow's positions, and every point\n"
    "                          failing the flow's tests ends\n"
    "\n"
    "Video frames (with --video):\n" VORT_RANGE_HELP
    "\n"
    "Computation (as 'vort flow'):\n"
    "  --sigma S  --alpha A  --gamma G  --normalize  --threads N  --reach R\n"
    "  --preset P\n"
    "  --verbose               the settings as the frames resolve them (reach)\n"
    "\n"
    "  --quiet                 no progress line (progress is shown only when\n"
    "                          standard error is a terminal)\n"
    "  -h, --help              this text\n"
    "\n"
    "Frame numbers count from 0 for the first frame of the range; x and y are\n"
    "in pixels with pixel centres at whole numbers. Exit status: 0 success,\n"
    "1 failure, 2 usage error or unusable input (a single frame, frames of\n"
    "different sizes).\n";

TracksOptions parseTracksOptions(const std::vector<std::string>& arguments) {
  TracksOptions t;
  FlowOptions& o = t.flow;
  COptionWords words(arguments);
  bool formatGiven = false;
  while (words.next()) {
    const std::string& name = words.name();
    if (!words.isOption()) {
      o.frames.push_back(name);
      continue;
    }
    auto takeValue = [&]() { return words.takeValue(); };
    auto noValue = [&]() { words.noValue(); };
    if (name == "-h" || name == "--help") {
      noValue();
      t.help = true;
    } else if (name == "-o" || name == "--output" || name == "--picture" || name == "--video" ||
               name == "--preview") {
      std::string& value = name == "--picture"   ? t.picture
                           : name == "--video"   ? o.video.path
                           : name == "--preview" ? o.preview
                                                 : t.output;
      value = takeValue();
      if (value.empty()) throw EUsage(name + " needs a value");
    } else if (name == "--format") {
      const std::string value = takeValue();
      if (value == "text")
        t.format = NTracks::TrackFormat::text;
      else if (value == "npz")
        t.format = NTracks::TrackFormat::npz;
      else
        throw EUsage("--format: '" + value + "' is not text or npz");
      formatGiven = true;
    } else if (name == "--refine") {
      const std::string value = takeValue();
      if (value != "on" && value != "off")
        throw EUsage("--refine must be on or off, not '" + value + "'");
      t.refine = value == "on";
    } else if (name == "--spacing") {
      t.spacing = parseSpacing(name, takeValue());
    } else if (name == "--fps") {
      // Parsed and checked by `vort flow`'s own parser.
      const FlowOptions parsed =
          parseFlowOptions({name, takeValue(), "--preview", "p.mp4", "--sequence", "a", "b"});
      o.fpsNum = parsed.fpsNum;
      o.fpsDen = parsed.fpsDen;
    } else if (name == "--sequence" || name == "--quiet" || name == "--verbose") {
      noValue();
      if (name == "--sequence") o.sequence = true;
      if (name == "--quiet") o.quiet = true;
      if (name == "--verbose") o.verbose = true;
    } else if (name == "--sigma" || name == "--alpha" || name == "--gamma" ||
               name == "--normalize" || name == "--threads" || name == "--reach" ||
               name == "--preset") {
      // The flow settings, parsed and checked by `vort flow`'s own parser.
      std::vector<std::string> one = {name};
      if (name != "--normalize") one.push_back(takeValue());
      else noValue();
      one.push_back("a");
      one.push_back("b");
      const FlowOptions parsed = parseFlowOptions(one);
      o.sigma = name == "--sigma" ? parsed.sigma : o.sigma;
      o.alpha = name == "--alpha" ? parsed.alpha : o.alpha;
      o.gamma = name == "--gamma" ? parsed.gamma : o.gamma;
      o.normalize = o.normalize || parsed.normalize;
      o.threads = name == "--threads" ? parsed.threads : o.threads;
      o.reach = name == "--reach" ? parsed.reach : o.reach;
      o.preset = name == "--preset" ? parsed.preset : o.preset;
    } else if (!parseRangeOption(name, takeValue, o.video)) {
      throw EUsage("unknown option '" + name + "'");
    }
  }
  if (t.help) return t;
  if (t.output.empty()) throw EUsage("-o FILE is required");
  if (!o.video.path.empty() || o.video.rangeGiven) {
    if (o.video.path.empty())
      throw EUsage("--start, --count, --step, --size and --short-side are for --video");
    if (o.sequence) throw EUsage("--video and --sequence exclude each other");
    if (!o.frames.empty()) throw EUsage("--video takes no frames: '" + o.frames[0] + "'");
    checkRangeOptions(o.video);
  } else {
    if (!o.sequence) throw EUsage("--video VIDEO or --sequence FRAMES is needed");
    if (o.frames.size() < 2) throw EUsage("--sequence needs two or more frames");
  }
  if (!t.picture.empty() && extensionOf(t.picture) != ".png" && !writtenInPlace(t.picture))
    throw EUsage("--picture: the name must end in .png: '" + t.picture + "'");
  {
    FlowOptions preview = o;  // the checks of `vort flow --preview`, --video or not
    preview.sequence = true;
    checkPreviewOptions(preview);
  }
  if (!formatGiven && extensionOf(t.output) == ".npz") t.format = NTracks::TrackFormat::npz;
  o.backward = true;
  return t;
}

int runTracksCommand(const TracksOptions& t) {
  const FlowOptions& o = t.flow;
  // No output may replace an input or the other output.
  std::vector<std::string> outputs = {t.output};
  if (!t.picture.empty()) outputs.push_back(t.picture);
  if (!o.preview.empty()) outputs.push_back(o.preview);
  const std::vector<std::string> inputs =
      o.video.path.empty() ? o.frames : std::vector<std::string>{o.video.path};
  std::string output, input;
  if (NDriver::overwrittenInput(outputs, inputs, output, input)) {
    fail(output, "is the input " + input + "; refusing to overwrite it");
    return kUsage;
  }
  if (!t.picture.empty() && NDriver::sameFile(t.output, t.picture)) {
    fail(t.picture, "is also the tracks file (-o)");
    return kUsage;
  }
  if (!o.preview.empty() && (NDriver::sameFile(t.output, o.preview) ||
                             (!t.picture.empty() && NDriver::sameFile(t.picture, o.preview)))) {
    fail(o.preview, "is also another output of the run");
    return kUsage;
  }
  NExecution::settings().threads = o.threads;
  NExecution::settings().reach = o.reach;
  NExecution::settings().preset = o.preset;
  std::unique_ptr<CFrameSource> frames = o.video.path.empty() ? fileFrames(o) : videoFrames(o);
  if (!frames->open()) return kUsage;

  NTracks::TrackFileInfo info;
  info.spacing = t.spacing;
  info.sigma = o.sigma;
  info.alpha = o.alpha;
  info.gamma = o.gamma;
  info.normalize = o.normalize;
  info.refine = t.refine ? 1 : 0;
  info.preset = presetName(o.preset);
  std::unique_ptr<NTracks::CTrackWriter> writer;
  std::unique_ptr<CTails> tails;
  CTrackSteps tracking(t.spacing, t.refine);
  std::mutex sideMutex;  // the frames kept below, from any worker
  CTensor<float> lastFrame;
  // The preview: opened at the first frame; frames 1, 2, ... kept as read
  // until their pair is delivered (the runner bounds how many are ahead).
  std::unique_ptr<CPreviewVideo> preview;
  if (!o.preview.empty()) {
    preview.reset(new CPreviewVideo(o));
    preview->announceWait();
  }
  std::map<std::size_t, CTensor<float>> previewFrames;

  const std::size_t known = frames->knownCount();
  CProgress progress(known > 0 ? known - 1 : 0, !o.quiet && isatty(STDERR_FILENO));
  std::mutex sourceMutex;
  SequenceSteps steps;
  steps.plan = [&](long long framePixels) {
    return planSequence(NExecution::activeThreads(), framePixels, known > 0 ? known - 1 : 0);
  };
  steps.read = [&](std::size_t i, CTensor<float>& raw) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    const CFrameSource::Taken taken = frames->take(i, raw);
    if (taken == CFrameSource::Taken::failed) progress.interrupt();
    if (taken == CFrameSource::Taken::end) progress.total(i > 0 ? i - 1 : 0);
    if (taken == CFrameSource::Taken::frame && i == 0 && o.verbose) {
      progress.interrupt();
      reportSettings(o, raw.xSize(), raw.ySize());
    }
    if (taken != CFrameSource::Taken::frame || !preview || i != 0) return taken;
    try {
      int num = 0, den = 0;
      frames->rate(num, den);
      preview->open(raw.xSize(), raw.ySize(), num, den, 1);
    } catch (const NImage::EImageFile& e) {
      progress.interrupt();
      fail(e.path(), e.reason());
      return CFrameSource::Taken::failed;
    }
    return taken;
  };
  // The flows as `vort flow --backward` computes them, and the tracking
  // (trackSteps.h); the frames the pictures need kept as read.
  flowSteps(o, steps);
  tracking.attach(steps, [&](std::size_t i, bool last, const CTensor<float>& raw) {
    std::lock_guard<std::mutex> lock(sideMutex);
    if (last && !t.picture.empty()) lastFrame = raw;
    if (preview && i > 0) previewFrames[i] = raw;
  });
  steps.deliver = [&](std::size_t p, PairFlows& flows) {
    if (!flows.failure.empty()) {
      std::lock_guard<std::mutex> lock(sourceMutex);
      progress.interrupt();
      fail(frames->name(p), flows.failure);
      return false;
    }
    CTensor<float> previewFrame;
    if (preview) {
      std::lock_guard<std::mutex> lock(sideMutex);
      previewFrame = previewFrames.at(p + 1);
      previewFrames.erase(p + 1);
    }
    tracking.advance(p, flows, [&](int width, int height) -> NTracks::CTrackSink& {
      info.xSize = width;
      info.ySize = height;
      info.reach = resolveReach(o.reach, width, height);
      writer = std::make_unique<NTracks::CTrackWriter>(t.format, info);
      tails = std::make_unique<CTails>(*writer, !t.picture.empty() || preview);
      return *tails;
    });
    NTracks::CTracker* tracker = tracking.tracker();
    tails->prune(tracker->frames() - 1);
    if (preview) {
      try {
        preview->addPicture(tails->picture(previewFrame, tracker->frames() - 1, tracker));
      } catch (const NImage::EImageFile& e) {
        std::lock_guard<std::mutex> lock(sourceMutex);
        progress.interrupt();
        fail(e.path(), e.reason());
        return false;
      }
    }
    std::lock_guard<std::mutex> lock(sourceMutex);
    progress.update(p + 1);
    return true;
  };
  progress.update(0);
  try {
    SequenceStats stats;
    if (!runSequence(steps, &stats)) {
      progress.interrupt();
      return kFailure;
    }
    progress.finish(stats.pairs);
    NTracks::CTracker* tracker = tracking.tracker();
    if (!tracker) return fail(t.output, "no pair of frames was tracked");
    tracker->finish();
    const long long count = tracker->frames();
    writeWhole(t.output, [&](const std::string& temp) { writer->write(temp, count); });
    if (!t.picture.empty()) {
      const CTensor<float> picture = tails->picture(lastFrame, static_cast<int>(count) - 1);
      writeWhole(t.picture, [&](const std::string& temp) { NImage::writePNG(picture, temp); });
    }
    if (preview) preview->finish();
  } catch (const NImage::EImageFile& e) {
    progress.interrupt();
    return fail(e.path(), e.reason());
  }
  return kSuccess;
}

}  // namespace NCommand
