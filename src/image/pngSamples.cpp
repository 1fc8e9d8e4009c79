// PNG files of raw samples through libpng: rows written as given (the flow
// pictures' 8-bit RGB, the flow formats' 8-bit grey and 16-bit RGB), and
// KITTI's 16-bit RGB read as stored (no reduction to 8 bits, unlike the frame
// reader).
//
// libpng reports errors by longjmp back to the setjmp in writeRows/readRows;
// their buffers live in a state owned by the caller, so nothing with a
// destructor is skipped. 16-bit samples are stored most significant byte
// first, as PNG requires.
#include <png.h>

#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "FlowFormats.h"
#include "Image.h"
#include "PPM.h"
#include "decoders.h"
#include "pngCallbacks.h"

namespace {

using NImage::EImageFile;

// Flow PNGs at zlib's level 3 instead of its default 6: a 1920 x 1080 KITTI
// flow is written in a third of the time for 9 % more bytes (flows hold
// little that deflate's longer search finds).
constexpr int kFlowDeflateLevel = 3;

struct PngIO : NImage::PngStream {
  std::FILE* file = nullptr;  // writing
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0;
  bool refused = false;
  std::vector<unsigned char> pixels;
  std::vector<png_bytep> rows;
};

// Writes io.rows; false after a libpng error (message in io).
bool writeRows(PngIO& io, int width, int height, int bitDepth, int colourType, int level) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, static_cast<NImage::PngStream*>(&io),
                              NImage::pngOnError, NImage::pngOnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, io.file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
               bitDepth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (level != NImage::kLibpngDefaultLevel) png_set_compression_level(png, level);
  png_write_info(png, info);
  png_write_image(png, io.rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Reads every row of a PNG as stored; false after a libpng error or a
// refused header (io.refused).
bool readRows(PngIO& io) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, static_cast<NImage::PngStream*>(&io),
                             NImage::pngOnError, NImage::pngOnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, static_cast<NImage::PngStream*>(&io), NImage::pngReadBytes);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &io.width, &io.height, &io.bitDepth, &io.colourType, &interlace, nullptr,
               nullptr);
  const std::uint64_t rowBytes = png_get_rowbytes(png, info);
  const std::uint64_t filtered = (rowBytes + 1) * io.height;
  if (io.bitDepth != 16 || io.colourType != PNG_COLOR_TYPE_RGB ||
      std::uint64_t(io.width) * io.height * 3 > NImage::kMaxSamples ||
      filtered > NImage::kDeflateRatio * io.size + NImage::kDeflateSlack) {
    io.refused = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  try {
    io.pixels.resize(static_cast<std::size_t>(rowBytes) * io.height);
    io.rows.resize(io.height);
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  for (png_uint_32 y = 0; y < io.height; ++y)
    io.rows[y] = &io.pixels[static_cast<std::size_t>(y) * rowBytes];
  png_read_image(png, io.rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

namespace NImage {

void writePNGSamples(const std::string& path,
                     int width,
                     int height,
                     int bitDepth,
                     int colourType,
                     int level,
                     std::vector<unsigned char>& samples) {
  if (width <= 0 || height <= 0) throw EImageFile(path, "a picture needs at least one pixel");
  PngIO io;
  const std::size_t rowBytes = samples.size() / static_cast<std::size_t>(height);
  io.rows.resize(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) io.rows[y] = &samples[static_cast<std::size_t>(y) * rowBytes];
  io.file = std::fopen(path.c_str(), "wb");
  if (io.file == nullptr) throw EImageFile(path, std::strerror(errno));
  errno = 0;
  bool ok = writeRows(io, width, height, bitDepth, colourType, level);
  const int writeErrno = errno;
  ok = std::ferror(io.file) == 0 && ok;
  const bool closed = std::fclose(io.file) == 0;
  if (ok && closed) return;
  NPPM::removePartialFile(path.c_str());
  const int cause = !ok ? writeErrno : errno;
  throw EImageFile(path, cause != 0 ? std::strerror(cause)
                                    : std::string("PNG encoding failed (") + io.message + ")");
}

}  // namespace NImage

namespace NFlowFormats {

void writeKitti(const CTensor<float>& flow, const std::string& path, const std::uint8_t* valid) {
  const std::vector<std::uint16_t> samples = kittiSamples(flow, valid);
  std::vector<unsigned char> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(samples[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(samples[i] & 0xFF);
  }
  NImage::writePNGSamples(path, flow.xSize(), flow.ySize(), 16, PNG_COLOR_TYPE_RGB,
                          kFlowDeflateLevel, bytes);
}

void writeGreyPNG(const GreyImage& image, const std::string& path) {
  std::vector<unsigned char> bytes(image.samples.begin(), image.samples.end());
  NImage::writePNGSamples(path, image.width, image.height, 8, PNG_COLOR_TYPE_GRAY,
                          kFlowDeflateLevel, bytes);
}

void readKitti(const std::string& path, CTensor<float>& flow, std::vector<std::uint8_t>& valid) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EImageFile(path, std::strerror(errno));
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  if (in.bad()) throw EImageFile(path, "read error");
  decodeKitti(bytes, path, flow, valid);
}

void decodeKitti(const std::vector<unsigned char>& bytes,
                 const std::string& path,
                 CTensor<float>& flow,
                 std::vector<std::uint8_t>& valid) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0)
    throw EImageFile(path, "not a KITTI flow file: not a PNG file");
  PngIO io;
  io.bytes = bytes.data();
  io.size = bytes.size();
  if (!readRows(io)) {
    const std::string message = io.message;
    if (message == "truncated PNG data") throw EImageFile(path, message);
    if (!io.refused) throw EImageFile(path, "corrupt PNG data (" + message + ")");
    if (io.bitDepth != 16 || io.colourType != PNG_COLOR_TYPE_RGB)
      throw EImageFile(path, "not a KITTI flow file: a " + std::to_string(io.bitDepth) +
                                 "-bit PNG of colour type " + std::to_string(io.colourType) +
                                 ", not 16-bit RGB");
    throw EImageFile(path, "PNG header promises " + std::to_string(io.width) + " x " +
                               std::to_string(io.height) +
                               " pixels, more than the file's data can hold");
  }
  const int W = static_cast<int>(io.width), H = static_cast<int>(io.height);
  CTensor<float> result(W, H, 2);
  std::vector<std::uint8_t> validity(static_cast<std::size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const unsigned char* p = io.rows[y] + 6 * static_cast<std::size_t>(x);
      const unsigned r = (unsigned(p[0]) << 8) | p[1], g = (unsigned(p[2]) << 8) | p[3];
      const unsigned b = (unsigned(p[4]) << 8) | p[5];
      // (s - 32768) / 64 is exact in float: 17 significant bits at most. An
      // invalid pixel's flow is NaN, so that no sum can take it in unnoticed.
      const bool known = b != 0;
      result(x, y, 0) = known ? (static_cast<float>(r) - 32768.0f) / 64.0f : NAN;
      result(x, y, 1) = known ? (static_cast<float>(g) - 32768.0f) / 64.0f : NAN;
      validity[static_cast<std::size_t>(y) * W + x] = known ? 1 : 0;
    }
  flow = result;
  valid.swap(validity);
}

}  // namespace NFlowFormats
