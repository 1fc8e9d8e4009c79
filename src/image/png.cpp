// PNG frames through libpng, and the PNG writer of flow pictures (the rows
// encoded by writePNGSamples, pngSamples.cpp).
//
// libpng reports errors by longjmp back to the setjmp in decodeRows. Nothing
// with a destructor lives in the frames between them: decodeRows keeps its
// state in a PngState owned by the caller, so the buffers are released by
// ordinary unwinding after decodeRows has returned.
//
// Transforms: palette -> RGB (transparency becomes a fourth channel, dropped
// below), grey of 1, 2 or 4 bits -> 8 bits (scaled: 1-bit 1 -> 255), the
// passes of an interlaced file merged. No gamma, no background: the samples
// are taken as stored. An eXIf chunk's orientation turns the picture upright. 16-bit samples arrive
// most significant byte first and are reduced by sampleFrom16.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decoders.h"
#include "pngCallbacks.h"
#include "vort/Image.h"
#include "vort/PPM.h"

namespace NImage {

void pngOnError(png_structp png, png_const_charp message) {
  PngStream* stream = static_cast<PngStream*>(png_get_error_ptr(png));
  std::snprintf(stream->message, sizeof stream->message, "%s", message);
  png_longjmp(png, 1);
}

void pngOnWarning(png_structp, png_const_charp) {}

void pngReadBytes(png_structp png, png_bytep out, png_size_t length) {
  PngStream* stream = static_cast<PngStream*>(png_get_io_ptr(png));
  if (length > stream->size - stream->at) png_error(png, "truncated PNG data");
  std::memcpy(out, stream->bytes + stream->at, length);
  stream->at += length;
}

namespace {

struct PngState : PngStream {
  // Set by decodeRows once the header is known.
  png_uint_32 width = 0, height = 0;
  int channels = 0, bitDepth = 0;
  std::vector<unsigned char> pixels;
  std::vector<png_bytep> rows;
  int orientation = 1;  // of the eXIf chunk, before or after the image data
  bool bomb = false;
};

// Samples per pixel as stored, before any transform.
int storedChannels(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// Returns false after a libpng error (message in state) or a refused header
// (state.bomb); true when all rows and the end of the file were read.
bool decodeRows(PngState& state) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, static_cast<PngStream*>(&state),
                                           pngOnError, pngOnWarning);
  if (png == nullptr) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, static_cast<PngStream*>(&state), pngReadBytes);
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(png, info);

  int bitDepth, colourType, interlace;
  png_get_IHDR(png, info, &state.width, &state.height, &bitDepth, &colourType, &interlace, nullptr,
               nullptr);
  const std::uint64_t samples = std::uint64_t(state.width) * state.height * 3;
  const std::uint64_t rowBits = std::uint64_t(state.width) * storedChannels(colourType) * bitDepth;
  const std::uint64_t filtered = ((rowBits + 7) / 8 + 1) * state.height;
  if (samples > kMaxSamples || beyondFrameLimit(state.width, state.height) ||
      filtered > kDeflateRatio * state.size + kDeflateSlack) {
    state.bomb = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }

  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  state.channels = png_get_channels(png, info);
  state.bitDepth = png_get_bit_depth(png, info);
  const std::size_t rowBytes = png_get_rowbytes(png, info);
  try {
    state.pixels.resize(rowBytes * state.height);
    state.rows.resize(state.height);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  for (png_uint_32 y = 0; y < state.height; ++y) state.rows[y] = &state.pixels[y * rowBytes];
  png_read_image(png, state.rows.data());
  png_read_end(png, info);
  png_uint_32 exifBytes = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exifBytes, &exif) != 0)
    state.orientation = exifOrientation(exif, exifBytes);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

void decodePNG(const unsigned char* bytes,
               std::size_t size,
               const std::string& name,
               CTensor<float>& image) {
  PngState state;
  state.bytes = bytes;
  state.size = size;
  if (!decodeRows(state)) {
    if (state.bomb) {
      checkFrameSize(state.width, state.height, name);
      throw EImageFile(name, "PNG header promises " + std::to_string(state.width) + " x " +
                                 std::to_string(state.height) +
                                 " pixels, more than the file's data can hold");
    }
    const std::string message = state.message;
    if (message == "truncated PNG data") throw EImageFile(name, message);
    throw EImageFile(name, "corrupt PNG data (" + message + ")");
  }
  // Grey and grey + alpha: one colour sample; RGB and RGBA: three. Alpha is skipped.
  const int colours = state.channels >= 3 ? 3 : 1;
  const std::size_t sampleBytes = state.bitDepth == 16 ? 2 : 1;
  const std::size_t pixelBytes = static_cast<std::size_t>(state.channels) * sampleBytes;
  fillOriented(
      static_cast<int>(state.width), static_cast<int>(state.height), state.orientation,
      [&](std::size_t k, int c) {
        const unsigned char* s =
            &state.pixels[k * pixelBytes + (colours == 3 ? c : 0) * sampleBytes];
        return sampleBytes == 2 ? sampleFrom16((unsigned(s[0]) << 8) | s[1])
                                : static_cast<float>(s[0]);
      },
      image);
}

void writePNG(const CTensor<float>& picture, const std::string& path) {
  if (picture.zSize() < 3 || picture.xSize() <= 0 || picture.ySize() <= 0)
    throw EImageFile(path, "a picture needs three planes and at least one pixel");
  const int xSize = picture.xSize(), ySize = picture.ySize();
  const std::size_t pixels = static_cast<std::size_t>(xSize) * static_cast<std::size_t>(ySize);
  std::vector<unsigned char> bytes(pixels * 3);
  for (std::size_t k = 0; k < pixels; ++k)
    for (int c = 0; c < 3; ++c) bytes[3 * k + c] = NPPM::sampleByte(picture.data()[c * pixels + k]);
  writePNGSamples(path, xSize, ySize, 8, PNG_COLOR_TYPE_RGB, kLibpngDefaultLevel, bytes);
}

}  // namespace NImage
