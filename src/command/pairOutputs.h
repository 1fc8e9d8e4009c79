// The files of one pair of frames: flows in the chosen format, pictures and
// consistency masks, named and written in one place, whatever the run's input
// (one pair, a sequence or a video).
#ifndef VORT_COMMAND_PAIROUTPUTS_H
#define VORT_COMMAND_PAIROUTPUTS_H

#include <functional>
#include <string>
#include <vector>

#include "vort/CTensor.h"
#include "vort/CameraMotion.h"
#include "vort/FlowFormats.h"

namespace NCommand {

struct FlowOptions;

enum class FlowFormat { flo, kitti, xyJpg, xyPng };
// --frames: the frames a pair uses, written beside its flows.
enum class FrameFiles { none, jpg, png };
constexpr int kFrameQuality = 95;

// --format, --bound, --consistency.
struct FormatOptions {
  FlowFormat format = FlowFormat::flo;
  bool formatGiven = false;
  double bound = NFlowFormats::kDefaultBound;
  bool boundGiven = false;
  bool consistency = false;  // implies the backward flow
  bool removeCamera = false;  // --camera remove
  FrameFiles frames = FrameFiles::none;  // --frames
  int frameQuality = kFrameQuality;      // --frames-quality (JPEG)
  bool frameQualityGiven = false;
};

// Output paths of a pair; empty when not written.
struct PairOutputs {
  std::vector<std::string> flow, backwardFlow;  // one file, or the x and y images
  std::string picture, backwardPicture;
  std::string mask, backwardMask;  // consistency masks
  std::string camera, backwardCamera;  // --camera remove: the homographies
  // --frames: the pair's second frame, and its first too for the first pair
  // of a run (each frame of a run is named by one pair only).
  std::string firstFrame, secondFrame;

  // Every path, in the order they are written.
  std::vector<std::string> names() const;
};

// --camera remove: each flow's camera motion, already subtracted from it,
// and with --consistency the masks of the flows as computed (the trust of
// their correspondences, which the flows relative to the camera no longer
// describe).
struct CameraRemoval {
  NFlowFormats::CameraMotion forward, backward;
  NFlowFormats::GreyImage mask, backwardMask;
};

// Fits both flows' camera motions (each checked against the other when the
// backward flow is computed), then takes them away. `backward` is used when
// o.backward.
void removeCamera(const FlowOptions& o,
                  CTensor<float>& forward,
                  CTensor<float>& backward,
                  CameraRemoval& removal);

// Takes the option `name` when it is one of the format options (its value
// from `takeValue`; `noValue` refuses "=value" on a flag). Throws EUsage.
bool parseFormatOption(const std::string& name,
                       const std::function<std::string()>& takeValue,
                       const std::function<void()>& noValue,
                       FormatOptions& formats);

// The combinations after all options are read: --bound only with an xy
// format, --consistency turns on the backward flow, one pair's -o has the
// format's extension (.png without --format means kitti). Throws EUsage.
void checkFormatOptions(FlowOptions& o);

// The files of a pair whose outputs are named after `base` (folder and stem,
// no extension): base.flo, base_flow.png (kitti), base_x.jpg and base_y.jpg
// (xy), base_bw... for the backward flow, base_consistent.png and
// base_bw_consistent.png; the pictures base.png and base_bw.png when
// `pictures`. A sequence names each pair so, and so does a video.
PairOutputs outputsOfBase(const FlowOptions& o, const std::string& base, bool pictures);

// The frame file of a frame whose stem (its pair's stem, or its file's) is
// `stem`, in `folder` ("" or ending in '/'): "image_" and the stem without
// a leading "frame_" (frame_000012 -> image_000012.jpg), so that it is no
// name a pair's outputs take.
std::string frameFileOf(const FormatOptions& formats,
                        const std::string& folder,
                        const std::string& stem);

// A JPEG quality, a whole number 1 to 100. Throws EUsage naming `option`.
int parseQuality(const std::string& option, const std::string& text);

// Writes a frame as --frames asks, with the writer `vort frames` uses for
// the same format: its file's bytes are that command's. Throws
// NImage::EImageFile.
void writeFrameFile(const FormatOptions& formats, const std::string& path, CTensor<float>& frame);

// The files of pair `pair` of the run: one pair (-o names the flow file,
// --picture the picture) or a sequence.
PairOutputs outputsOf(const FlowOptions& o, std::size_t pair);

// Writes every file of `out`, each whole (writeWhole): the forward flow and
// picture, the backward flow and picture, the masks, then the camera's
// records. `backward` is used when backward files are named; `camera`, when
// given, holds the records and the masks. Throws NImage::EImageFile.
void writePairOutputs(const FlowOptions& o,
                      const PairOutputs& out,
                      CTensor<float>& forward,   // read only
                      CTensor<float>& backward,  // read only
                      const CameraRemoval* camera = nullptr);

}  // namespace NCommand

#endif  // VORT_COMMAND_PAIROUTPUTS_H
