// Grey JPEG files through libjpeg-turbo's compressor: default settings (4:4:4
// has no meaning for one component; integer slow DCT, standard Huffman
// tables) at the given quality.
//
// libjpeg calls error_exit on errors; it longjmps back to the setjmp in
// compressRows, and nothing with a destructor lives between the two.
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "FlowFormats.h"
#include "Image.h"
#include "PPM.h"

namespace NFlowFormats {
namespace {

struct JpegWriteState {
  jpeg_error_mgr errors;  // first member: libjpeg hands its address back as err
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void onError(j_common_ptr cinfo) {
  JpegWriteState* state = reinterpret_cast<JpegWriteState*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

bool compressRows(JpegWriteState& state, std::FILE* file, const GreyImage& image, int quality) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&state.errors);
  state.errors.error_exit = onError;
  if (setjmp(state.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(
        &image.samples[static_cast<std::size_t>(cinfo.next_scanline) * image.width]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

void writeGreyJPEG(const GreyImage& image, const std::string& path, int quality) {
  if (image.width <= 0 || image.height <= 0)
    throw NImage::EImageFile(path, "a picture needs at least one pixel");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw NImage::EImageFile(path, std::strerror(errno));
  JpegWriteState state;
  errno = 0;
  bool ok = compressRows(state, file, image, quality);
  const int writeErrno = errno;
  ok = std::ferror(file) == 0 && ok;
  const bool closed = std::fclose(file) == 0;
  if (ok && closed) return;
  NPPM::removePartialFile(path.c_str());
  const int cause = !ok ? writeErrno : errno;
  throw NImage::EImageFile(path, cause != 0 ? std::strerror(cause)
                                            : std::string("JPEG encoding failed (") +
                                                  state.message + ")");
}

}  // namespace NFlowFormats
