// The preview video of a run (see previewVideo.h). Frames are kept as 8-bit
// RGB (rounded, clamped to 0..255) from their reading until their pair is
// delivered; the runner bounds how many are read ahead, so these copies
// (3 bytes a pixel) stay a few frames' worth whatever the run's length. The
// first kScalePairs pairs' flows are held until the colour scale is chosen
// from them (8 bytes a pixel each).
#include "previewVideo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "vort/COpticFlowPart.h"
#include "vort/FlowFormats.h"
#include "vort/Image.h"

namespace NCommand {
namespace {

constexpr int kDefaultRate = 25;
// The key's radius: a tenth of the shorter side, at most kMaxKeyRadius; no
// key on frames whose shorter side is below kMinKeySide.
constexpr int kMaxKeyRadius = 48;
constexpr int kMinKeySide = 40;
// Pixels left free between the key and the top and right edges of its panel; the legend keeps the
// same distance on the right.
constexpr int kKeyMargin = 2;
constexpr std::uint8_t kKeyRing = 160;
// The chosen colour scale: the kScalePercentile quantile of the vector
// lengths of the first kScalePairs pairs (previewVideo.h).
constexpr double kScalePercentile = 0.98;
// Left out: a band along the borders, a sixteenth of the shorter side (at
// least kMinScaleBand), where content enters and leaves and the flow guesses.
constexpr int kMinScaleBand = 2;
// flowToImage is at full brightness at factor * 2 sqrt(2) pixels.
constexpr double kTwoRootTwo = 2.8284271247461903;

// The legend's glyphs, 3 x 5 pixels: rows from the top, bit 2 the left column.
struct Glyph {
  char c;
  std::uint8_t rows[5];
};
// clang-format off
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 2, 2, 2}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'p', {0, 6, 5, 6, 4}},
    {'x', {0, 0, 5, 2, 5}}, {' ', {0, 0, 0, 0, 0}}};
// clang-format on

std::uint8_t sample(float value) {
  // Written as a negated test so that NaN, which fails every comparison, also gives 0 and does not
  // reach lround. In between, 99.5 rounds to 100.
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(value));
}

// The container named by the preview's extension; a device or pipe gets
// WebM, which needs no going back in the file.
std::string containerOf(const std::string& path) {
  // An in-place output gets WebM even when its name ends in .mp4; any other name gets MP4, since
  // checkPreviewOptions has refused all extensions but these two.
  if (extensionOf(path) == ".webm" || writtenInPlace(path)) return "webm";
  return "mp4";
}

}  // namespace

double previewFullColour(const std::vector<CTensor<float>>& flows) {
  std::vector<float> lengths;
  for (const CTensor<float>& flow : flows) {
    const int w = flow.xSize(), h = flow.ySize();
    // For 640 x 480 frames the band is 480 / 16 = 30 pixels on each side.
    int band = std::max(kMinScaleBand, std::min(w, h) / 16);
    // On a tiny frame the band would cover everything: with a shorter side of 4, the least band of
    // 2 leaves no pixel. The whole frame is measured then.
    if (2 * band >= std::min(w, h)) band = 0;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const float* u = flow.data();
    const float* v = u + n;
    for (int y = band; y < h - band; ++y)
      for (int x = band; x < w - band; ++x) {
        const std::size_t k = static_cast<std::size_t>(y) * w + x;
        const float length = std::sqrt(u[k] * u[k] + v[k] * v[k]);
        // Infinite and NaN lengths are dropped: nth_element needs a consistent order, which NaN
        // does not have.
        if (std::isfinite(length)) lengths.push_back(length);
      }
  }
  // Starting from the minimum gives an answer when no finite vector exists, and keeps log10 below
  // from seeing zero when nothing moves.
  double p = kMinFullColour;
  if (!lengths.empty()) {
    // The index is truncated: 1000 lengths give 0.98 * 999 = 979.02, so element 979. nth_element
    // puts just that element in its sorted place, which is cheaper than a full sort; the
    // reordering does no harm to this local list.
    const auto k = static_cast<std::size_t>(kScalePercentile * (lengths.size() - 1));
    std::nth_element(lengths.begin(), lengths.begin() + k, lengths.end());
    p = std::max(p, static_cast<double>(lengths[k]));
  }
  // Up to two significant digits: 4.13 -> 4.2; the 1e-9 keeps 4.2 at 4.2.
  const double unit = std::pow(10.0, std::floor(std::log10(p)) - 1.0);
  // For 4.13 the unit is 0.1, and 41.3 rounds up to 42 units, so 4.2. For 113 the unit is 10,
  // which gives 120.
  return std::ceil(p / unit - 1e-9) * unit;
}

