// vort flow: the flow of one pair, or of every consecutive pair of a sequence.
// The pairs are run over a frame source (frameSource.h); this file has the
// source of frame files and the runner.
//
// Order of work, so that a failure costs nothing and leaves nothing behind:
//   1. output names; none may be an input frame or another output;
//   2. every frame read and checked (at least 2 x 2, all of frame 1's size);
//      the first pair's two decoded frames are kept, later ones are read
//      again when their pair comes and checked again then;
//   3. the pairs, several side by side when one pair cannot use every
//      thread (sequenceRunner.h), handed on in pair order: flow, picture,
//      backward flow and picture, consistency masks, each file written
//      whole (writePairOutputs), then with --frames the frames it uses that
//      no earlier pair wrote, as read. Pairs already written stay when a later one
//      fails or the run is interrupted; pairs finished ahead of an unwritten
//      one are dropped.
//
// Without --normalize a frame is prepared once (smoothed, HOG, descriptor
// sums, confidence when it is a first frame, edge strength of the unsmoothed
// frame) and serves the pair before it and the pair after it, in both
// directions; its descriptors are freed as soon as both have matched, before
// the later one solves, so that one pair peaks where runFlow does. With
// --normalize each pair is stretched by its own map, so nothing is shared and
// each pair goes through NDriver::computeFlowsInPlace. Either way every file
// has the bytes a separate run on its pair writes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../pipeline/matching.h"
#include "../pipeline/preparedFrame.h"
#include "command.h"
#include "frameSource.h"
#include "previewVideo.h"
#include "progressLine.h"
#include "sequenceRunner.h"
#include "vort/Driver.h"
#include "vort/Execution.h"
#include "vort/Image.h"
#include "vort/Reach.h"
#include "vort/vortmiddlebury.h"

namespace NCommand {
namespace {

constexpr std::size_t kFrameCacheBytes = std::size_t(512) << 20;
// Frames kept from step 2: those of the first pair, which starts at once.
// Decoding a frame again costs a small fraction of a pair, and a long
// sequence then holds no more frames than the pairs in flight need.
constexpr std::size_t kKeptFrames = 2;

// Step 1. Returns false after the line naming both files.
bool outputsAreFree(const FlowOptions& o, const std::vector<PairOutputs>& outputs) {
  std::vector<std::string> names;
  for (const PairOutputs& p : outputs)
    for (const std::string& name : p.names()) names.push_back(name);
  std::string output, input;
  if (NDriver::overwrittenInput(names, o.frames, output, input)) {
    fail(output, "is the input frame " + input + "; refusing to overwrite it");
    return false;
  }
  std::map<std::string, std::string> written;
  for (const std::string& name : names) {
    const auto earlier = written.emplace(NDriver::fileIdentity(name), name);
    if (!earlier.second) {
      // Two pairs of a sequence named alike, or one pair's two outputs (-o and --picture).
      fail(name, o.sequence ? "would be written twice in this run (also as " +
                                  earlier.first->second +
                                  "); frames of one sequence need different names"
                            : std::string("would be written twice: -o and --picture name the "
                                          "same file"));
      return false;
    }
  }
  return true;
}

// The budget of decoded frames kept between step 2 and their pair. The
// environment variable VORT_FRAME_CACHE_BYTES (undocumented, for tests)
// lowers it, so that small frames take the path of frames read again.
std::size_t frameCacheBytes() {
  const char* bytes = std::getenv("VORT_FRAME_CACHE_BYTES");
  if (bytes == nullptr || *bytes == '\0') return kFrameCacheBytes;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(bytes, &end, 10);
  return *end == '\0' && value < kFrameCacheBytes ? static_cast<std::size_t>(value)
                                                  : kFrameCacheBytes;
}

// The frames named on the command line, as read in step 2 and kept while
// they fit the budget.
class CFileFrames : public CFrameSource {
 public:
  CFileFrames(const FlowOptions& o, bool namesOutputs)
      : mOptions(o), mPaths(o.frames), mKept(mPaths.size()), mNamesOutputs(namesOutputs) {}

