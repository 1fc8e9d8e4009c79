// The preview video of a run (see previewVideo.h). Frames are kept as 8-bit
// RGB (rounded, clamped to 0..255) from their reading until their pair is
// delivered; the runner bounds how many are read ahead, so these copies
// (3 bytes a pixel) stay a few frames' worth whatever the run's length.
#include "previewVideo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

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
constexpr int kKeyMargin = 2;
constexpr std::uint8_t kKeyRing = 160;

std::uint8_t sample(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(value));
}

// The container named by the preview's extension; a device or pipe gets
// WebM, which needs no going back in the file.
std::string containerOf(const std::string& path) {
  if (extensionOf(path) == ".webm" || writtenInPlace(path)) return "webm";
  return "mp4";
}

}  // namespace

void checkPreviewOptions(const FlowOptions& o) {
  if (o.fpsNum > 0 && o.preview.empty()) throw EUsage("--fps is for --preview");
  if (o.preview.empty()) return;
  if (!o.sequence) throw EUsage("--preview is for --sequence and --video");
  const std::string extension = extensionOf(o.preview);
  if (extension != ".mp4" && extension != ".webm" && !writtenInPlace(o.preview))
    throw EUsage("--preview: the name must end in .mp4 or .webm: '" + o.preview + "'");
}

void colourKey(int radius, std::vector<std::uint8_t>& rgb, std::vector<std::uint8_t>& alpha) {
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

void CPreviewVideo::open(int width, int height, int rateNum, int rateDen, int panels) {
  mWidth = width;
  mHeight = height;
  mPanels = panels > 0 ? panels : mOptions.formats.consistency ? 3 : 2;
  if (mOptions.fpsNum > 0) {
    rateNum = mOptions.fpsNum;
    rateDen = mOptions.fpsDen;
  } else if (rateNum <= 0 || rateDen <= 0) {
    rateNum = kDefaultRate;
    rateDen = 1;
  }
  const int shorter = std::min(width, height);
  if (shorter >= kMinKeySide) colourKey(std::min(kMaxKeyRadius, shorter / 10), mKey, mKeyAlpha);
  mFile.reset(new CWholeOutput(mOptions.preview));
  try {
    mWriter.reset(new NVideo::CVideoWriter(mFile->temp(), containerOf(mOptions.preview),
                                           mPanels * width, height, rateNum, rateDen));
  } catch (const NImage::EImageFile& e) {
    throw NImage::EImageFile(mOptions.preview, e.reason());
  }
}

void CPreviewVideo::keep(std::size_t i, const CTensor<float>& frame) {
  const std::size_t n = static_cast<std::size_t>(frame.xSize()) * frame.ySize();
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
  const auto kept = mFrames.find(p);
  if (kept == mFrames.end() || !mWriter) return;
  const std::size_t w = static_cast<std::size_t>(mWidth), h = static_cast<std::size_t>(mHeight);
  const std::size_t row = mPanels * w * 3;
  mRow.resize(row * h);
  // Panel 1: the frame.
  for (std::size_t y = 0; y < h; ++y)
    std::copy_n(kept->second.data() + y * w * 3, w * 3, mRow.data() + y * row);
  mFrames.erase(kept);
  // Panel 2: the forward flow's picture, the key in its top right corner.
  CTensor<float> picture;
  COpticFlow::flowToImage(forward, picture, mOptions.colourScale);
  const float* plane = picture.data();
  const std::size_t n = w * h;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        mRow[y * row + (w + x) * 3 + c] = sample(plane[c * n + y * w + x]);
  if (!mKey.empty()) {
    const std::size_t side = static_cast<std::size_t>(std::sqrt(mKeyAlpha.size()) + 0.5);
    const std::size_t left = 2 * w - kKeyMargin - side, top = kKeyMargin;
    for (std::size_t y = 0; y < side; ++y)
      for (std::size_t x = 0; x < side; ++x)
        if (mKeyAlpha[y * side + x])
          std::copy_n(mKey.data() + (y * side + x) * 3, 3,
                      mRow.data() + (top + y) * row + (left + x) * 3);
  }
  // Panel 3: the consistency mask, 255 consistent.
  if (mPanels == 3) {
    const NFlowFormats::GreyImage mask = computed && !computed->samples.empty()
                                             ? *computed
                                             : NFlowFormats::consistency(forward, backward);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        std::fill_n(mRow.data() + y * row + (2 * w + x) * 3, 3, mask.samples[y * w + x]);
  }
  try {
    mWriter->write(mRow.data());
  } catch (const NImage::EImageFile& e) {
    throw NImage::EImageFile(mOptions.preview, e.reason());
  }
}

void CPreviewVideo::addPicture(const CTensor<float>& picture) {
  if (!mWriter) return;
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
  if (!mWriter) return;
  try {
    mWriter->finish();
  } catch (const NImage::EImageFile& e) {
    throw NImage::EImageFile(mOptions.preview, e.reason());
  }
  mWriter.reset();
  mFile->commit();
}

}  // namespace NCommand