std::string fullColourText(double pixels) {
  char text[32];
  // Three significant digits hide binary noise in values such as 4.2. From 100 on, %.0f is used
  // because %.3g would turn 1200 into 1.2e+03, whose letters and signs kGlyphs does not have.
  std::snprintf(text, sizeof text, pixels >= 100.0 ? "%.0f px" : "%.3g px", pixels);
  return text;
}

void checkPreviewOptions(const FlowOptions& o) {
  // These two refusals come before the early return below, because they concern options given
  // without a preview.
  if (o.fpsNum > 0 && o.preview.empty()) throw EUsage("--fps is for --preview");
  const bool scaleFrom =
      o.colourScaleStart > 0 || o.colourScaleCount > 0 || !o.colourScaleFrames.empty();
  if (scaleFrom && o.preview.empty())
    throw EUsage(
        "--colour-scale-start, --colour-scale-count and --colour-scale-frame are for "
        "--preview");
  if (o.preview.empty()) return;
  if (!o.sequence) throw EUsage("--preview is for --sequence and --video");
  // An empty video path means the run's input is a sequence of frame files. A scale is picked by
  // position in a video but by naming frames in a sequence, so each kind of option is refused for
  // the other input.
  if ((o.colourScaleStart > 0 || o.colourScaleCount > 0) && o.video.path.empty())
    throw EUsage("--colour-scale-start and --colour-scale-count are for --video");
  if (!o.colourScaleFrames.empty() && !o.video.path.empty())
    throw EUsage("--colour-scale-frame is for --sequence");
  // Zero means the option was not given. One frame is refused because a flow needs a pair.
  if (o.colourScaleFrames.size() == 1 || o.colourScaleCount == 1)
    throw EUsage("a colour scale needs two or more frames");
  const std::string extension = extensionOf(o.preview);
  // A name written in place may have any extension, as containerOf does not need one to choose its
  // format.
  if (extension != ".mp4" && extension != ".webm" && !writtenInPlace(o.preview))
    throw EUsage("--preview: the name must end in .mp4 or .webm: '" + o.preview + "'");
}

void colourKey(int radius, std::vector<std::uint8_t>& rgb, std::vector<std::uint8_t>& alpha) {
  // The disc spans 2 * radius + 1 pixels and the ring adds one on each side: radius 4 gives a side
  // of 11 with its centre at 5. The radius must be above 0, since the offsets are divided by it;
  // open() passes 4 or more.
  const int side = 2 * radius + 3;
  const int centre = radius + 1;
  rgb.assign(static_cast<std::size_t>(side) * side * 3, 0);
  alpha.assign(static_cast<std::size_t>(side) * side, 0);
  const double r = radius;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const double dx = x - centre, dy = y - centre;
      const double d = std::sqrt(dx * dx + dy * dy);
      const std::size_t k = static_cast<std::size_t>(y) * side + x;
      // Offsets are scaled to a vector of length 1 at the rim, so the colours do not depend on the
      // key's size. Pixels beyond the ring keep alpha 0 from the assign above, and the picture
      // shows through there.
      if (d <= r) {
        float red, green, blue;
        COpticFlow::cartesianToRGB(static_cast<float>(dx / r), static_cast<float>(dy / r), red,
                                   green, blue);
        rgb[3 * k] = sample(red);
        rgb[3 * k + 1] = sample(green);
        rgb[3 * k + 2] = sample(blue);
        alpha[k] = 1;
      } else if (d <= r + 1.0) {
        rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = kKeyRing;
        alpha[k] = 1;
      }
    }
}

CPreviewVideo::~CPreviewVideo() {
  // The probe is still open here only when open() did not get as far as closing it, for instance
  // after a failed start.
  if (mProbe >= 0) close(mProbe);
}