  // Steps 1 and 2 (step 1 only when the pairs have output files).
  bool open() override {
    if (!mNamesOutputs) return check();
    for (std::size_t p = 0; p + 1 < mPaths.size(); ++p) mOutputs.push_back(outputsOf(mOptions, p));
    return outputsAreFree(mOptions, mOutputs) && check();
  }

  std::size_t knownCount() const override { return mPaths.size(); }

  // Frame i as checked (read again, and checked again, when it was not kept:
  // the file may have changed since). A kept frame is handed over, not copied.
  Taken take(std::size_t i, CTensor<float>& frame) override {
    if (i >= mPaths.size()) return Taken::end;
    if (mKept[i]) {
      frame = *mKept[i];
      mKept[i].reset();
      return Taken::frame;
    }
    return read(i, frame) ? Taken::frame : Taken::failed;
  }

  bool has(std::size_t i) override { return i < mPaths.size(); }

  std::string name(std::size_t i) const override { return mPaths[i]; }

  bool outputs(std::size_t i, PairOutputs& out) override {
    out = mOutputs[i];
    return true;
  }

 private:
  // Step 2: every frame readable and of usable, equal sizes. Returns false
  // after the line naming the frame.
  bool check() {
    const std::size_t budget = frameCacheBytes();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < mPaths.size(); ++i) {
      std::unique_ptr<CTensor<float>> frame(new CTensor<float>);
      if (!read(i, *frame)) return false;
      const std::size_t bytes = static_cast<std::size_t>(frame->size()) * sizeof(float);
      if (i < kKeptFrames && kept + bytes <= budget) {
        kept += bytes;
        mKept[i] = std::move(frame);
      }
    }
    return true;
  }

  static std::string sizeText(const CTensor<float>& t) {
    return std::to_string(t.xSize()) + " x " + std::to_string(t.ySize());
  }

  // Reads frame i and checks its size: at least 2 x 2, within the limit, and
  // the size of frame 0 as first read.
  bool read(std::size_t i, CTensor<float>& frame) {
    try {
      NImage::readImage(mPaths[i], frame);
    } catch (const NImage::EImageFile& e) {
      fail(e.path(), e.reason());
      return false;
    }
    if (frame.xSize() < 2 || frame.ySize() < 2) {
      fail(mPaths[i], "frame of " + sizeText(frame) + " pixels is smaller than 2 x 2");
      return false;
    }
    if (static_cast<long long>(frame.xSize()) * frame.ySize() > kMaxFlowPixels) {
      fail(mPaths[i], "frame of " + sizeText(frame) + " pixels is above the limit of " +
                          std::to_string(kMaxFlowPixels) + " pixels");
      return false;
    }
    if (mXSize == 0) {
      mXSize = frame.xSize();
      mYSize = frame.ySize();
    } else if (frame.xSize() != mXSize || frame.ySize() != mYSize) {
      fail(mPaths[i], "size " + sizeText(frame) + " differs from " +
                          (i == 0 ? std::string("its size when first read, ") : mPaths[0] + "'s ") +
                          std::to_string(mXSize) + " x " + std::to_string(mYSize));
      return false;
    }
    return true;
  }

  const FlowOptions& mOptions;
  const std::vector<std::string>& mPaths;
  std::vector<std::unique_ptr<CTensor<float>>> mKept;
  std::vector<PairOutputs> mOutputs;
  int mXSize = 0, mYSize = 0;  // frame 0's as first read; 0 before
  bool mNamesOutputs;
};

}  // namespace

