// PNG and JPEG files made in memory with libpng and libjpeg, for the reader's
// tests and the fuzz seeds: every colour type and bit depth the reader
// handles, written sample by sample as given.
#ifndef VORT_TESTS_IMAGEFILES_H
#define VORT_TESTS_IMAGEFILES_H

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace NImageFiles {

struct PngPicture {
  int width = 0, height = 0;
  int colourType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlaced = false;
  // Samples row by row, channels interleaved; 16-bit samples as values 0..65535,
  // packed depths (1, 2, 4) as values 0..2^depth - 1, palette indices for palettes.
  std::vector<unsigned> samples;
  std::vector<png_color> palette;
  std::vector<png_byte> paletteAlpha;  // tRNS for palettes (may be shorter)
  std::string exif;                    // eXIf chunk (a TIFF block); none when empty
};

namespace detail {

inline void pngAppend(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
inline void pngFlush(png_structp) {}

inline int channelsOf(int colourType) {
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

}  // namespace detail

// The PNG file of `picture`.
inline std::string encodePNG(const PngPicture& picture) {
  const int channels = detail::channelsOf(picture.colourType);
  const std::size_t rowBits = static_cast<std::size_t>(picture.width) * channels * picture.bitDepth;
  const std::size_t rowBytes = (rowBits + 7) / 8;
  std::vector<png_byte> pixels(rowBytes * picture.height, 0);
  for (int y = 0; y < picture.height; ++y)
    for (int i = 0; i < picture.width * channels; ++i) {
      const unsigned v =
          picture.samples[static_cast<std::size_t>(y) * picture.width * channels + i];
      png_byte* row = &pixels[y * rowBytes];
      if (picture.bitDepth == 16) {
        row[2 * i] = static_cast<png_byte>(v >> 8);
        row[2 * i + 1] = static_cast<png_byte>(v & 0xFF);
      } else if (picture.bitDepth == 8) {
        row[i] = static_cast<png_byte>(v);
      } else {
        const int bit = i * picture.bitDepth;  // most significant bits first
        row[bit / 8] |= static_cast<png_byte>(v << (8 - picture.bitDepth - bit % 8));
      }
    }
  std::vector<png_bytep> rows(picture.height);
  for (int y = 0; y < picture.height; ++y) rows[y] = &pixels[y * rowBytes];

  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng could not encode the test image");
  }
  png_set_write_fn(png, &out, detail::pngAppend, detail::pngFlush);
  png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colourType,
               picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!picture.palette.empty())
    png_set_PLTE(png, info, picture.palette.data(), static_cast<int>(picture.palette.size()));
  if (!picture.paletteAlpha.empty())
    png_set_tRNS(png, info, picture.paletteAlpha.data(),
                 static_cast<int>(picture.paletteAlpha.size()), nullptr);
  if (!picture.exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(picture.exif.size()),
                   reinterpret_cast<png_bytep>(const_cast<char*>(picture.exif.data())));
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct JpegPicture {
  int width = 0, height = 0;
  int components = 3;  // 1 grey, 3 RGB
  int quality = 95;
  bool progressive = false;
  std::vector<unsigned char> samples;  // row by row, components interleaved
  std::string exif;                    // TIFF block of an APP1 "Exif" segment; none when empty
};

namespace detail {

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

inline void jpegFail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

}  // namespace detail

// The JPEG file of `picture` (libjpeg's defaults at the quality given, 4:2:0 for colour).
inline std::string encodeJPEG(const JpegPicture& picture) {
  jpeg_compress_struct cinfo;
  detail::JpegError error;
  cinfo.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = detail::jpegFail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    throw std::runtime_error("libjpeg could not encode the test image");
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  cinfo.input_components = picture.components;
  cinfo.in_color_space = picture.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, picture.quality, TRUE);
  if (picture.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  if (!picture.exif.empty()) {
    const std::string segment = std::string("Exif\0\0", 6) + picture.exif;
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(segment.data()),
                      static_cast<unsigned>(segment.size()));
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(&picture.samples[static_cast<std::size_t>(cinfo.next_scanline) *
                                              picture.width * picture.components]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// An EXIF block in TIFF layout whose first directory holds an image width
// (tag 0x0100) and then the orientation (tag 0x0112, one SHORT), in either
// byte order.
inline std::string exifBlock(int orientation, bool bigEndian) {
  std::string out;
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
      out += static_cast<char>((value >> shift) & 0xFF);
    }
  };
  out += bigEndian ? "MM" : "II";
  put(42, 2);
  put(8, 4);  // the first directory follows the header
  put(2, 2);  // entries
  put(0x0100, 2), put(3, 2), put(1, 4), put(16, 2), put(0, 2);
  put(0x0112, 2), put(3, 2), put(1, 4), put(static_cast<std::uint32_t>(orientation), 2), put(0, 2);
  put(0, 4);  // no further directory
  return out;
}

// A smooth pattern of `components` samples per pixel, row by row.
inline std::vector<unsigned char> smoothSamples(int width, int height, int components) {
  std::vector<unsigned char> samples;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < components; ++c)
        samples.push_back(static_cast<unsigned char>(std::min(255, 20 + x * 3 + y * 2 + c * 30)));
  return samples;
}

}  // namespace NImageFiles

#endif  // VORT_TESTS_IMAGEFILES_H