void CPreviewVideo::announceWait() {
  struct stat info;
  if (stat(mOptions.preview.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return;
  // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO when it has no reader, where a
  // plain open would block. On success the descriptor is kept in mProbe.
  mProbe = ::open(mOptions.preview.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (mProbe < 0 && errno == ENXIO)
    std::cerr << "vort: " << mOptions.preview
              << ": a FIFO that no program reads yet; waiting for a reader" << std::endl;
}

void CPreviewVideo::open(int width, int height, int rateNum, int rateDen, int panels) {
  mWidth = width;
  mHeight = height;
  mPanels = panels > 0 ? panels : mOptions.formats.consistency ? 3 : 2;
  // Multiplied as long long, so that a very wide frame cannot overflow int before the limit is
  // checked. Three panels of 6000 pixels make 18000, which is refused.
  const long long previewWidth = static_cast<long long>(mPanels) * width;
  if (previewWidth > kMaxPreviewSide || height > kMaxPreviewSide)
    throw NImage::EImageFile(mOptions.preview,
                             "a preview of " + std::to_string(previewWidth) + " x " +
                                 std::to_string(height) + " pixels" +
                                 (mPanels > 1 ? " (" + std::to_string(mPanels) + " panels of " +
                                                    std::to_string(width) + ")"
                                              : "") +
                                 " is above the video encoders' limit of " +
                                 std::to_string(kMaxPreviewSide) + " pixels a side");
  // --fps replaces the source's rate; the default of 25 applies only when neither gives a usable
  // one.
  if (mOptions.fpsNum > 0) {
    rateNum = mOptions.fpsNum;
    rateDen = mOptions.fpsDen;
  } else if (rateNum <= 0 || rateDen <= 0) {
    rateNum = kDefaultRate;
    rateDen = 1;
  }
  const int shorter = std::min(width, height);
  // 320 x 240 frames get radius 24; from a shorter side of 480 on, the cap of 48 holds. On frames
  // too small for a key, mKey stays empty, which later turns off both key and legend.
  const int radius = std::min(kMaxKeyRadius, shorter / 10);
  if (shorter >= kMinKeySide) colourKey(radius, mKey, mKeyAlpha);
  // The output object comes first because the writer encodes into its temporary path; finish()
  // commits it.
  mFile.reset(new CWholeOutput(mOptions.preview));
  try {
    mWriter.reset(new NVideo::CVideoWriter(mFile->temp(), containerOf(mOptions.preview),
                                           mPanels * width, height, rateNum, rateDen));
  } catch (const NImage::EImageFile& e) {
    // The writer was given the temporary path, so its error is thrown again under the name the
    // user chose. The later writes do the same.
    throw NImage::EImageFile(mOptions.preview, e.reason());
  }
  // Closed only once the writer is constructed; closing it earlier could show the FIFO's reader an
  // end of file.
  if (mProbe >= 0) close(mProbe);
  mProbe = -1;
  // A scale known beforehand is settled now, with no pairs held, so add() writes each pair at
  // once. This must follow colourKey, as the legend takes its size from the key.
  if (mPanels > 1 && (mOptions.colourScaleGiven || mFullColour > 0.0)) chooseScale();
}

void CPreviewVideo::useFullColour(double pixels) { mFullColour = pixels; }

void CPreviewVideo::keep(std::size_t i, const CTensor<float>& frame) {
  const std::size_t n = static_cast<std::size_t>(frame.xSize()) * frame.ySize();
  // Planes become interleaved RGB, the layout writePair copies. A plane the frame lacks is
  // replaced by its first one, so a grey frame gets three equal samples.
  std::vector<std::uint8_t>& rgb = mFrames[i];
  rgb.resize(3 * n);
  const float* plane = frame.data();
  for (int c = 0; c < 3; ++c) {
    const float* from = plane + (c < frame.zSize() ? c : 0) * n;
    for (std::size_t k = 0; k < n; ++k) rgb[3 * k + c] = sample(from[k]);
  }
}

void CPreviewVideo::add(std::size_t p,
                        CTensor<float>& forward,
                        const CTensor<float>& backward,
                        const NFlowFormats::GreyImage* computed) {
  // A pair whose first frame is not kept is skipped, as is any pair before open(). writePair
  // relies on this check when it looks the frame up.
  if (mFrames.find(p) == mFrames.end() || !mWriter) return;
  std::vector<std::uint8_t> mask;
  if (mPanels == 3)
    mask = computed && !computed->samples.empty()
               ? computed->samples
               : NFlowFormats::consistency(forward, backward).samples;
  // Zero means the scale is not chosen yet, so the pair has to wait.
  if (mColourScale > 0.0f) {
    writePair(p, forward, mask);
    return;
  }
  // mHeld and mHeldFlows grow together: entry k of both belongs to the same pair. The pair's frame
  // also stays in mFrames until it is written.
  mHeld.push_back(Held{p, std::move(mask)});
  mHeldFlows.push_back(forward);
  // The pair that completes the count is written by this call too, along with those before it.
  if (mHeld.size() >= kScalePairs) chooseScale();
}

void CPreviewVideo::chooseScale() {
  // The legend states pixels while flowToImage takes a factor, so both forms are worked out: a
  // given factor of 1 reads "2.83 px", and a chosen 4.2 px gives a factor of about 1.485. The
  // given scale wins over useFullColour's, and that over the held flows.
  double full = static_cast<double>(mOptions.colourScale) * kTwoRootTwo;
  if (mOptions.colourScaleGiven) {
    mColourScale = mOptions.colourScale;
  } else if (mFullColour > 0.0) {
    full = mFullColour;
    mColourScale = static_cast<float>(full / kTwoRootTwo);
  } else {
    full = previewFullColour(mHeldFlows);
    mColourScale = static_cast<float>(full / kTwoRootTwo);
  }
  // Made before the held pairs are written, since writePair draws it into each of them.
  if (!mKey.empty()) makeLegend(fullColourText(full));
  for (std::size_t k = 0; k < mHeld.size(); ++k)
    writePair(mHeld[k].p, mHeldFlows[k], mHeld[k].mask);
  mHeld.clear();
  mHeldFlows.clear();
}

// White text on a black box, glyphs `zoom` pixels a dot, one dot apart and
// inside a border of one dot; alpha 1 over the whole box.
void CPreviewVideo::makeLegend(const std::string& text) {
  // Recovers the radius from the square's area: 121 entries give side 11 and radius 4. The 0.5
  // guards against a root falling just under a whole number.
  const int radius = (static_cast<int>(std::sqrt(mKeyAlpha.size()) + 0.5) - 3) / 2;
  // Radius 4 to 15 draws one pixel a dot, 16 to 31 two, and the largest key, 48, four.
  const int zoom = 1 + radius / 16;
  // Each character takes three dots and a gap, plus one dot of left border: "4.2 px" is 25 dots
  // wide, or 100 pixels at zoom 4.
  mLegendWidth = (4 * static_cast<int>(text.size()) + 1) * zoom;
  mLegendHeight = 7 * zoom;
  mLegend.assign(static_cast<std::size_t>(mLegendWidth) * mLegendHeight * 3, 0);
  mLegendAlpha.assign(static_cast<std::size_t>(mLegendWidth) * mLegendHeight, 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Glyph* glyph = nullptr;
    for (const Glyph& g : kGlyphs)
      if (g.c == text[i]) glyph = &g;
    // A character without a glyph leaves its cell black; the others keep their places, which
    // depend on the index alone.
    if (!glyph) continue;
    for (int row = 0; row < 5; ++row)
      for (int column = 0; column < 3; ++column) {
        // Column 0 tests bit 2, so a row value of 6 lights the left and middle dots.
        if (!(glyph->rows[row] & (4 >> column))) continue;
        const int left = (1 + 4 * static_cast<int>(i) + column) * zoom, top = (1 + row) * zoom;
        for (int y = top; y < top + zoom; ++y)
          std::fill_n(mLegend.data() + (static_cast<std::size_t>(y) * mLegendWidth + left) * 3,
                      3 * zoom, std::uint8_t(255));
      }
  }
}

void CPreviewVideo::writePair(std::size_t p,
                              CTensor<float>& forward,
                              const std::vector<std::uint8_t>& mask) {
  const auto kept = mFrames.find(p);
  const std::size_t w = static_cast<std::size_t>(mWidth), h = static_cast<std::size_t>(mHeight);
  // Bytes in one line of the whole preview, all panels side by side; each panel is written at its
  // own offset within it.
  const std::size_t row = mPanels * w * 3;
  mRow.resize(row * h);
  // Panel 1: the frame.
  for (std::size_t y = 0; y < h; ++y)
    std::copy_n(kept->second.data() + y * w * 3, w * 3, mRow.data() + y * row);
  // The copy is no longer needed once it is in the row buffer; erasing it keeps mFrames from
  // growing with the run.
  mFrames.erase(kept);
  // Panel 2: the forward flow's picture, the key in its top right corner and
  // the legend under it, right-aligned with it, where it fits.
  CTensor<float> picture;
  COpticFlow::flowToImage(forward, picture, mColourScale);
  const float* plane = picture.data();
  const std::size_t n = w * h;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        mRow[y * row + (w + x) * 3 + c] = sample(plane[c * n + y * w + x]);
  // Copies only pixels with alpha set and does not check bounds, so callers must pass a position
  // where the whole box fits.
  auto overlay = [&](const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>& alpha,
                     std::size_t width, std::size_t height, std::size_t left, std::size_t top) {
    for (std::size_t y = 0; y < height; ++y)
      for (std::size_t x = 0; x < width; ++x)
        if (alpha[y * width + x])
          std::copy_n(rgb.data() + (y * width + x) * 3, 3,
                      mRow.data() + (top + y) * row + (left + x) * 3);
  };
  if (!mKey.empty()) {
    const std::size_t side = static_cast<std::size_t>(std::sqrt(mKeyAlpha.size()) + 0.5);
    // Panel 2 ends at 2 * w: for w = 640 and a key of side 99 the left edge is 1280 - 2 - 99 =
    // 1179.
    overlay(mKey, mKeyAlpha, side, side, 2 * w - kKeyMargin - side, kKeyMargin);
    const std::size_t legendWidth = mLegendWidth, legendHeight = mLegendHeight;
    const std::size_t top = kKeyMargin + side + 1;
    // A legend too wide or too tall is left out. Without the width test it could run into the
    // frame's panel.
    if (legendWidth > 0 && legendWidth + 2 * kKeyMargin <= w && top + legendHeight <= h)
      overlay(mLegend, mLegendAlpha, legendWidth, legendHeight, 2 * w - kKeyMargin - legendWidth,
              top);
  }
  // Panel 3: the consistency mask, 255 consistent.
  if (mPanels == 3)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        std::fill_n(mRow.data() + y * row + (2 * w + x) * 3, 3, mask[y * w + x]);
  try {
    mWriter->write(mRow.data());
  } catch (const NImage::EImageFile& e) {
    throw NImage::EImageFile(mOptions.preview, e.reason());
  }
}

void CPreviewVideo::addPicture(const CTensor<float>& picture) {
  if (!mWriter) return;
  // The size comes from open(), not from the picture, so the picture must have exactly those
  // dimensions for the plane offsets to hold.
  const std::size_t n = static_cast<std::size_t>(mWidth) * mHeight;
  mRow.resize(3 * n);
  const float* plane = picture.data();
  for (int c = 0; c < 3; ++c) {
    const float* from = plane + (c < picture.zSize() ? c : 0) * n;
    for (std::size_t k = 0; k < n; ++k) mRow[3 * k + c] = sample(from[k]);
  }
  try {
    mWriter->write(mRow.data());
  } catch (const NImage::EImageFile& e) {
    throw NImage::EImageFile(mOptions.preview, e.reason());
  }
}

void CPreviewVideo::finish() {
  // Does nothing when the preview was not opened or is already finished, as the writer is reset
  // below.
  if (!mWriter) return;
  // A run shorter than kScalePairs still has its pairs held; they are written now, before the
  // encoder is closed.
  if (mPanels > 1 && mColourScale == 0.0f) chooseScale();
  try {
    mWriter->finish();
  } catch (const NImage::EImageFile& e) {
    throw NImage::EImageFile(mOptions.preview, e.reason());
  }
  mWriter.reset();
  // Committed last, when the encoder has finished and is gone; an error thrown earlier skips this
  // step.
  mFile->commit();
}

}  // namespace NCommand
