// makeImageSeeds <folder>: the seed corpus of the image fuzz target, small
// PNG and JPEG files of every kind the reader decodes (and PPM layouts):
//   png_rgb8 png_rgba16 png_grey1 png_greyAlpha8 png_palette4 png_interlaced
//   jpeg_rgb jpeg_grey jpeg_progressive ppm_p6 ppm_p5_16 ppm_comments
//   png_exif jpeg_exif (an EXIF orientation, big- and little-endian)
// A few pixels each, so the fuzzer mutates headers and data alike.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "../tests/imageFiles.h"

namespace {

using NImageFiles::JpegPicture;
using NImageFiles::PngPicture;

// The samples come from a fixed formula, not a random source, so repeated runs give the same
// pictures.
PngPicture png(int colourType, int depth, int width, int height) {
  PngPicture picture;
  picture.width = width;
  picture.height = height;
  picture.colourType = colourType;
  picture.bitDepth = depth;
  const int channels = NImageFiles::detail::channelsOf(colourType);
  // Palette samples are indices and stop at 3, the last of the four entries main supplies, though
  // 4 bits could hold 15. Other types use the full range, such as 65535 at depth 16.
  const unsigned top = colourType == PNG_COLOR_TYPE_PALETTE ? 3u : (1u << depth) - 1u;
  // The unsigned product wraps modulo 2^32, which is well defined. Sample 1 is 2654435761 >> 7 =
  // 20737779, which gives 243 at depth 8 and index 3 in a palette.
  for (int i = 0; i < width * height * channels; ++i)
    picture.samples.push_back(static_cast<unsigned>(i * 2654435761u >> 7) % (top + 1));
  return picture;
}

JpegPicture jpeg(int components, bool progressive) {
  JpegPicture picture;
  picture.width = 16;
  picture.height = 8;
  picture.components = components;
  picture.progressive = progressive;
  picture.quality = 50;
  // The size given here must match width and height above.
  picture.samples = NImageFiles::smoothSamples(16, 8, components);
  return picture;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: makeImageSeeds <folder>" << std::endl;
    return 2;
  }
  const std::string folder = argv[1];
  // An existing folder is no error; a failure throws.
  std::filesystem::create_directories(folder);
  PngPicture palette = png(PNG_COLOR_TYPE_PALETTE, 4, 4, 3);
  palette.palette = {{1, 2, 3}, {250, 0, 9}, {0, 128, 255}, {77, 77, 77}};
  // PNG allows fewer alpha values than palette entries; the entries left over are opaque.
  palette.paletteAlpha = {0, 200};
  // At 9 x 9 each of the seven Adam7 passes holds pixels; a side below 5 would leave some empty.
  PngPicture interlaced = png(PNG_COLOR_TYPE_RGB, 8, 9, 9);
  interlaced.interlaced = true;
  PngPicture pngExif = png(PNG_COLOR_TYPE_RGB, 8, 4, 3);
  // Orientations 6 and 8 are quarter turns, so they swap the sides: 4 x 3 becomes 3 x 4.
  pngExif.exif = NImageFiles::exifBlock(6, true);
  JpegPicture jpegExif = jpeg(3, false);
  jpegExif.exif = NImageFiles::exifBlock(8, false);
  // The PPM bodies match their headers: 3 * 2 * 3 = 18 bytes, 2 * 2 * 2 = 8 and 2 * 1 * 3 = 6. The
  // 16-bit body passes its length because it starts with a zero byte, which would otherwise end
  // the string.
  const struct {
    const char* name;
    std::string bytes;
  } seeds[] = {
      {"png_rgb8", NImageFiles::encodePNG(png(PNG_COLOR_TYPE_RGB, 8, 4, 3))},
      {"png_rgba16", NImageFiles::encodePNG(png(PNG_COLOR_TYPE_RGB_ALPHA, 16, 3, 2))},
      {"png_grey1", NImageFiles::encodePNG(png(PNG_COLOR_TYPE_GRAY, 1, 9, 2))},
      {"png_greyAlpha8", NImageFiles::encodePNG(png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 3, 3))},
      {"png_palette4", NImageFiles::encodePNG(palette)},
      {"png_interlaced", NImageFiles::encodePNG(interlaced)},
      {"jpeg_rgb", NImageFiles::encodeJPEG(jpeg(3, false))},
      {"jpeg_grey", NImageFiles::encodeJPEG(jpeg(1, false))},
      {"jpeg_progressive", NImageFiles::encodeJPEG(jpeg(3, true))},
      {"png_exif", NImageFiles::encodePNG(pngExif)},
      {"jpeg_exif", NImageFiles::encodeJPEG(jpegExif)},
      {"ppm_p6", "P6\n3 2\n255\n" + std::string(18, '\x41')},
      {"ppm_p5_16", "P5 2 2 65535\n" + std::string("\x00\x01\xFF\xFF\x80\x00\x12\x34", 8)},
      {"ppm_comments", "P6 # c\n2 # w\n1\n255 " + std::string(6, '\x7F')},
  };
  bool ok = true;
  for (const auto& seed : seeds) {
    std::ofstream out(folder + "/" + seed.name, std::ios::binary);
    out << seed.bytes;
    // Closing flushes the buffer, so the test below also catches late write errors.
    out.close();
    if (!out) {
      std::cerr << "makeImageSeeds: cannot write " << folder << "/" << seed.name << std::endl;
      // The loop goes on, so one failure doesn't cost the remaining seeds.
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
