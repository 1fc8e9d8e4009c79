// Names and writing of a pair's outputs for every flow format (see
// pairOutputs.h and vort/FlowFormats.h).
#include "pairOutputs.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "command.h"
#include "vort/COpticFlowPart.h"
#include "vort/Image.h"

namespace NCommand {
namespace {

struct FormatName {
  const char* name;
  FlowFormat format;
};
// checkFormatOptions() indexes this table with the numeric value of a FlowFormat to name it in an
// error, so the rows must stay in the order of the enumerators.
const FormatName kFormats[] = {{"flo", FlowFormat::flo},
                               {"kitti", FlowFormat::kitti},
                               {"xy-jpg", FlowFormat::xyJpg},
                               {"xy-png", FlowFormat::xyPng}};

bool isXY(FlowFormat f) { return f == FlowFormat::xyJpg || f == FlowFormat::xyPng; }

// strtod stops at the first character it can't use, so the end pointer must reach the end of the
// text: "20px" is refused. Empty text needs its own test, because there the end pointer equals the
// end of the string although nothing was read.
double parseBound(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (text.empty() || end != begin + text.size() || errno == ERANGE)
    throw EUsage("--bound: '" + text + "' is not a number");
  // strtod also accepts "inf" and "nan", which the finite test turns away; zero and negative
  // numbers fail the second test.
  if (!std::isfinite(value) || !(value > 0.0))
    throw EUsage("--bound: '" + text + "' is not a positive finite number");
  return value;
}

// The extensions a one-pair -o may have in each format.
bool extensionFits(FlowFormat f, const std::string& extension) {
  // The comparison is exact, so the extension must come in lower case. extensionOf() supplies it
  // that way, which lets a name such as A.FLO pass.
  switch (f) {
    case FlowFormat::flo:
      return extension == ".flo";
    case FlowFormat::kitti:
    case FlowFormat::xyPng:
      return extension == ".png";
    case FlowFormat::xyJpg:
      return extension == ".jpg" || extension == ".jpeg";
  }
  return false;
}

const char* extensionsOf(FlowFormat f) {
  switch (f) {
    case FlowFormat::flo:
      return ".flo";
    case FlowFormat::kitti:
    case FlowFormat::xyPng:
      return ".png";
    case FlowFormat::xyJpg:
      return ".jpg or .jpeg";
  }
  return "";
}

// The flow files of `base` + `tag` ("" or "_bw"); `extension` replaces the
// format's own one (a one-pair -o keeps the user's spelling).
std::vector<std::string> flowFiles(FlowFormat f,
                                   const std::string& base,
                                   const std::string& extension) {
  // With base "out/a" and no extension, KITTI gives out/a_flow.png; the "_flow" keeps it apart
  // from the picture out/a.png that outputsOfBase() may name. With the extension ".png" it gives
  // out/a.png. The xy formats give two names, x before y, and writeFlow() relies on that order.
  switch (f) {
    case FlowFormat::flo:
      return {base + (extension.empty() ? ".flo" : extension)};
    case FlowFormat::kitti:
      return {extension.empty() ? base + "_flow.png" : base + extension};
    case FlowFormat::xyJpg:
    case FlowFormat::xyPng: {
      const std::string e = !extension.empty() ? extension : f == FlowFormat::xyJpg ? ".jpg" : ".png";
      return {base + "_x" + e, base + "_y" + e};
    }
  }
  return {};
}

// The part of `path` before the extension of its file name.
std::string withoutExtension(const std::string& path) {
  return folderOf(path) + stemOf(path);
}

// The extension of `path` as written ("" if none).
std::string extensionAsWritten(const std::string& path) {
  // Case is kept, so "out/A.FLO" gives ".FLO". A name whose only dot comes first, such as ".flo",
  // has no extension, since stemOf() keeps it whole.
  return path.substr(withoutExtension(path).size());
}

// The names must come from flowFiles() for the same format: files[0] alone for flo and KITTI,
// files[0] and files[1] for the xy formats.
void writeFlow(const FlowOptions& o, const std::vector<std::string>& files, CTensor<float>& flow) {
  const FormatOptions& f = o.formats;
  if (f.format == FlowFormat::flo) {
    writeWhole(files[0], [&](const std::string& temp) { NImage::writeFlow(flow, temp); });
  } else if (f.format == FlowFormat::kitti) {
    writeWhole(files[0], [&](const std::string& temp) { NFlowFormats::writeKitti(flow, temp); });
  } else {
    // Each plane is renamed into place on its own, so a failure on the y plane leaves the finished
    // x file standing.
    for (int plane = 0; plane < 2; ++plane) {
      const NFlowFormats::GreyImage image = NFlowFormats::xyImage(flow, plane, f.bound);
      writeWhole(files[plane], [&](const std::string& temp) {
        if (f.format == FlowFormat::xyJpg)
          NFlowFormats::writeGreyJPEG(image, temp);
        else
          NFlowFormats::writeGreyPNG(image, temp);
      });
    }
  }
}

void writePicture(const std::string& path, CTensor<float>& flow, float colourScale) {
  CTensor<float> picture(flow.xSize(), flow.ySize(), 3);
  COpticFlow::flowToImage(flow, picture, colourScale);
  // The choice is made from the final name, because the temporary name writeWhole() passes to the
  // callback has no extension to go by. Any extension but .ppm, in either case, means PNG.
  const bool png = extensionOf(path) != ".ppm";
  writeWhole(path, [&](const std::string& temp) {
    if (png)
      NImage::writePNG(picture, temp);
    else
      NImage::writePPM(picture, temp);
  });
}

void writeMask(const std::string& path,
               const CTensor<float>& flow,
               const CTensor<float>& other,
               const NFlowFormats::GreyImage* computed) {
  // A mask computed earlier wins over a new one: removeCamera() takes it from the flows before it
  // changes them, and the flows that arrive here may already lack the camera's motion. An empty
  // one counts as not computed.
  const NFlowFormats::GreyImage mask =
      computed && !computed->samples.empty() ? *computed : NFlowFormats::consistency(flow, other);
  writeWhole(path, [&](const std::string& temp) { NFlowFormats::writeGreyPNG(mask, temp); });
}

void writeRecord(const std::string& path, const NFlowFormats::CameraMotion& camera) {
  const std::string text = NFlowFormats::cameraMotionJSON(camera);
  writeWhole(path, [&](const std::string& temp) {
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    // fwrite may only fill a buffer, so the result of fclose counts as well: a full disk can show
    // up there first. The close comes before the test of `written`, so the file is closed after a
    // short write too. writeWhole() replaces the temporary name in the error with the output's
    // name.
    const bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (file && std::fclose(file) != 0) throw NImage::EImageFile(temp, "cannot write the file");
    if (!written) throw NImage::EImageFile(temp, "cannot write the file");
  });
}

}  // namespace

// An empty string stands for an output that is not wanted, so it is left out; the flow lists are
// taken whole.
std::vector<std::string> PairOutputs::names() const {
  std::vector<std::string> all(flow);
  if (!picture.empty()) all.push_back(picture);
  all.insert(all.end(), backwardFlow.begin(), backwardFlow.end());
  for (const std::string* name : {&backwardPicture, &mask, &backwardMask, &camera, &backwardCamera,
                                  &firstFrame, &secondFrame})
    if (!name->empty()) all.push_back(*name);
  return all;
}

std::string frameFileOf(const FormatOptions& formats,
                        const std::string& folder,
                        const std::string& stem) {
  const std::string head = "frame_";
  // A leading "frame_" is replaced rather than kept: "frame_000001" becomes image_000001.png,
  // while "shot7" becomes image_shot7.png.
  const std::string own = stem.compare(0, head.size(), head) == 0 ? stem.substr(head.size()) : stem;
  return folder + "image_" + own + (formats.frames == FrameFiles::jpg ? ".jpg" : ".png");
}

int parseQuality(const std::string& option, const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  // The whole text must be a number, so "95.5" is refused at the dot. The range test also makes
  // the narrowing to int lossless.
  if (text.empty() || end != begin + text.size() || errno == ERANGE || value < 1 || value > 100)
    throw EUsage(option + ": '" + text + "' is not a whole number from 1 to 100");
  return static_cast<int>(value);
}

void writeFrameFile(const FormatOptions& formats, const std::string& path, CTensor<float>& frame) {
  writeWhole(path, [&](const std::string& temp) {
    if (formats.frames == FrameFiles::jpg)
      NImage::writeJPEG(frame, temp, formats.frameQuality);
    else
      NImage::writePNG(frame, temp);
  });
}

// Returns false for a name it doesn't know, without having called takeValue or noValue, so the
// caller can still try the word as another option. A known name with a bad value throws instead.
bool parseFormatOption(const std::string& name,
                       const std::function<std::string()>& takeValue,
                       const std::function<void()>& noValue,
                       FormatOptions& formats) {
  if (name == "--format") {
    const std::string value = takeValue();
    for (const FormatName& f : kFormats)
      if (value == f.name) {
        formats.format = f.format;
        formats.formatGiven = true;
        return true;
      }
    throw EUsage("--format: unknown format '" + value + "' (flo, kitti, xy-jpg or xy-png)");
  }
  if (name == "--camera") {
    const std::string value = takeValue();
    if (value != "keep" && value != "remove")
      throw EUsage("--camera: '" + value + "' is neither keep nor remove");
    formats.removeCamera = value == "remove";
    return true;
  }
  if (name == "--bound") {
    formats.bound = parseBound(takeValue());
    formats.boundGiven = true;
    return true;
  }
  if (name == "--consistency") {
    noValue();
    formats.consistency = true;
    return true;
  }
  if (name == "--frames") {
    const std::string value = takeValue();
    if (value != "jpg" && value != "png")
      throw EUsage("--frames: unknown format '" + value + "' (jpg or png)");
    formats.frames = value == "jpg" ? FrameFiles::jpg : FrameFiles::png;
    return true;
  }
  if (name == "--frames-quality") {
    formats.frameQuality = parseQuality(name, takeValue());
    formats.frameQualityGiven = true;
    return true;
  }
  return false;
}

// Runs after all options are read, since the checks compare options that may come in any order. It
// also changes `o`: the format and the backward flag settled here decide which names outputsOf()
// gives.
void checkFormatOptions(FlowOptions& o) {
  FormatOptions& f = o.formats;
  // The format is settled before the checks below use it: "-o a.png" without --format means KITTI,
  // so adding --bound is then an error. An explicit --format is never overridden.
  if (!o.sequence && !o.output.empty() && !f.formatGiven && extensionOf(o.output) == ".png")
    f.format = FlowFormat::kitti;
  if (f.boundGiven && !isXY(f.format))
    throw EUsage("--bound is for --format xy-jpg or xy-png");
  // The masks compare the forward flow with the backward one, so asking for them turns the
  // backward flow on.
  if (f.consistency) o.backward = true;
  if (f.frames != FrameFiles::none && !o.sequence)
    throw EUsage("--frames is for --sequence or --video");
  if (f.frameQualityGiven && f.frames != FrameFiles::jpg)
    throw EUsage("--frames-quality is for --frames jpg");
  // A device or FIFO (-o /dev/null) is taken whatever its name.
  if (o.sequence || o.output.empty() || extensionFits(f.format, extensionOf(o.output)) ||
      writtenInPlace(o.output))
    return;
  if (!f.formatGiven)
    throw EUsage("-o: the flow file name must end in .flo, or .png for KITTI's format: '" +
                 o.output + "'");
  throw EUsage(std::string("-o: with --format ") + kFormats[static_cast<int>(f.format)].name +
               " the name must end in " + extensionsOf(f.format) + ": '" + o.output + "'");
}

// With base "out/a", the backward outputs are built on "out/a_bw", so both directions can share a
// folder. The masks and camera records have their own endings, whatever the flow format.
PairOutputs outputsOfBase(const FlowOptions& o, const std::string& base, bool pictures) {
  PairOutputs out;
  out.flow = flowFiles(o.formats.format, base, "");
  if (pictures) out.picture = base + ".png";
  if (o.backward) {
    out.backwardFlow = flowFiles(o.formats.format, base + "_bw", "");
    if (pictures) out.backwardPicture = base + "_bw.png";
  }
  if (o.formats.consistency) {
    out.mask = base + "_consistent.png";
    out.backwardMask = base + "_bw_consistent.png";
  }
  if (o.formats.removeCamera) {
    out.camera = base + "_camera.json";
    if (o.backward) out.backwardCamera = base + "_bw_camera.json";
  }
  return out;
}

PairOutputs outputsOf(const FlowOptions& o, std::size_t pair) {
  const std::string& frame = o.frames[pair];
  if (o.sequence) {
    std::string folder = o.output.empty() ? folderOf(frame) : o.output;
    // The names are built by plain joining, so the folder needs its final slash. An empty folder
    // stays empty and means the current one; a slash there would point to the root.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    PairOutputs out = outputsOfBase(o, folder + stemOf(frame), o.pictures);
    if (o.formats.frames != FrameFiles::none) {
      // Neighbouring pairs share a frame, so only pair 0 names its first one. For three frames,
      // pair 0 names frames 0 and 1 and pair 1 names frame 2, each once. frames[pair + 1] must
      // therefore exist.
      if (pair == 0) out.firstFrame = frameFileOf(o.formats, folder, stemOf(frame));
      out.secondFrame = frameFileOf(o.formats, folder, stemOf(o.frames[pair + 1]));
    }
    return out;
  }
  if (o.output.empty()) {
    // Without -o the outputs go beside the first frame. Pictures are off in the call because a
    // single pair's picture has the exact name in o.picture; its backward twin turns "v.png" into
    // "v_bw.png".
    PairOutputs out = outputsOfBase(o, folderOf(frame) + stemOf(frame), false);
    out.picture = o.picture;
    if (o.backward && !o.picture.empty()) out.backwardPicture = withSuffix(o.picture, "_bw");
    return out;
  }
  // -o names the flow file (xy: the pair, before _x and _y).
  const std::string base = withoutExtension(o.output);
  PairOutputs out = outputsOfBase(o, base, false);
  const std::string extension = extensionAsWritten(o.output);
  // Replaces the default flow names to keep the extension as typed: for KITTI, "-o out/a.png"
  // gives out/a.png and out/a_bw.png instead of the "_flow" names. The masks and records keep the
  // names derived from the base.
  out.flow = flowFiles(o.formats.format, base, extension);
  out.picture = o.picture;
  if (o.backward) {
    out.backwardFlow = flowFiles(o.formats.format, base + "_bw", extension);
    if (!o.picture.empty()) out.backwardPicture = withSuffix(o.picture, "_bw");
  }
  return out;
}

// An empty name or list skips that output. `backward` is read only for backward outputs and masks,
// and `camera` may be null: the masks are then computed from the flows as they stand, and a
// requested record gets a default-constructed motion.
void writePairOutputs(const FlowOptions& o,
                      const PairOutputs& out,
                      CTensor<float>& forward,
                      CTensor<float>& backward,
                      const CameraRemoval* camera) {
  writeFlow(o, out.flow, forward);
  if (!out.picture.empty()) writePicture(out.picture, forward, o.colourScale);
  if (!out.backwardFlow.empty()) writeFlow(o, out.backwardFlow, backward);
  if (!out.backwardPicture.empty()) writePicture(out.backwardPicture, backward, o.colourScale);
  if (!out.mask.empty()) writeMask(out.mask, forward, backward, camera ? &camera->mask : nullptr);
  if (!out.backwardMask.empty())
    writeMask(out.backwardMask, backward, forward, camera ? &camera->backwardMask : nullptr);
  const NFlowFormats::CameraMotion none;
  if (!out.camera.empty()) writeRecord(out.camera, camera ? camera->forward : none);
  if (!out.backwardCamera.empty())
    writeRecord(out.backwardCamera, camera ? camera->backward : none);
}

void removeCamera(const FlowOptions& o,
                  CTensor<float>& forward,
                  CTensor<float>& backward,
                  CameraRemoval& removal) {
  // The masks come first because they must describe the flows as computed; the subtraction at the
  // end changes both flows in place.
  if (o.formats.consistency && o.backward) {
    removal.mask = NFlowFormats::consistency(forward, backward);
    removal.backwardMask = NFlowFormats::consistency(backward, forward);
  }
  // Both fits are finished before either flow is changed, since each takes the other flow as its
  // second input. Subtracting the forward motion earlier would feed an altered flow to the
  // backward fit.
  removal.forward = NFlowFormats::fitCameraMotion(forward, o.backward ? &backward : nullptr);
  if (o.backward) removal.backward = NFlowFormats::fitCameraMotion(backward, &forward);
  NFlowFormats::removeCameraMotion(forward, removal.forward);
  if (o.backward) NFlowFormats::removeCameraMotion(backward, removal.backward);
}

}  // namespace NCommand