// The full colour of a preview chosen from the pairs that
// --colour-scale-start/-count or --colour-scale-frame name: their forward
// flows as this run computes its own (same settings, size and step). False
// after the line when they cannot be read or computed.
bool scaleFromOtherPairs(const FlowOptions& o, double& full) {
  FlowOptions q = o;
  q.preview.clear();
  q.backward = false;  // forward flows only: no masks either
  q.formats.consistency = false;
  if (!o.colourScaleFrames.empty()) {
    q.frames = o.colourScaleFrames;
  } else {
    q.video.start = o.colourScaleStart > 0 ? o.colourScaleStart : 1;
    q.video.count = static_cast<long long>(kScalePairs) + 1;
    if (o.colourScaleCount > 0) q.video.count = std::min(q.video.count, o.colourScaleCount);
  }
  std::unique_ptr<CFrameSource> frames = q.video.path.empty() ? fileFrames(q) : videoFrames(q);
  if (!frames->open()) return false;
  std::vector<CTensor<float>> flows;
  SequenceSteps steps;
  steps.plan = [&](long long framePixels) {
    return planSequence(NExecution::activeThreads(), framePixels, kScalePairs);
  };
  steps.read = [&](std::size_t i, CTensor<float>& raw) {
    return i > kScalePairs ? CFrameSource::Taken::end : frames->take(i, raw);
  };
  flowSteps(q, steps);
  steps.deliver = [&](std::size_t p, PairFlows& pair) {
    if (!pair.failure.empty()) return fail(frames->name(p), pair.failure), false;
    flows.push_back(std::move(pair.flow));
    return true;
  };
  if (!runSequence(steps)) return false;
  full = previewFullColour(flows);
  return true;
}

int fail(const std::string& path, const std::string& reason) {
  std::cerr << "vort: " << path << ": " << reason << std::endl;
  return kFailure;
}

// Each frame prepared once for both its pairs, and each pair's flows, as
// every sequence of `vort flow` computes them (declared in frameSource.h).
void flowSteps(const FlowOptions& o, SequenceSteps& steps) {
  steps.prepare = [&o](std::size_t i, bool last, SequenceFrame& frame) {
    if (o.normalize) return;  // each pair stretched by its own map from the raw frames
    // A frame leads a pair (its edge strength and confidence are needed)
    // unless it is the last one and no backward flow is asked for.
    if (o.backward || !last) {
      frame.edge = edgeStrength(frame.raw);
      frame.lowContrast = NDriver::contrastTooLow(frame.raw);
    }
    frame.matchesLeft = (i > 0 ? 1 : 0) + (last ? 0 : 1);
    NPipeline::smoothAndDescribe(frame.raw, o.sigma, o.backward || !last, frame.prepared);
    frame.prepared.smoothed = frame.raw;
    frame.raw = CTensor<float>();
  };
  steps.compute = [&o](std::size_t, SequenceFrame& first, SequenceFrame& second, PairFlows& out) {
    // The last pair to match against a frame frees its descriptors before it
    // solves: the solver's pyramid then takes their place.
    auto matched = [](SequenceFrame& frame) {
      if (frame.matchesLeft.fetch_sub(1) == 1) NPipeline::releaseDescriptors(frame.prepared);
    };
    // Settings within their ranges can still overflow the solver on frames of
    // extreme content: such a pair fails instead of writing NaN.
    try {
      if (o.normalize) {
        CTensor<float> a(first.raw), b(second.raw);
        NDriver::stretchContrast(a, b);
        NDriver::computeFlowsInPlace(a, b, out.flow, o.backward ? &out.backward : nullptr, o.sigma,
                                     o.alpha, o.gamma);
        if (o.formats.removeCamera) removeCamera(o, out.flow, out.backward, out.camera);
        return;
      }
      out.firstLowContrast = first.lowContrast;
      out.secondLowContrast = second.lowContrast;
      NPipeline::PreparedFrame &a = first.prepared, &b = second.prepared;
      CTensor<float> u, v, weight, backU, backV, backWeight;
      NPipeline::matchDescribed(a.smoothed, b.smoothed, a, b, u, v, weight);
      if (o.backward)
        NPipeline::matchDescribed(b.smoothed, a.smoothed, b, a, backU, backV, backWeight);
      matched(first);
      matched(second);
      NPipeline::solveWithMatches(a.smoothed, b.smoothed, out.flow, u, v, weight, o.alpha,
                                  NDriver::gammaForPair(o.gamma, first.edge));
      if (o.backward) {
        u = CTensor<float>();
        v = CTensor<float>();
        weight = CTensor<float>();
        NPipeline::solveWithMatches(b.smoothed, a.smoothed, out.backward, backU, backV, backWeight,
                                    o.alpha, NDriver::gammaForPair(o.gamma, second.edge));
      }
      NDriver::requireFiniteFlow(out.flow, o.sigma, o.alpha, o.gamma);
      if (o.backward) NDriver::requireFiniteFlow(out.backward, o.sigma, o.alpha, o.gamma);
      if (o.formats.removeCamera) removeCamera(o, out.flow, out.backward, out.camera);
    } catch (const NDriver::ENonFiniteFlow& e) {
      out.failure = e.what();
    }
  };
}

