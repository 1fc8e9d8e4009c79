// Where the pair runner of `vort flow` takes its frames from: the files named
// on the command line, or (elsewhere) a stream such as a video. The runner asks
// for frames 0, 1, 2, ... in order, each once, and for each pair's output names.
#ifndef VORT_COMMAND_FRAMESOURCE_H
#define VORT_COMMAND_FRAMESOURCE_H

#include <cstddef>
#include <memory>
#include <string>

#include "command.h"
#include "pairOutputs.h"
#include "vort/CTensor.h"

namespace NCommand {

class CFrameSource {
 public:
  enum class Taken { frame, end, failed };

  virtual ~CFrameSource() = default;

  // What must hold before the first pair is computed (files: every frame read
  // and checked, every output name free). Returns false after the line.
  virtual bool open() = 0;
  // The number of frames when known before the end, else 0.
  virtual std::size_t knownCount() const = 0;
  // Frame i, in order: i is 0 or one more than the previous call. `failed`
  // comes after the line naming the frame; `end` when there is no frame i.
  virtual Taken take(std::size_t i, CTensor<float>& frame) = 0;
  // Whether a frame i exists (i at most one past the last one taken).
  virtual bool has(std::size_t i) = 0;
  // Frame i as named in messages.
  virtual std::string name(std::size_t i) const = 0;
  // The frame rate, when the source has one (a video).
  virtual bool rate(int& /*num*/, int& /*den*/) const { return false; }
  // The files of the pair (i, i + 1). Returns false after the line when one
  // may not be written.
  virtual bool outputs(std::size_t i, PairOutputs& out) = 0;
  // After the last frame: a line (without "vort: ") when the source held
  // fewer frames than it said at first, else "".
  virtual std::string endNote() const { return std::string(); }
  // After open() returned false: whether the input holds fewer than two
  // frames (a usage error, exit status 2), not a failure to read it.
  virtual bool tooFewFrames() const { return false; }
};

// The frames named in `options.frames`, read and checked by open() as
// `vort flow` does, for runs that write no files per pair.
std::unique_ptr<CFrameSource> fileFrames(const FlowOptions& options);
// The frames of `options.video` (videoFrames.cpp).
std::unique_ptr<CFrameSource> videoFrames(const FlowOptions& options);

// A failure while running: "vort: <path>: <reason>", status 1.
int fail(const std::string& path, const std::string& reason);

// Every consecutive pair of `source`, written as its outputs name them.
int runPairs(const FlowOptions& options, CFrameSource& source);

struct SequenceSteps;

// The steps prepare and compute of the runner for the settings of `options`
// (sigma, alpha, gamma, backward, normalize), which must outlive them: the
// pairs of `vort flow` and of the Python package's vort.flows.
void flowSteps(const FlowOptions& options, SequenceSteps& steps);

}  // namespace NCommand

#endif  // VORT_COMMAND_FRAMESOURCE_H
