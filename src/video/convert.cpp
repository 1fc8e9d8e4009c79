// Colour conversion and resizing in one libswscale pass, then the display
// orientation (a turn, a mirror). YUV -> RGB uses the frame's colour matrix (BT.601 when untagged
// or unknown to libswscale, as the ffmpeg program takes it) and range
// (limited, or full for the yuvj formats and frames tagged full), into full
// range 8-bit RGB. Without a resize the filter is bicubic, as the ffmpeg
// program's own conversion (it only matters for chroma upsampling); with one
// it is the area filter. The scaled size is the upright size with width and
// height swapped for a rotation by 90 or 270 degrees.
extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>

#include "videoInput.h"
#include "vort/Image.h"

namespace NVideo {
namespace NDetail {
namespace {

// The pixel format without the deprecated full-range "j" variants, and
// whether it was one.
AVPixelFormat withoutJ(AVPixelFormat format, bool& full) {
  full = true;
  switch (format) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    default:
      full = false;
      return format;
  }
}

}  // namespace

CConverter::CConverter(const CVideoInput& input, int outWidth, int outHeight, bool resize)
    : mInput(input), mOutWidth(outWidth), mOutHeight(outHeight), mResize(resize) {
  const int rotation = input.orientation().rotation;
  const bool turned = rotation == 90 || rotation == 270;
  mScaledWidth = turned ? outHeight : outWidth;
  mScaledHeight = turned ? outWidth : outHeight;
}

void CConverter::convert(const AVFrame* frame,
                         long long frameNumber,
                         std::vector<std::uint8_t>& rgb) {
  if (!mScale) {
    if (frame->width != mInput.width() || frame->height != mInput.height())
      throw NImage::EImageFile(
          mInput.path(), "frame " + std::to_string(frameNumber) + " is " +
                             std::to_string(frame->width) + " x " + std::to_string(frame->height) +
                             " pixels, the stream declares " + std::to_string(mInput.width()) +
                             " x " + std::to_string(mInput.height()));
    bool jFormat = false;
    const AVPixelFormat format = withoutJ(static_cast<AVPixelFormat>(frame->format), jFormat);
    if (!sws_isSupportedInput(format))
      throw NImage::EImageFile(mInput.path(), std::string("unsupported pixel format '") +
                                                  av_get_pix_fmt_name(format) + "'");
    mScale.reset(sws_getContext(frame->width, frame->height, format, mScaledWidth, mScaledHeight,
                                AV_PIX_FMT_RGB24, mResize ? SWS_AREA : SWS_BICUBIC, nullptr,
                                nullptr, nullptr));
    if (!mScale) throw NImage::EImageFile(mInput.path(), "cannot convert the frames to RGB");
    const bool full = jFormat || frame->color_range == AVCOL_RANGE_JPEG;
    int space = frame->colorspace;
    if (space < 1 || space > 10 || space == 8) space = SWS_CS_DEFAULT;
    sws_setColorspaceDetails(mScale.get(), sws_getCoefficients(space), full ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    mWidth = frame->width;
    mHeight = frame->height;
    mFormat = frame->format;
  } else if (frame->width != mWidth || frame->height != mHeight || frame->format != mFormat) {
    throw NImage::EImageFile(mInput.path(), "frame " + std::to_string(frameNumber) +
                                                " changes the frame size or pixel format");
  }
  const std::size_t rowBytes = static_cast<std::size_t>(mScaledWidth) * 3;
  const std::size_t bytes = rowBytes * static_cast<std::size_t>(mScaledHeight);
  const int rotation = mInput.orientation().rotation;
  const bool mirrored = mInput.orientation().mirrored;
  const bool upright = rotation == 0 && !mirrored;
  std::vector<std::uint8_t>& scaled = upright ? rgb : mScaled;
  // libswscale may write whole vector blocks past a row's end: a row padding
  // of 64 bytes at the end of the buffer.
  scaled.resize(bytes + 64);
  std::uint8_t* planes[4] = {scaled.data(), nullptr, nullptr, nullptr};
  int strides[4] = {static_cast<int>(rowBytes), 0, 0, 0};
  const int rows =
      sws_scale(mScale.get(), frame->data, frame->linesize, 0, frame->height, planes, strides);
  if (rows != mScaledHeight)
    throw NImage::EImageFile(mInput.path(),
                             "frame " + std::to_string(frameNumber) + " could not be converted");
  scaled.resize(bytes);
  if (upright) return;

  // Turned clockwise, the pixel (x, y) is the scaled pixel
  //     0: (x, y)    90: (y, H - 1 - x)    180: (W - 1 - x, H - 1 - y)    270: (W - 1 - y, x)
  // with W x H the scaled size; mirrored, the shown pixel (x, y) is the turned
  // pixel (outWidth - 1 - x, y).
  const int W = mScaledWidth, H = mScaledHeight;
  rgb.resize(static_cast<std::size_t>(mOutWidth) * mOutHeight * 3);
  for (int y = 0; y < mOutHeight; ++y)
    for (int x = 0; x < mOutWidth; ++x) {
      const int tx = mirrored ? mOutWidth - 1 - x : x;
      int sx, sy;
      if (rotation == 0) {
        sx = tx;
        sy = y;
      } else if (rotation == 90) {
        sx = y;
        sy = H - 1 - tx;
      } else if (rotation == 180) {
        sx = W - 1 - tx;
        sy = H - 1 - y;
      } else {
        sx = W - 1 - y;
        sy = tx;
      }
      std::memcpy(&rgb[(static_cast<std::size_t>(y) * mOutWidth + x) * 3],
                  &scaled[(static_cast<std::size_t>(sy) * W + sx) * 3], 3);
    }
}

}  // namespace NDetail
}  // namespace NVideo
