// Pieces of the vort command: parsed options, output files written whole.
#ifndef VORT_COMMAND_COMMAND_H
#define VORT_COMMAND_COMMAND_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairOutputs.h"
#include "vort/Command.h"
#include "vort/Preset.h"

namespace NCommand {

// Exit statuses.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// A usage error: the message names the problem; the caller adds the hint.
class EUsage : public std::runtime_error {
 public:
  explicit EUsage(const std::string& message) : std::runtime_error(message) {}
};

// The arguments of a subcommand, one at a time: operands (anything that does
// not start with '-', a lone "-", everything after "--") and options with
// their value as "--name=value", "-oVALUE" or the next argument.
class COptionWords {
 public:
  explicit COptionWords(const std::vector<std::string>& arguments);
  // To the next argument; false after the last.
  bool next();
  bool isOption() const { return mOption; }
  // The option's name, or the operand.
  const std::string& name() const { return mName; }
  // The option's value (its own or the next argument). Throws EUsage.
  std::string takeValue();
  // Throws EUsage when the option came with a value.
  void noValue() const;

 private:
  const std::vector<std::string>& mArguments;
  std::size_t mIndex = static_cast<std::size_t>(-1);
  bool mEnded = false, mOption = false, mHasValue = false;
  std::string mName, mValue;
};

// A video and the frames taken from it (--video, vort frames).
struct VideoSelection {
  std::string path;
  long long start = 1, count = 0, step = 1;  // count 0: to the end
  int width = 0, height = 0;                 // --size WxH
  int shortSide = 0;                         // --short-side S
  bool rangeGiven = false;                   // any of the above but the path
};

struct FlowOptions {
  std::vector<std::string> frames;
  VideoSelection video;  // --video: frames from a video instead
  bool sequence = false;
  std::string output;     // -o: the .flo file, or the folder of a sequence
  std::string picture;    // --picture FILE (one pair)
  bool pictures = false;  // --pictures (sequence)
  std::string preview;    // --preview FILE (sequence, video)
  int fpsNum = 0, fpsDen = 1;  // --fps (0: the source's rate)
  float sigma = 0.6f;
  float alpha = 9.0f;
  float gamma = 3.0f;  // base weight, divided by frame 1's edge strength
  float colourScale = 4.0f;
  bool colourScaleGiven = false;  // else a preview chooses its scale from its flows
  // The pairs a preview's scale is chosen from when not the run's own first
  // ones (vort.extract's chunks): frames from colourScaleStart of the video,
  // colourScaleCount of them at most, or the frame files colourScaleFrames.
  long long colourScaleStart = 0, colourScaleCount = 0;
  std::vector<std::string> colourScaleFrames;
  int threads = 0;  // 0: one per processor
  int reach = 80;   // --reach: largest motion the matches look for (kReachAuto: auto)
  bool backward = false;
  bool quiet = false;
  bool verbose = false;  // --verbose: the settings as resolved for the frames
  bool normalize = false;
  Preset preset = Preset::faithful;  // --preset
  bool help = false;
  FormatOptions formats;  // --format, --bound, --consistency
};

// Parses the arguments after "flow"; throws EUsage.
FlowOptions parseFlowOptions(const std::vector<std::string>& arguments);

// Runs `vort flow`; returns the exit status.
int runFlowCommand(const FlowOptions& options);

// --verbose: the settings the engine takes for frames of width x height (the
// reach resolved), one line on standard error.
void reportSettings(const FlowOptions& options, int width, int height);

extern const char* const kFlowHelp;

// ---- videos ----

// The range options in the help of `vort flow` and `vort frames` (a macro,
// so that it joins the help's string literal).
#define VORT_RANGE_HELP                                                       \
  "  --start N               first frame number (default 1)\n"              \
  "  --count M               at most M frames (default: to the end)\n"      \
  "  --step K                every K-th frame from the first (default 1)\n" \
  "  --size WxH              frames resized to W x H pixels\n"              \
  "  --short-side S          frames resized to a short side of S pixels,\n" \
  "                          keeping the aspect ratio\n"

// Parses a range option (--start, --count, --step, --size, --short-side)
// with its value from `takeValue`; false when `name` is none of them. Throws
// EUsage.
bool parseRangeOption(const std::string& name,
                      const std::function<std::string()>& takeValue,
                      VideoSelection& video);
// The checks and defaults of `vort flow --video` after parsing. Throws EUsage.
void finishVideoOptions(FlowOptions& options);
// Runs `vort flow --video`; returns the exit status.
int runVideoFlow(const FlowOptions& options);
// Runs `vort frames` on its arguments; returns the exit status.
int runFramesCommand(const std::vector<std::string>& arguments);

// ---- output files ----

// Writes `path` whole or not at all: `write` fills a temporary file
// ".vort-XXXXXX" in the same folder, which is then renamed to `path`. A
// symbolic link is followed and its target replaced (the temporary file
// beside the target); an existing device or FIFO is written in place.
// On failure (an exception from `write`, or the rename) the temporary file is
// removed and NImage::EImageFile names `path`.
void writeWhole(const std::string& path, const std::function<void(const std::string&)>& write);

// An output written over a whole run (a preview video), whole or not at all
// as by writeWhole: the temporary file is made at once and stays known to the
// signal handlers until commit() renames it to `path`; without commit() the
// destructor removes it. One at a time. Throws NImage::EImageFile.
class CWholeOutput {
 public:
  explicit CWholeOutput(const std::string& path);
  ~CWholeOutput();
  CWholeOutput(const CWholeOutput&) = delete;
  CWholeOutput& operator=(const CWholeOutput&) = delete;
  // The name to write to.
  const std::string& temp() const { return mTemp; }
  void commit();

 private:
  std::string mPath, mTarget, mTemp;
  bool mInPlace = false, mDone = false;
};

// True when `path` (links followed) exists and is neither a regular file nor
// a folder: a device such as /dev/null, a FIFO. writeWhole writes such an
// output in place, and its name needs no extension.
bool writtenInPlace(const std::string& path);

// The folder part of a path ("" for a bare name) and its file name.
std::string folderOf(const std::string& path);
std::string fileNameOf(const std::string& path);
// The file name without its extension: the last '.' of the file-name part,
// unless that is its first character (".hidden" has no extension).
std::string stemOf(const std::string& path);
// The path with `suffix` inserted before the extension of its file name.
std::string withSuffix(const std::string& path, const std::string& suffix);
// The extension of the file name in lower case, with its dot ("" if none).
std::string extensionOf(const std::string& path);

}  // namespace NCommand

#endif  // VORT_COMMAND_COMMAND_H