void reportSettings(const FlowOptions& o, int width, int height) {
  std::cerr << "vort: reach " << resolveReach(o.reach, width, height);
  if (o.reach == kReachAuto) std::cerr << " (auto for " << width << " x " << height << ")";
  std::cerr << ", preset " << presetName(o.preset) << std::endl;
}

int runFlowCommand(const FlowOptions& o) {
  CFileFrames frames(o, true);
  return runPairs(o, frames);
}

std::unique_ptr<CFrameSource> fileFrames(const FlowOptions& o) {
  return std::make_unique<CFileFrames>(o, false);
}

int runPairs(const FlowOptions& o, CFrameSource& frames) {
  NExecution::settings().threads = o.threads;
  NExecution::settings().reach = o.reach;
  NExecution::settings().preset = o.preset;
  if (!frames.open()) return frames.tooFewFrames() ? kUsage : kFailure;
  if (o.sequence && !o.output.empty()) {
    std::error_code error;
    std::filesystem::create_directories(o.output, error);
    if (error) return fail(o.output, "cannot create the folder: " + error.message());
  }

  // The preview, when asked for: opened at the first frame, each frame kept
  // until its pair is delivered.
  std::unique_ptr<CPreviewVideo> preview;
  // --frames: each frame as read, kept until the pair that names its file is
  // written (the preparation consumes the frame the runner holds).
  std::map<std::size_t, CTensor<float>> keptFrames;
  const bool frameFiles = o.formats.frames != FrameFiles::none;
  if (!o.preview.empty()) {
    std::string output, input;
    if (NDriver::overwrittenInput(
            {o.preview}, o.video.path.empty() ? o.frames : std::vector<std::string>{o.video.path},
            output, input))
      return fail(output, "is the input " + input + "; refusing to overwrite it");
    preview.reset(new CPreviewVideo(o));
    if (!o.colourScaleGiven &&
        (o.colourScaleStart > 0 || o.colourScaleCount > 0 || !o.colourScaleFrames.empty())) {
      double full = 0.0;
      if (!scaleFromOtherPairs(o, full)) return kFailure;
      preview->useFullColour(full);
    }
    preview->announceWait();
  }

  const std::size_t known = frames.knownCount();
  CProgress progress(known > 0 ? known - 1 : 0, o.sequence && !o.quiet && isatty(STDERR_FILENO));
  std::vector<bool> warned;
  std::size_t cameraKept = 0;  // pairs with a flow whose camera motion is not fitted
  // Low contrast of a first frame, once per frame (not with --normalize).
  auto warnLowContrast = [&](std::size_t i, bool low) {
    if (o.normalize || !low) return;
    if (warned.size() <= i) warned.resize(i + 1, false);
    if (warned[i]) return;
    warned[i] = true;
    progress.interrupt();
    std::cerr << "vort: " << frames.name(i)
              << ": contrast is very low; the flow is not to be trusted (try --normalize)"
              << std::endl;
  };
  // Frames prepared once serve both their pairs; pairs run side by side
  // (sequenceRunner.h says how the threads are split). The source is used by
  // one thread at a time; a pair's failure is reported when its turn comes.
  std::mutex sourceMutex;
  SequenceSteps steps;
  steps.plan = [&](long long framePixels) {
    return planSequence(NExecution::activeThreads(), framePixels, known > 0 ? known - 1 : 0);
  };
  steps.read = [&](std::size_t i, CTensor<float>& raw) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    const CFrameSource::Taken taken = frames.take(i, raw);
    if (taken == CFrameSource::Taken::failed) progress.interrupt();
    if (taken == CFrameSource::Taken::frame && i == 0 && o.verbose) {
      progress.interrupt();
      reportSettings(o, raw.xSize(), raw.ySize());
    }
    if (taken == CFrameSource::Taken::end) progress.total(i > 0 ? i - 1 : 0);
    if (taken == CFrameSource::Taken::frame && frameFiles) keptFrames[i] = raw;
    if (taken != CFrameSource::Taken::frame || !preview) return taken;
    try {
      if (i == 0) {
        int num = 0, den = 0;
        frames.rate(num, den);
        preview->open(raw.xSize(), raw.ySize(), num, den);
      }
      preview->keep(i, raw);
    } catch (const NImage::EImageFile& e) {
      progress.interrupt();
      fail(e.path(), e.reason());
      return CFrameSource::Taken::failed;
    }
    return taken;
  };
  flowSteps(o, steps);
  steps.deliver = [&](std::size_t p, PairFlows& flows) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    warnLowContrast(p, flows.firstLowContrast);
    if (o.backward) warnLowContrast(p + 1, flows.secondLowContrast);
    PairOutputs out;
    if (!flows.failure.empty()) {
      progress.interrupt();
      fail(frames.name(p), flows.failure);
      return false;
    }
    if (!frames.outputs(p, out)) {
      progress.interrupt();
      return false;
    }
    try {
      writePairOutputs(o, out, flows.flow, flows.backward, &flows.camera);
      if (!out.firstFrame.empty()) writeFrameFile(o.formats, out.firstFrame, keptFrames.at(p));
      if (!out.secondFrame.empty())
        writeFrameFile(o.formats, out.secondFrame, keptFrames.at(p + 1));
      keptFrames.erase(keptFrames.begin(), keptFrames.upper_bound(p + 1));
      if (preview) preview->add(p, flows.flow, flows.backward, &flows.camera.mask);
      if (o.formats.removeCamera &&
          (!flows.camera.forward.fitted || (o.backward && !flows.camera.backward.fitted)))
        ++cameraKept;
    } catch (const NImage::EImageFile& e) {
      progress.interrupt();
      fail(e.path(), e.reason());
      return false;
    }
    progress.update(p + 1);
    return true;
  };
  progress.update(0);
  SequenceStats stats;
  const bool ran = runSequence(steps, &stats);
  // One line for the pairs whose flow stays as computed (after the progress
  // line, or after the failure's).
  auto cameraNote = [&] {
    if (cameraKept > 0)
      std::cerr << "vort: " << cameraKept << " of " << stats.pairs
                << " pairs keep the camera's motion: too little trusted flow to fit it (their "
                   "_camera.json say why)"
                << std::endl;
  };
  if (!ran) {
    cameraNote();
    return kFailure;
  }
  if (preview) {
    try {
      preview->finish();
    } catch (const NImage::EImageFile& e) {
      progress.interrupt();
      return fail(e.path(), e.reason());
    }
  }
  progress.finish(stats.pairs);
  cameraNote();
  const std::string note = frames.endNote();
  if (!note.empty()) std::cerr << "vort: " << note << std::endl;
  return kSuccess;
}

}  // namespace NCommand
