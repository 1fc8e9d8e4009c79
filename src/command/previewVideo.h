// The preview video of a sequence or video run (--preview FILE): frame k of
// the run beside the colour picture of pair k's forward flow, with a
// colour-wheel key in the picture's top right corner and under it the motion
// of full colour ("4.2 px"), and with --consistency the pair's forward
// consistency mask as a third panel. Encoded by the video module's writer
// (vort/Video.h) at the source's frame rate (--fps, else the video's, else
// 25), and written whole or not at all: finish() completes the file; a run
// that stops before leaves nothing.
//
// The colour scale is one for the whole preview: --colour-scale when given,
// else chosen from the flows of the first pairs (previewFullColour), which
// are held back until it is known, or of the pairs --colour-scale-start,
// --colour-scale-count or --colour-scale-frame name, computed first.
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

// Encoders' largest frame side, in pixels (libx264 and libvpx alike): a
// preview of 2 or 3 panels of frames wider than a half or a third of it
// cannot be written.
constexpr int kMaxPreviewSide = 16384;

// The motion, in pixels, that the flow colours of a preview show at full
// brightness when --colour-scale is not given: the 98th percentile of the
// lengths of the finite vectors of `flows` (each two planes, u and v) away
// from their borders (a band of a sixteenth of the shorter side, where
// content enters and leaves), at least kMinFullColour, rounded up to two
// significant digits so that the legend states it exactly. Depends on the
// flows alone.
constexpr double kMinFullColour = 1.0;
// The pairs the scale is chosen from: the run's first ones, or the ones of
// --colour-scale-start/-count/-frame.
constexpr std::size_t kScalePairs = 4;
double previewFullColour(const std::vector<CTensor<float>>& flows);

// The legend's text of a full-colour motion: "4.2 px", "11.3 px", "120 px".
std::string fullColourText(double pixels);

class CPreviewVideo {
 public:
  explicit CPreviewVideo(const FlowOptions& o) : mOptions(o) {}
  ~CPreviewVideo();

  // Before the run: when the preview is a FIFO that no program reads yet,
  // says on standard error that the run waits for a reader (the encoder's
  // open blocks until one comes); one that has a reader is held open so
  // that it sees no end of file before the encoder opens it.
  void announceWait();
  // Before open(): the scale chosen elsewhere (previewFullColour of other
  // pairs), instead of this run's first pairs.
  void useFullColour(double pixels);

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
  struct Held {  // a pair and its mask until the scale is chosen
    std::size_t p;
    std::vector<std::uint8_t> mask;
  };
  void chooseScale();
  void makeLegend(const std::string& text);
  void writePair(std::size_t p, CTensor<float>& forward, const std::vector<std::uint8_t>& mask);

  const FlowOptions& mOptions;
  int mWidth = 0, mHeight = 0, mPanels = 2;
  std::unique_ptr<CWholeOutput> mFile;
  std::unique_ptr<NVideo::CVideoWriter> mWriter;
  std::map<std::size_t, std::vector<std::uint8_t>> mFrames;
  std::vector<std::uint8_t> mRow;  // the preview frame being made
  std::vector<std::uint8_t> mKey, mKeyAlpha;
  float mColourScale = 0.0f;  // flowToImage's factor; 0 until chosen
  double mFullColour = 0.0;   // useFullColour's, 0 when not given
  std::vector<Held> mHeld;
  std::vector<CTensor<float>> mHeldFlows;           // their flows, for previewFullColour
  std::vector<std::uint8_t> mLegend, mLegendAlpha;  // the text under the key
  int mLegendWidth = 0, mLegendHeight = 0;
  int mProbe = -1;  // the FIFO held open by announceWait, until the encoder opens it
};

}  // namespace NCommand

#endif  // VORT_COMMAND_PREVIEWVIDEO_H
