// The decoders behind readImage, each on the whole file in memory. Every one
// fills `image` (three planes, 0..255) or throws NImage::EImageFile naming
// `name`; none prints.
#ifndef VORT_IMAGE_DECODERS_H
#define VORT_IMAGE_DECODERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vort/CTensor.h"
#include "vort/Image.h"

namespace NImage {

// Largest tensor a frame may become: its sample count is a 32-bit int.
constexpr std::uint64_t kMaxSamples = 2147483647u;

void decodePNG(const unsigned char* bytes,
               std::size_t size,
               const std::string& name,
               CTensor<float>& image);
void decodeJPEG(const unsigned char* bytes,
                std::size_t size,
                const std::string& name,
                CTensor<float>& image);
void decodePPM(const unsigned char* bytes,
               std::size_t size,
               const std::string& name,
               CTensor<float>& image);

// The sample count check shared by the decoders: width * height * 3 planes.
void checkSampleCount(std::uint64_t width, std::uint64_t height, const std::string& name);

// Both size checks of a header, before anything is allocated for the pixels:
// checkSampleCount, then the pixels the flow computation takes
// (kMaxFlowPixels: "frame of W x H pixels is above the limit of N pixels").
void checkFrameSize(std::uint64_t width, std::uint64_t height, const std::string& name);
bool beyondFrameLimit(std::uint64_t width, std::uint64_t height);

// The first `size` bytes of an open regular file (the size fstat gave), read
// into memory; fewer when the file was cut short since.
std::vector<unsigned char> readFileBytes(int fd, std::size_t size, const std::string& path);

// The orientation tag (0x0112, values 1..8) of an EXIF block in TIFF layout,
// starting at its byte-order mark "II" or "MM"; 1 (as stored) when the tag is
// missing, out of range or anything about the block is malformed.
int exifOrientation(const unsigned char* tiff, std::size_t size);

// `image` set to the stored pixels turned upright: sample(k, c) is colour c
// (0..2) of stored pixel k, row by row, of a width x height picture. With
// orientation 1 (or an unknown value) the picture is taken as stored; 2..8
// mirror and turn it as the EXIF tag describes, where 5..8 swap width and
// height. The stored pixel (x, y) lands at
//   2 (W-1-x, y)    3 (W-1-x, H-1-y)    4 (x, H-1-y)
//   5 (y, x)        6 (H-1-y, x)        7 (H-1-y, W-1-x)    8 (y, W-1-x)
template <class Sample>
void fillOriented(int width, int height, int orientation, Sample sample, CTensor<float>& image);

// ---- implementation ----

template <class Sample>
void fillOriented(int width, int height, int orientation, Sample sample, CTensor<float>& image) {
  if (orientation < 1 || orientation > 8) orientation = 1;
  const bool swapped = orientation >= 5;
  const int xSize = swapped ? height : width, ySize = swapped ? width : height;
  const std::size_t pixels = static_cast<std::size_t>(xSize) * static_cast<std::size_t>(ySize);
  CTensor<float> result(xSize, ySize, 3);
  float* plane[3] = {result.data(), result.data() + pixels, result.data() + 2 * pixels};
  std::size_t k = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x, ++k) {
      int xOut = x, yOut = y;
      switch (orientation) {
        case 2:
          xOut = width - 1 - x;
          break;
        case 3:
          xOut = width - 1 - x;
          yOut = height - 1 - y;
          break;
        case 4:
          yOut = height - 1 - y;
          break;
        case 5:
          xOut = y;
          yOut = x;
          break;
        case 6:
          xOut = height - 1 - y;
          yOut = x;
          break;
        case 7:
          xOut = height - 1 - y;
          yOut = width - 1 - x;
          break;
        case 8:
          xOut = y;
          yOut = width - 1 - x;
          break;
        default:
          break;
      }
      const std::size_t out = static_cast<std::size_t>(yOut) * xSize + xOut;
      for (int c = 0; c < 3; ++c) plane[c][out] = sample(k, c);
    }
  image = result;
}

// A 16-bit sample scaled to 0..255, rounded to nearest: (v * 255 + 32767) / 65535.
inline float sampleFrom16(unsigned v) { return static_cast<float>((v * 255u + 32767u) / 65535u); }

}  // namespace NImage

#endif  // VORT_IMAGE_DECODERS_H
