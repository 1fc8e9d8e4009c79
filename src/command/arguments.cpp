// Command-line parsing of vort: the subcommand, then long options (with the
// value as the next argument or after '='), -o for the output, and frames.
// Options and frames may come in any order; "--" ends the options.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "previewVideo.h"
#include "tracksCommand.h"
#include "vort/Command.h"
#include "vort/Driver.h"
#include "vort/Reach.h"

#ifndef VORT_VERSION
// Turns the command line into a run of one subcommand and its exit status. runVort looks at the
// first word: it answers help and version itself, hands the rest of the words to the frames
// command unparsed, and parses those of flow and tracks before running them. Parsing reports bad
// input by throwing EUsage, which is caught here and printed as one line on standard error with a
// pointer to the help. For flow, parseFlowOptions first collects the words in any order and only
// then checks how they combine, because the mode (pair, sequence or video) is known only at the
// end.
#define VORT_VERSION "unknown"
#endif

namespace NCommand {
namespace {

// This text does not drive the dispatch: a command listed here also needs its own branch in
// runVort.
const char* const kMainHelp =
    "usage: vort [--help] [--version] COMMAND [ARGS]\n"
    "\n"
    "Dense optical flow between video frames (PNG, JPEG or binary PPM).\n"
    "\n"
    "Commands:\n"
    "  flow    the flow of a pair of frames, or of every consecutive pair of a sequence\n"
    "          or a video\n"
    "  frames  the frames of a video as PNG files\n"
    "  tracks  dense point tracks through a video or a sequence of frames\n"
    "\n"
    "Run 'vort COMMAND --help' for the options of a command.\n";

// Serves both the range check and its message in parseThreads, and keeps the value small enough
// for the cast from long to int.
constexpr int kMaxThreads = 1024;

// Accepts the text only when strtod consumes it to the last character, so "9px" fails. errno is
// cleared first because strtod sets it on a range error but does not reset it on success.
float parseNumber(const std::string& option, const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (text.empty() || end != begin + text.size() || errno == ERANGE)
    throw EUsage(option + ": '" + text + "' is not a number");
  // strtod also reads "inf" and "nan", and a value such as 1e39 is finite as a double but too
  // large for a float. Both are refused here, so callers need to check only their own range.
  if (!std::isfinite(value) || !std::isfinite(static_cast<float>(value)))
    throw EUsage(option + ": '" + text + "' is not a finite number");
  return static_cast<float>(value);
}

// Tells two errors apart: "4.5" leaves characters unread and is not a whole number, while "0",
// "1025" or a number too long for a long is whole but out of range.
int parseThreads(const std::string& option, const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (text.empty() || end != begin + text.size())
    throw EUsage(option + ": '" + text + "' is not a whole number");
  if (errno == ERANGE || value < 1 || value > kMaxThreads)
    throw EUsage(option + ": " + text + " is out of range (1 to " + std::to_string(kMaxThreads) +
                 ")");
  return static_cast<int>(value);
}

// A frame rate "N" or "N/D" (whole numbers), or a decimal such as 29.97 (to
// a thousandth), from 1/1000 to 1000 frames per second.
void parseRate(const std::string& option, const std::string& text, int& num, int& den) {
  const std::size_t slash = text.find('/');
  long long n = 0, d = 1;
  const std::string outOfRange =
      option + ": " + text + " is out of range (1/1000 to 1000 frames per second)";
  // A slash selects exact whole-number parsing. Without one the text goes through parseNumber, and
  // so may also have an exponent.
  if (slash != std::string::npos) {
    // Whole numbers of any length are a rate; one beyond 10^6 is out of range.
    auto whole = [](const std::string& digits, long long& value) {
      // Only digits pass, so a sign, a space or a second slash makes the text an invalid rate
      // rather than one out of range.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
      // Leading zeros do not count towards the length. For text made only of zeros
      // find_first_not_of returns npos, which min turns into the length, so the substring below is
      // empty and "0" is parsed.
      const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
      // More than seven significant digits become 10000000, which is above the limit of 1000000
      // tested later; stoll therefore never sees a number it cannot hold.
      value = digits.size() - first > 7 ? 10000000 : std::stoll("0" + digits.substr(first));
      return true;
    };
    if (!whole(text.substr(0, slash), n) || !whole(text.substr(slash + 1), d) || d < 1)
      throw EUsage(option + ": '" + text + "' is not a frame rate such as 25 or 30000/1001");
    if (n > 1000000 || d > 1000000) throw EUsage(outOfRange);
  } else {
    const float value = parseNumber(option, text);
    if (!(value > 0.0f)) throw EUsage(option + ": '" + text + "' is not a frame rate above 0");
    if (value > 1000.0f) throw EUsage(outOfRange);
    // Rounds to thousandths: 29.97 becomes 29970 over 1000, which the reduction below turns into
    // 2997/100. The limit of 1000 was tested first, so n is at most 1000000.
    n = std::llround(static_cast<double>(value) * 1000.0);
    d = 1000;
  }
  // Compares by multiplying, which keeps the limits exact: 1/1000 gives 1000 < 1000, which is
  // false, and passes. A numerator of 0, from "0/5" or from 0.0004 rounded down, fails here.
  if (n > 1000 * d || n * 1000 < d) throw EUsage(outOfRange);
  // Euclid's algorithm for the greatest common divisor. Both n and d are at least 1 after the
  // range check, so a ends at 1 or more and the divisions below are defined; 50/2 has the divisor
  // 2 and becomes 25/1.
  long long a = n, b = d;
  while (b != 0) {
    const long long t = a % b;
    a = b;
    b = t;
  }
  num = static_cast<int>(n / a);
  den = static_cast<int>(d / a);
}

}  // namespace

// VORT_RANGE_HELP is joined to its neighbours as a string literal, so it must remain a macro that
// expands to one. The limits in the text are written by hand: a change to NDriver::kMinAlpha or
// NDriver::kMaxGammaBase also needs one here and in the messages of parseFlowOptions.
const char* const kFlowHelp =
    "usage: vort flow FRAME1 FRAME2 [options]\n"
    "       vort flow --sequence FRAME FRAME... [options]\n"
    "       vort flow --video VIDEO [options]\n"
    "\n"
    "Dense optical flow from FRAME1 to FRAME2, written as a Middlebury .flo file.\n"
    "Frames are PNG, JPEG or binary PPM, recognised by their content.\n"
    "With --sequence: the flow of every consecutive pair, in the order given\n"
    "(a shell glob such as frames/*.png is the usual way to name them).\n"
    "With --video: the flow of every consecutive pair of the video's frames,\n"
    "numbered from 1 in presentation order, to DIR/frame_NNNNNN.flo with the\n"
    "number of the pair's first frame (default DIR: VIDEO without its\n"
    "extension, then _flow).\n"
    "\n"
    "Output:\n"
    "  -o, --output FILE.flo   the flow (default: FRAME1 with its extension\n"
    "                          replaced by .flo; see --format)\n"
    "  -o, --output DIR        with --sequence: DIR/<stem of the pair's first\n"
    "                          frame>.flo (default: beside that frame); DIR is\n"
    "                          created when missing\n"
    "  --picture FILE          also the colour-coded flow, FILE.png or FILE.ppm\n"
    "  --pictures              with --sequence or --video: also <stem>.png\n"
    "                          beside each .flo\n"
    "  --preview FILE          with --sequence or --video: also a video, FILE.mp4\n"
    "                          or FILE.webm, of each pair's first frame beside\n"
    "                          its flow picture (and mask with --consistency)\n"
    "  --fps F                 the preview's frame rate, as 30 or 30000/1001\n"
    "                          (default: the video's; 25 for a sequence)\n"
    "  --backward              also the flow from frame 2 to frame 1, to the\n"
    "                          output name with _bw before the extension\n"
    "  --consistency           also the forward-backward consistency masks\n"
    "                          <stem>_consistent.png and <stem>_bw_consistent.png\n"
    "                          (255 consistent, 0 not); implies --backward\n"
    "  --format F              flo (default), kitti (<stem>_flow.png, 16-bit),\n"
    "                          xy-jpg or xy-png (<stem>_x and <stem>_y, 8-bit\n"
    "                          grey); one pair's -o FILE.png means kitti\n"
    "  --bound B               with xy-jpg, xy-png: components -B..B map to\n"
    "                          0..255 (default 20, > 0)\n"
    "  --camera remove         write each flow relative to the camera: minus the\n"
    "                          homography fitted to its trusted flow, written to\n"
    "                          <stem>_camera.json (default: keep)\n"
    "  --frames F              with --sequence or --video: also every frame the\n"
    "                          pairs use, as computed on, jpg or png, named\n"
    "                          image_ and its stem without frame_\n"
    "                          (image_NNNNNN.jpg for a video)\n"
    "  --frames-quality Q      with --frames jpg: JPEG quality 1 to 100\n"
    "                          (default 95)\n"
    "\n"
    "Video frames (with --video; see also 'vort frames'):\n" VORT_RANGE_HELP
    "\n"
    "Computation:\n"
    "  --sigma S               presmoothing of the frames (default 0.6, >= 0)\n"
    "  --alpha A               smoothness weight (default 9, >= 1e-06)\n"
    "  --gamma G               gradient-constancy weight, divided by frame 1's\n"
    "                          edge strength (default 3, 0 to 1e+06); smaller\n"
    "                          alphas and larger gammas overflow the solver\n"
    "  --normalize             stretch both frames of a pair together to 0..255\n"
    "                          first (for dark or low-contrast frames)\n"
    "  --preset P              faithful (default: the classic program's flow,\n"
    "                          byte for byte) or fast (the same energy on a\n"
    "                          shorter schedule: other bytes, less time)\n"
    "  --colour-scale F        picture brightness: full at F * 2 sqrt(2) pixels\n"
    "                          (default 4, > 0; a preview's default: chosen from\n"
    "                          its first pairs' flows, stated in its legend)\n"
    "  --colour-scale-start N, --colour-scale-count M, --colour-scale-frame F\n"
    "                          a preview's scale chosen from the pairs of frames\n"
    "                          N.. (M at most) of the video, or of the frames F\n"
    "                          (repeated), instead of the run's first pairs (so\n"
    "                          that runs on parts of a video agree)\n"
    "  --reach R               largest motion in pixels the matches look for\n"
    "                          (default 80, >= 1, or auto: from the frame size;\n"
    "                          see the README for the cost)\n"
    "  --threads N             worker threads (default: one per processor)\n"
    "\n"
    "  --verbose               the settings as the frames resolve them (reach)\n"
    "  --quiet                 no progress line (progress is shown only when\n"
    "                          standard error is a terminal)\n"
    "  -h, --help              this text\n"
    "\n"
    "Every output is written to a temporary file in its folder and renamed when\n"
    "complete. Exit status: 0 success, 1 failure, 2 usage error.\n";

// Works in two passes: the loop stores each word and checks values that can be judged alone, then
// the code after it checks what depends on several options. A repeated option with a single value
// keeps the last one, while frames and --colour-scale-frame add up. Throws EUsage on the first
// error it meets.
FlowOptions parseFlowOptions(const std::vector<std::string>& arguments) {
  FlowOptions o;
  COptionWords words(arguments);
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
      // Parsing goes on after help is asked for, so an unknown option later on the line is still
      // an error; only the checks after the loop are skipped.
      o.help = true;
    } else if (name == "-o" || name == "--output") {
      o.output = takeValue();
      if (o.output.empty()) throw EUsage(name + " needs a value");
    } else if (name == "--picture") {
      o.picture = takeValue();
      if (o.picture.empty()) throw EUsage(name + " needs a value");
    } else if (name == "--preview") {
      o.preview = takeValue();
      if (o.preview.empty()) throw EUsage(name + " needs a value");
    } else if (name == "--fps") {
      parseRate(name, takeValue(), o.fpsNum, o.fpsDen);
    } else if (name == "--pictures") {
      noValue();
      o.pictures = true;
    } else if (name == "--sequence") {
      noValue();
      o.sequence = true;
    } else if (name == "--backward") {
      noValue();
      o.backward = true;
    } else if (name == "--quiet") {
      noValue();
      o.quiet = true;
    } else if (name == "--verbose") {
      noValue();
      o.verbose = true;
    } else if (name == "--normalize") {
      noValue();
      o.normalize = true;
    } else if (name == "--sigma") {
      o.sigma = parseNumber(name, takeValue());
      if (o.sigma < 0.0f) throw EUsage(name + " must be 0 or more");
    } else if (name == "--alpha") {
      o.alpha = parseNumber(name, takeValue());
      if (!(o.alpha >= NDriver::kMinAlpha)) throw EUsage(name + " must be 1e-06 or more");
    } else if (name == "--gamma") {
      o.gamma = parseNumber(name, takeValue());
      if (!(o.gamma >= 0.0f && o.gamma <= NDriver::kMaxGammaBase))
        throw EUsage(name + " must be from 0 to 1e+06");
    } else if (name == "--preset") {
      const std::string word = takeValue();
      if (!parsePreset(word, o.preset))
        throw EUsage(name + " must be faithful or fast, not '" + word + "'");
    } else if (name == "--colour-scale") {
      o.colourScale = parseNumber(name, takeValue());
      // Records that the scale came from the user, which the value alone cannot show when it
      // equals the default.
      o.colourScaleGiven = true;
      if (!(o.colourScale > 0.0f)) throw EUsage(name + " must be more than 0");
    } else if (name == "--colour-scale-start" || name == "--colour-scale-count") {
      // A local selection keeps these two options away from o.video, whose rangeGiven would
      // otherwise send a pair or a sequence to finishVideoOptions below. Only the field that the
      // option names is copied out.
      VideoSelection range;  // parsed as --start and --count are
      parseRangeOption(name == "--colour-scale-start" ? "--start" : "--count", takeValue, range);
      (name == "--colour-scale-start" ? o.colourScaleStart : o.colourScaleCount) =
          name == "--colour-scale-start" ? range.start : range.count;
    } else if (name == "--colour-scale-frame") {
      // Kept as text in the order given; nothing is checked at this point.
      o.colourScaleFrames.push_back(takeValue());
    } else if (name == "--threads") {
      o.threads = parseThreads(name, takeValue());
    } else if (name == "--reach") {
      const std::string text = takeValue();
      bool tooSmall = false;
      // parseReach reports failure by its result and the reason through tooSmall, which chooses
      // between the two messages.
      if (!parseReach(text, o.reach, tooSmall))
        throw EUsage(tooSmall ? name + " must be 1 or more"
                              : name + ": '" + text + "' is not a whole number or auto");
    } else if (name == "--video") {
      o.video.path = takeValue();
      if (o.video.path.empty()) throw EUsage(name + " needs a value");
    } else if (parseRangeOption(name, takeValue, o.video)) {
    } else if (!parseFormatOption(name, takeValue, noValue, o.formats)) {
      // Reached only when neither the names above nor parseRangeOption nor parseFormatOption
      // accept the option. The branch for range options is empty because that call has already
      // stored the value in o.video.
      throw EUsage("unknown option '" + name + "'");
    }
  }
  // Returns before the checks of frames and modes, so that "vort flow --help" works without any
  // frames. The other fields may then be incomplete and must not be used for a run.
  if (o.help) return o;

  // A range option without --video also takes this branch, and --video goes before --sequence when
  // both are given, so finishVideoOptions has to deal with those combinations.
  if (!o.video.path.empty() || o.video.rangeGiven) {
    finishVideoOptions(o);
  } else if (o.sequence) {
    if (!o.picture.empty()) throw EUsage("--picture names one file; a sequence takes --pictures");
  } else {
    // Neither a video nor a sequence means one pair, which needs exactly two frames. The third is
    // named in the next message because it is the first one too many.
    if (o.frames.size() < 2) throw EUsage("two frames needed, FRAME1 and FRAME2");
    if (o.frames.size() > 2)
      throw EUsage("more than two frames: '" + o.frames[2] + "' (use --sequence for a sequence)");
    if (o.pictures) throw EUsage("--pictures is for --sequence; one pair takes --picture FILE");
    // A device or FIFO (--picture /dev/null) is taken whatever its name.
    if (!o.picture.empty() && extensionOf(o.picture) != ".png" &&
        extensionOf(o.picture) != ".ppm" && !writtenInPlace(o.picture))
      throw EUsage("--picture: the name must end in .png or .ppm: '" + o.picture + "'");
  }
  // These two checks run for all three modes, after the mode's own checks, so an error in the mode
  // is reported first.
  checkFormatOptions(o);
  checkPreviewOptions(o);
  // Last, so that vort.extract's check of its options (a sequence without
  // frames) meets every other usage error first.
  if (o.sequence && o.video.path.empty() && o.frames.size() < 2)
    throw EUsage("--sequence needs two or more frames");
  return o;
}

