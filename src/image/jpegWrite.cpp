// Grey and RGB JPEG files through libjpeg-turbo's compressor: default
// settings (integer slow DCT, standard Huffman tables; RGB as YCbCr with the
// chroma halved both ways, 4:4:4 having no meaning for one component) at the
// given quality. RGB samples are stored as writePNG stores them.
//
// libjpeg calls error_exit on errors; it longjmps back to the setjmp in
// compressRows, and nothing with a destructor lives between the two.
#include <cerrno>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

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

// `samples`: `components` bytes a pixel (1 grey, 3 RGB), row by row.
bool compressRows(JpegWriteState& state,
                  std::FILE* file,
                  int width,
                  int height,
                  int components,
                  const std::uint8_t* samples,
                  int quality) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&state.errors);
  state.errors.error_exit = onError;
  if (setjmp(state.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples + static_cast<std::size_t>(cinfo.next_scanline) *
                                                      width * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Writes the file at `path` (removed again on failure).
void writeJPEG(const std::string& path,
               int width,
               int height,
               int components,
               const std::uint8_t* samples,
               int quality) {
  if (width <= 0 || height <= 0)
    throw NImage::EImageFile(path, "a picture needs at least one pixel");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw NImage::EImageFile(path, std::strerror(errno));
  JpegWriteState state;
  errno = 0;
  bool ok = compressRows(state, file, width, height, components, samples, quality);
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

}  // namespace

void writeGreyJPEG(const GreyImage& image, const std::string& path, int quality) {
  writeJPEG(path, image.width, image.height, 1, image.samples.data(), quality);
}

}  // namespace NFlowFormats

namespace NImage {

void writeJPEG(const CTensor<float>& picture, const std::string& path, int quality) {
  if (picture.zSize() < 3) throw EImageFile(path, "a picture needs three planes");
  const int xSize = picture.xSize(), ySize = picture.ySize();
  const std::size_t pixels = static_cast<std::size_t>(xSize) * ySize;
  std::vector<std::uint8_t> samples(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i)
    for (int c = 0; c < 3; ++c)
      samples[3 * i + c] = NPPM::sampleByte(picture.data()[c * pixels + i]);
  NFlowFormats::writeJPEG(path, xSize, ySize, 3, samples.data(), quality);
}

}  // namespace NImage
