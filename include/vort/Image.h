// Frames from PNG, JPEG and PPM files; flow pictures and flow fields written
// without printing.
//
// readImage picks the decoder by the file's first bytes, not its name:
//   89 50 4E 47 0D 0A 1A 0A   PNG (libpng): 1- to 16-bit grey, grey + alpha,
//                              RGB, RGBA, palette; interlaced or not
//   FF D8 FF                  JPEG (libjpeg-turbo, default decompression):
//                              baseline or progressive, grey or colour
//   anything else             binary PPM (P6) or PGM (P5)
// The result is the three-plane tensor of CTensor<float>::readFromPPM: planes
// red, green, blue, values 0..255. Alpha is dropped (never composited), grey
// is copied to all three planes, palette entries are expanded, grey samples of
// 1, 2 or 4 bits are scaled to 0..255, and a 16-bit sample v becomes
//   (v * 255 + 32767) / 65535                      (integer division)
// which is v / 257 rounded to nearest, so a 16-bit file gives the tensor of
// its rounded 8-bit reduction.
//
// PPM: every file the classic reader accepts with a maximum value up to 255
// gives exactly its tensor (samples are taken as they are, not scaled to the
// maximum); other files are read by the netpbm grammar: magic P6 or P5 at the
// start, then width, height and maximum value separated by whitespace and
// '#' comments (to the end of the line), one whitespace byte, then the
// samples. A maximum value m above 255 means two bytes per sample, most
// significant first, scaled as (v * 255 + m / 2) / m.
//
// Orientation: the EXIF orientation tag of a JPEG (APP1 "Exif" segment) or a
// PNG (eXIf chunk) is applied, as viewers apply it: the tensor holds the
// picture upright (tags 5 to 8 swap width and height). Without the tag, or
// with a malformed one, the picture is taken as stored.
//
// Refused before anything is allocated for the pixels, from the header: more
// than 2^31 - 1 samples (width * height * 3), more pixels than the flow
// computation takes (kMaxFlowPixels, "frame of W x H pixels is above the
// limit of N pixels"), more pixels than the file's bytes can hold, PPM data
// shorter than the header says. A JPEG whose data ends early or is corrupt is
// an error, not a picture filled with grey. Files are read, never mapped, so a
// file cut short while it is read is "truncated" like any short file. Input
// of unknown size (a pipe) is read as it arrives, up to a bound.
//
// Failures are EImageFile exceptions carrying the path and the reason; nothing
// is printed. On failure the destination tensor keeps its old contents.
#ifndef VORT_IMAGE_H
#define VORT_IMAGE_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include "CTensor.h"

namespace NImage {

// A file that could not be read, decoded or written: what() is "PATH: REASON".
class EImageFile : public std::runtime_error {
 public:
  EImageFile(const std::string& path, const std::string& reason)
      : std::runtime_error(path + ": " + reason), mPath(path), mReason(reason) {}
  const std::string& path() const { return mPath; }
  const std::string& reason() const { return mReason; }

 private:
  std::string mPath;
  std::string mReason;
};

enum class Format { png, jpeg, ppm };

// The decoder readImage would choose for a file starting with these bytes.
Format formatOf(const unsigned char* bytes, std::size_t size);

// Reads a frame (see above) into `image`.
void readImage(const std::string& path, CTensor<float>& image);

// The same for bytes already in memory; `name` is the path used in messages.
void decodeImage(const unsigned char* bytes,
                 std::size_t size,
                 const std::string& name,
                 CTensor<float>& image);

// Writers. Samples are stored as CTensor<float>::writeToPPM stores them
// (truncated toward zero, low byte). The file at `path` is created or
// replaced; on failure a partly written file is removed and EImageFile thrown.
//   8-bit RGB PNG of planes 0, 1, 2:
void writePNG(const CTensor<float>& picture, const std::string& path);
//   RGB JPEG of planes 0, 1, 2 at `quality` (1 to 100; libjpeg's defaults,
//   chroma halved both ways):
void writeJPEG(const CTensor<float>& picture, const std::string& path, int quality);
//   binary PPM, byte for byte the file writeToPPM writes:
void writePPM(const CTensor<float>& picture, const std::string& path);
//   Middlebury .flo, byte for byte the file COpticFlow::writeMiddlebury writes:
void writeFlow(const CTensor<float>& flow, const std::string& path);

}  // namespace NImage

#endif  // VORT_IMAGE_H
