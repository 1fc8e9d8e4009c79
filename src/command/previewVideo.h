// The preview video of a sequence or video run (--preview FILE): frame k of
// the run beside the colour picture of pair k's forward flow, with a
// colour-wheel key in the picture's top right corner, and with --consistency
// the pair's forward consistency mask as a third panel. Encoded by the video
// module's writer (vort/Video.h) at the source's frame rate (--fps, else the
// video's, else 25), and written whole or not at all: finish() completes the
// file; a run that stops before leaves nothing.
#ifndef VORT_COMMAND_PREVIEWVIDEO_H
#define VORT_COMMAND_PREVIEWVIDEO_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "vort/CTensor.h"
#include "vort/Video.h"

namespace NCommand {

// The checks of --preview and --fps after parsing. Throws EUsage.
void checkPreviewOptions(const FlowOptions& o);

// The 8-bit RGB row-by-row picture of a key to the flow colours: a disc of
// radius `radius` whose pixel at offset (dx, dy) from the centre has the
// colour of a flow pointing that way, full brightness on the rim, inside a
// one-pixel grey ring; (2 radius + 3) pixels square, `alpha` 1 where the key
// covers the square and 0 around it.
void colourKey(int radius, std::vector<std::uint8_t>& rgb, std::vector<std::uint8_t>& alpha);

class CPreviewVideo {
 public:
  explicit CPreviewVideo(const FlowOptions& o) : mOptions(o) {}

  // Starts the file for frames of width x height; `rateNum` / `rateDen` is
  // the source's frame rate (0: unknown). `panels` 1 makes a video of whole
  // pictures (addPicture) instead of the flow's panels. Throws
  // NImage::EImageFile.
  void open(int width, int height, int rateNum, int rateDen, int panels = 0);
  // Frame i as read, kept as 8-bit RGB until its pair is added.
  void keep(std::size_t i, const CTensor<float>& frame);
  // The preview frame of pair p (frames p and p + 1); `backward` is used
  // with --consistency. Throws NImage::EImageFile.
  void add(std::size_t p,
           CTensor<float>& forward,
           const CTensor<float>& backward,
           const NFlowFormats::GreyImage* mask = nullptr);
  // A whole preview frame (opened with one panel): an RGB picture of the
  // frames' size, samples rounded and clamped to 0..255. Throws
  // NImage::EImageFile.
  void addPicture(const CTensor<float>& picture);
  // Completes the file under its name. Throws NImage::EImageFile.
  void finish();

 private:
  const FlowOptions& mOptions;
  int mWidth = 0, mHeight = 0, mPanels = 2;
  std::unique_ptr<CWholeOutput> mFile;
  std::unique_ptr<NVideo::CVideoWriter> mWriter;
  std::map<std::size_t, std::vector<std::uint8_t>> mFrames;
  std::vector<std::uint8_t> mRow;  // the preview frame being made
  std::vector<std::uint8_t> mKey, mKeyAlpha;
};

}  // namespace NCommand

#endif  // VORT_COMMAND_PREVIEWVIDEO_H