namespace {

// Expects the whole argument list with "tracks" still at its head, and skips that word; runVort
// calls it only when the list has one.
int runTracks(const std::vector<std::string>& arguments) {
  TracksOptions options;
  try {
    options = parseTracksOptions(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  } catch (const EUsage& e) {
    std::cerr << "vort tracks: " << e.what() << "; see 'vort tracks --help'" << std::endl;
    return kUsage;
  }
  if (options.help) {
    std::cout << kTracksHelp;
    return kSuccess;
  }
  // Stands outside the try block, so only errors of parsing are reported as usage errors here;
  // whatever the run itself throws passes to the caller.
  return runTracksCommand(options);
}

}  // namespace

// Needs argc of at least 1, since the program name is skipped before the words are copied. Help
// and version go to standard output with kSuccess, usage errors to standard error with kUsage.
int runVort(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::cerr << "vort: no command given; see 'vort --help'" << std::endl;
    return kUsage;
  }
  const std::string& command = arguments[0];
  // Only the first word is compared, so "vort --help flow" prints the main help, while "vort flow
  // --help" reaches the help of flow.
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kMainHelp;
    return kSuccess;
  }
  if (command == "--version") {
    // Prints "unknown" when the build does not define VORT_VERSION.
    std::cout << "vort " << VORT_VERSION << std::endl;
    return kSuccess;
  }
  if (command == "frames")
    return runFramesCommand(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  if (command == "tracks") return runTracks(arguments);
  if (command != "flow") {
    // An empty first argument counts as an unknown command, not as an option.
    if (!command.empty() && command[0] == '-')
      std::cerr << "vort: unknown option '" << command << "'; see 'vort --help'" << std::endl;
    else
      std::cerr << "vort: unknown command '" << command << "'; see 'vort --help'" << std::endl;
    return kUsage;
  }
  FlowOptions options;
  try {
    options = parseFlowOptions(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  } catch (const EUsage& e) {
    std::cerr << "vort flow: " << e.what() << "; see 'vort flow --help'" << std::endl;
    return kUsage;
  }
  if (options.help) {
    std::cout << kFlowHelp;
    return kSuccess;
  }
  // The path alone decides: without a video, runFlowCommand receives both a single pair and a
  // sequence.
  return options.video.path.empty() ? runFlowCommand(options) : runVideoFlow(options);
}

}  // namespace NCommand
