// What the PNG frame reader and the flow PNG reader and writer share with
// libpng: bytes in memory read in order, and the message of an error, which
// libpng reports by longjmp back to the caller's setjmp.
#ifndef VORT_IMAGE_PNGCALLBACKS_H
#define VORT_IMAGE_PNGCALLBACKS_H

#include <png.h>

#include <cstddef>
#include <cstdint>

namespace NImage {

// Deflate expands by at most 1032 times (258-byte runs in two-bit codes); a
// header promising more filtered bytes than that of the file's size lies.
constexpr std::uint64_t kDeflateRatio = 1032;
constexpr std::uint64_t kDeflateSlack = 1 << 16;

struct PngStream {
  const unsigned char* bytes = nullptr;  // read by pngReadBytes
  std::size_t size = 0;
  std::size_t at = 0;
  char message[200] = {};  // of the last libpng error
};

// The callbacks take a PngStream* as libpng's error and io pointer (pass
// static_cast<PngStream*>(&state) for a state derived from it).
void pngOnError(png_structp png, png_const_charp message);
void pngOnWarning(png_structp png, png_const_charp message);
void pngReadBytes(png_structp png, png_bytep out, png_size_t length);

}  // namespace NImage

#endif  // VORT_IMAGE_PNGCALLBACKS_H
