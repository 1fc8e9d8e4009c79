// JPEG frames through libjpeg-turbo with its default decompression settings
// (integer slow DCT, fancy upsampling; YCbCr becomes RGB, grey stays grey).
//
// libjpeg calls error_exit on errors and emit_message(-1) on corrupt data it
// would paper over (grey blocks after data that ends early, bad Huffman
// codes, markers in the middle of a segment). Both longjmp back to the setjmp
// in decodeRows, which keeps its buffers in a JpegState owned by the caller
// (nothing with a destructor lives between the two). Warnings about metadata
// only (an unknown JFIF revision or Adobe transform code, a bad ICC marker)
// are ignored.
//
// Refused before decompression: more than 2^31 samples or more pixels than
// the flow computation takes, CMYK, and headers promising more pixels than
// the data can hold. The least a scan can spend on
// a block is one bit, and a block of a component sampled 4 times below the
// largest factor covers 32 x 32 pixels: at most 8192 pixels per byte.
//
// The orientation of an APP1 "Exif" segment turns the picture upright.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

#include "decoders.h"
#include "vort/Image.h"

namespace NImage {
namespace {

constexpr std::uint64_t kPixelsPerByte = 8192;
// A progressive file may split its data into many scans, each a pass over the
// whole coefficient buffer; past this many the file is hostile, not a photo.
constexpr int kMaxScans = 1000;

struct JpegState {
  jpeg_error_mgr errors;  // first member: libjpeg hands its address back as err
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool truncated = false;
  bool bomb = false;
  bool cmyk = false;
  JDIMENSION width = 0, height = 0;
  int components = 0;
  int orientation = 1;  // of the APP1 "Exif" marker
  std::vector<unsigned char> pixels;
};

// APP1 segments start with this name; the TIFF block follows.
const unsigned char kExifName[6] = {'E', 'x', 'i', 'f', 0, 0};

void onError(j_common_ptr cinfo) {
  JpegState* state = reinterpret_cast<JpegState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  const int code = cinfo->err->msg_code;
  if (code == JWRN_ADOBE_XFORM || code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC) return;
  JpegState* state = reinterpret_cast<JpegState*>(cinfo->err);
  state->truncated = code == JWRN_JPEG_EOF;
  (*cinfo->err->format_message)(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

void onProgress(j_common_ptr cinfo) {
  const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    JpegState* state = reinterpret_cast<JpegState*>(cinfo->err);
    std::snprintf(state->message, sizeof state->message, "more than %d scans", kMaxScans);
    std::longjmp(state->jump, 1);
  }
}

// Returns false after an error or corrupt data (message in state) or a refused
// header (state.bomb, state.cmyk).
bool decodeRows(const unsigned char* bytes, std::size_t size, JpegState& state) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&state.errors);
  state.errors.error_exit = onError;
  state.errors.emit_message = onMessage;
  state.progress.progress_monitor = onProgress;
  if (setjmp(state.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &state.progress;
  jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= sizeof kExifName &&
        std::memcmp(m->data, kExifName, sizeof kExifName) == 0) {
      state.orientation =
          exifOrientation(m->data + sizeof kExifName, m->data_length - sizeof kExifName);
      break;
    }

  state.width = cinfo.image_width;
  state.height = cinfo.image_height;
  const std::uint64_t pixels = std::uint64_t(state.width) * state.height;
  state.cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  state.bomb = pixels * 3 > kMaxSamples || beyondFrameLimit(state.width, state.height) ||
               pixels > kPixelsPerByte * size;
  if (state.cmyk || state.bomb) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }

  jpeg_start_decompress(&cinfo);
  state.components = cinfo.output_components;
  const std::size_t rowBytes = std::size_t(cinfo.output_width) * cinfo.output_components;
  try {
    state.pixels.resize(rowBytes * cinfo.output_height);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &state.pixels[cinfo.output_scanline * rowBytes];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

void decodeJPEG(const unsigned char* bytes,
                std::size_t size,
                const std::string& name,
                CTensor<float>& image) {
  JpegState state;
  if (!decodeRows(bytes, size, state)) {
    if (state.cmyk) throw EImageFile(name, "CMYK JPEG is not supported (RGB or grey only)");
    if (state.bomb) {
      checkFrameSize(state.width, state.height, name);
      throw EImageFile(name, "JPEG header promises " + std::to_string(state.width) + " x " +
                                 std::to_string(state.height) +
                                 " pixels, more than the file's data can hold");
    }
    if (state.truncated) throw EImageFile(name, "truncated JPEG data");
    throw EImageFile(name, std::string("corrupt JPEG data (") + state.message + ")");
  }
  if (state.components != 1 && state.components != 3)
    throw EImageFile(name, "JPEG with " + std::to_string(state.components) +
                               " colour components is not supported");
  const std::size_t n = static_cast<std::size_t>(state.components);
  fillOriented(
      static_cast<int>(state.width), static_cast<int>(state.height), state.orientation,
      [&](std::size_t k, int c) {
        return static_cast<float>(state.pixels[k * n + (n == 3 ? static_cast<std::size_t>(c) : 0)]);
      },
      image);
}

}  // namespace NImage
