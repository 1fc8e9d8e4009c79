// vort frames VIDEO [-o DIR] [range options]: the frames of a video that
// `vort flow --video` computes on, as DIR/frame_NNNNNN.png (8-bit RGB, each
// written whole). A PNG stores the 0..255 samples exactly, so the flow of
// these files equals the flow of the video, byte for byte.
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "command.h"
#include "frameSource.h"
#include "videoFrames.h"
#include "vort/Image.h"
#include "vort/Video.h"

namespace NCommand {
namespace {

const char* const kFramesHelp =
    "usage: vort frames VIDEO [options]\n"
    "\n"
    "The frames of VIDEO, numbered from 1 in presentation order, as\n"
    "DIR/frame_NNNNNN.png (8-bit RGB): the frames 'vort flow --video' computes\n"
    "on, with the same options.\n"
    "\n"
    "  -o, --output DIR        the folder (default: VIDEO without its extension,\n"
    "                          then _frames); created when missing\n"
    "  --start N               first frame number (default 1)\n"
    "  --count M               at most M frames (default: to the end)\n"
    "  --step K                every K-th frame from the first (default 1)\n"
    "  --size WxH              frames resized to W x H pixels\n"
    "  --short-side S          frames resized to a short side of S pixels,\n"
    "                          keeping the aspect ratio\n"
    "  --quiet                 accepted for symmetry with flow (no progress is shown)\n"
    "  -h, --help              this text\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

struct FramesOptions {
  VideoSelection video;
  std::string output;
  bool help = false;
};

FramesOptions parseFramesOptions(const std::vector<std::string>& arguments) {
  FramesOptions o;
  std::vector<std::string> videos;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      videos.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = argument, value;
    bool hasValue = false;
    const std::size_t equals = argument.find('=');
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      hasValue = true;
    } else if (argument.compare(0, 2, "-o") == 0 && argument.size() > 2) {
      name = "-o";
      value = argument.substr(2);
      hasValue = true;
    }
    auto takeValue = [&]() -> std::string {
      if (hasValue) return value;
      if (i + 1 >= arguments.size()) throw EUsage(name + " needs a value");
      return arguments[++i];
    };
    if (name == "-h" || name == "--help" || name == "--quiet") {
      if (hasValue) throw EUsage(name + " takes no value");
      o.help = o.help || name != "--quiet";
    } else if (name == "-o" || name == "--output") {
      o.output = takeValue();
      if (o.output.empty()) throw EUsage(name + " needs a value");
    } else if (!parseRangeOption(name, takeValue, o.video)) {
      throw EUsage("unknown option '" + name + "'");
    }
  }
  if (o.help) return o;
  if (videos.empty()) throw EUsage("no video given");
  if (videos.size() > 1) throw EUsage("more than one video: '" + videos[1] + "'");
  o.video.path = videos[0];
  checkRangeOptions(o.video);
  if (o.output.empty()) o.output = defaultFolder(o.video.path, "_frames");
  return o;
}

}  // namespace

int runFramesCommand(const std::vector<std::string>& arguments) {
  FramesOptions o;
  try {
    o = parseFramesOptions(arguments);
  } catch (const EUsage& e) {
    std::cerr << "vort frames: " << e.what() << "; see 'vort frames --help'" << std::endl;
    return kUsage;
  }
  if (o.help) {
    std::cout << kFramesHelp;
    return kSuccess;
  }
  try {
    NVideo::CVideoReader reader(o.video.path, rangeOf(o.video));
    std::error_code error;
    std::filesystem::create_directories(o.output, error);
    if (error) return fail(o.output, "cannot create the folder: " + error.message());
    const std::string folder = o.output.back() == '/' ? o.output : o.output + "/";
    long long number = 0, written = 0;
    CTensor<float> frame;
    while (reader.next(number, frame)) {
      const std::string path = folder + frameStem(number) + ".png";
      writeWhole(path, [&](const std::string& temp) { NImage::writePNG(frame, temp); });
      ++written;
    }
    if (written == 0)
      return fail(o.video.path, "no frame in the range " + rangeText(o.video));
  } catch (const NImage::EImageFile& e) {
    return fail(e.path(), e.reason());
  }
  return kSuccess;
}

}  // namespace NCommand
