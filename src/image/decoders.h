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

// A PNG of raw rows (`samples`, as stored in the file, top row first) written
// to `path` by libpng at zlib level `level` (kLibpngDefaultLevel: libpng's own
// choice); on failure the partial file is removed and EImageFile thrown.
constexpr int kLibpngDefaultLevel = -1;
void writePNGSamples(const std::string& path,
                     int width,
                     int height,
                     int bitDepth,
                     int colourType,
                     int level,
                     std::vector<unsigned char>& samples);

// The sample count check shared by the decoders: width * height * 3 planes.
void checkSampleCount(std::uint64_t width, std::uint64_t height, const std::string& name);

// A 16-bit sample scaled to 0..255, rounded to nearest: (v * 255 + 32767) / 65535.
inline float sampleFrom16(unsigned v) { return static_cast<float>((v * 255u + 32767u) / 65535u); }

}  // namespace NImage

#endif  // VORT_IMAGE_DECODERS_H
