// Pieces of the vort command: parsed options, output files written whole.
#ifndef VORT_COMMAND_COMMAND_H
#define VORT_COMMAND_COMMAND_H

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pairOutputs.h"
#include "vort/Command.h"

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

struct FlowOptions {
  std::vector<std::string> frames;
  bool sequence = false;
  std::string output;     // -o: the .flo file, or the folder of a sequence
  std::string picture;    // --picture FILE (one pair)
  bool pictures = false;  // --pictures (sequence)
  float sigma = 0.6f;
  float alpha = 9.0f;
  float gamma = 3.0f;  // base weight, divided by frame 1's edge strength
  float colourScale = 4.0f;
  int threads = 0;  // 0: one per processor
  bool backward = false;
  bool quiet = false;
  bool normalize = false;
  bool help = false;
  FormatOptions formats;  // --format, --bound, --consistency
};

// Parses the arguments after "flow"; throws EUsage.
FlowOptions parseFlowOptions(const std::vector<std::string>& arguments);

// Runs `vort flow`; returns the exit status.
int runFlowCommand(const FlowOptions& options);

extern const char* const kFlowHelp;

// ---- output files ----

// Writes `path` whole or not at all: `write` fills a temporary file
// "<path>.tmpXXXXXX" in the same folder, which is then renamed to `path`.
// On failure (an exception from `write`, or the rename) the temporary file is
// removed and NImage::EImageFile names `path`.
void writeWhole(const std::string& path, const std::function<void(const std::string&)>& write);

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
