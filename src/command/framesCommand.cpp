// vort frames VIDEO [-o DIR] [range options]: the frames of a video that
// `vort flow --video` computes on, as DIR/frame_NNNNNN.png (8-bit RGB, each
// written whole). A PNG stores the 0..255 samples exactly, so the flow of
// these files equals the flow of the video, byte for byte; --format jpg
// writes the JPEG files `vort flow --frames jpg` writes instead.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "command.h"
#include "frameSource.h"
#include "videoFrames.h"
#include "vort/Driver.h"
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
    "  --format F              png (default: the exact pixels) or jpg\n"
    "  --quality Q             with --format jpg: JPEG quality 1 to 100\n"
    "                          (default 95)\n" VORT_RANGE_HELP
    "  --quiet                 accepted for symmetry with flow (no progress is shown)\n"
    "  -h, --help              this text\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

struct FramesOptions {
  VideoSelection video;
  std::string output;
  FormatOptions formats;  // frames: png or jpg, and the quality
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
    } else if (name == "--format") {
      const std::string value = takeValue();
      if (value != "jpg" && value != "png")
        throw EUsage("--format: unknown format '" + value + "' (png or jpg)");
      o.formats.frames = value == "jpg" ? FrameFiles::jpg : FrameFiles::png;
    } else if (name == "--quality") {
      o.formats.frameQuality = parseQuality(name, takeValue());
      o.formats.frameQualityGiven = true;
    } else if (!parseRangeOption(name, takeValue, o.video)) {
      throw EUsage("unknown option '" + name + "'");
    }
  }
  if (o.help) return o;
  if (o.formats.frames == FrameFiles::none) o.formats.frames = FrameFiles::png;
  if (o.formats.frameQualityGiven && o.formats.frames != FrameFiles::jpg)
    throw EUsage("--quality is for --format jpg");
  if (videos.empty()) throw EUsage("no video given");
  if (videos.size() > 1) throw EUsage("more than one video: '" + videos[1] + "'");
  o.video.path = videos[0];
  checkRangeOptions(o.video);
  if (o.output.empty()) o.output = defaultFolder(o.video.path, "_frames");
  return o;
}

// The number of a frame file this command writes ("frame_" and at least six
// digits, as frameStem spells them, then `tail`), or 0.
long long frameNumberOf(const std::string& name, const std::string& tail) {
  const std::string head = "frame_";
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const long long number = std::stoll(digits);
  return frameStem(number) + tail == name ? number : 0;
}

std::string extensionOf(const FramesOptions& o) {
  return o.formats.frames == FrameFiles::jpg ? ".jpg" : ".png";
}

bool selected(const VideoSelection& v, long long number) {
  if (number < v.start || (number - v.start) % v.step != 0) return false;
  return v.count == 0 || (number - v.start) / v.step < v.count;
}

// Before any work: the output folder is not the video or another file, and
// no frame file the range writes into it is the video (the writer follows
// symbolic links, so a link there to the video would replace it). False
// after the line.
bool outputsSpareTheVideo(const FramesOptions& o) {
  struct stat status;
  if (stat(o.video.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    return true;  // the reader says why
  const std::string video = NDriver::fileIdentity(o.video.path);
  if (NDriver::fileIdentity(o.output) == video)
    return fail(o.output,
                "is the input video " + o.video.path + "; the frames need a folder of their own"),
           false;
  if (stat(o.output.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
    return fail(o.output, "is a file, not a folder; the frames need a folder of their own"), false;
  std::error_code error;
  const std::string folder = o.output.back() == '/' ? o.output : o.output + "/";
  for (std::filesystem::directory_iterator entry(o.output, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const long long number = frameNumberOf(name, extensionOf(o));
    if (number > 0 && selected(o.video, number) && NDriver::fileIdentity(folder + name) == video)
      return fail(folder + name,
                  "is the input video " + o.video.path + "; refusing to overwrite it"),
             false;
  }
  return true;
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
  if (!outputsSpareTheVideo(o)) return kFailure;
  try {
    NVideo::CVideoReader reader(o.video.path, rangeOf(o.video));
    std::error_code error;
    std::filesystem::create_directories(o.output, error);
    if (error) return fail(o.output, "cannot create the folder: " + error.message());
    const std::string folder = o.output.back() == '/' ? o.output : o.output + "/";
    long long number = 0, written = 0;
    CTensor<float> frame;
    while (reader.next(number, frame)) {
      writeFrameFile(o.formats, folder + frameStem(number) + extensionOf(o), frame);
      ++written;
    }
    if (written == 0) {
      fail(o.video.path, "no frame in the range " + rangeText(o.video) + lengthText(reader.info()));
      return kUsage;
    }
  } catch (const NImage::EImageFile& e) {
    return fail(e.path(), e.reason());
  }
  return kSuccess;
}

}  // namespace NCommand
