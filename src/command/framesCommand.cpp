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
    VORT_RANGE_HELP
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
  COptionWords words(arguments);
  while (words.next()) {
    const std::string& name = words.name();
    if (!words.isOption()) {
      videos.push_back(name);
      continue;
    }
    auto takeValue = [&]() { return words.takeValue(); };
    if (name == "-h" || name == "--help" || name == "--quiet") {
      words.noValue();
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
