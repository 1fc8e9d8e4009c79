// The PPM picture and .flo writers without messages: the bytes of
// CTensor::writeToPPM and COpticFlow::writeMiddlebury, failures as EImageFile.
//
// .flo: "PIEH", width and height as little-endian int32, then per pixel, row by
// row, u and v as little-endian IEEE floats.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vort/Image.h"
#include "vort/PPM.h"

namespace NImage {
namespace {

void putWord(unsigned char* out, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>((word >> (8 * i)) & 0xFFu);
}

// Opens `path`, lets `write` fill it, closes it; on any failure removes the
// partial file and throws with the system's reason.
template <class Write>
void writeFile(const std::string& path, Write write) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw EImageFile(path, std::strerror(errno));
  errno = 0;
  const bool ok = write(file);
  const int writeErrno = errno;
  // fclose flushes the buffer: a full disk often shows only here.
  const bool closed = std::fclose(file) == 0;
  if (ok && closed) return;
  NPPM::removePartialFile(path.c_str());
  const int cause = ok ? errno : writeErrno;
  throw EImageFile(path, cause != 0 ? std::strerror(cause) : "write failed");
}

}  // namespace

void writePPM(const CTensor<float>& picture, const std::string& path) {
  if (picture.zSize() < 3) throw EImageFile(path, "a picture needs three planes");
  const int xSize = picture.xSize(), ySize = picture.ySize();
  const int pixels = xSize * ySize;
  writeFile(path, [&](std::FILE* file) {
    bool ok = std::fprintf(file, "P6 \n%ld %ld \n255\n", static_cast<long>(xSize),
                           static_cast<long>(ySize)) >= 0;
    std::vector<unsigned char> row(static_cast<std::size_t>(xSize) * 3);
    for (int y = 0; ok && xSize > 0 && y < ySize; ++y) {
      for (int x = 0; x < xSize; ++x)
        for (int c = 0; c < 3; ++c)
          row[3 * x + c] = NPPM::sampleByte(picture.data()[c * pixels + y * xSize + x]);
      ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    return ok;
  });
}

void writeFlow(const CTensor<float>& flow, const std::string& path) {
  if (flow.zSize() < 2) throw EImageFile(path, "a flow field needs two planes");
  const int xSize = flow.xSize(), ySize = flow.ySize();
  const int pixels = xSize * ySize;
  writeFile(path, [&](std::FILE* file) {
    unsigned char header[12] = {'P', 'I', 'E', 'H'};
    putWord(header + 4, static_cast<std::uint32_t>(xSize));
    putWord(header + 8, static_cast<std::uint32_t>(ySize));
    bool ok = std::fwrite(header, 1, 12, file) == 12;
    std::vector<unsigned char> row(static_cast<std::size_t>(xSize) * 8);
    for (int y = 0; ok && xSize > 0 && y < ySize; ++y) {
      for (int x = 0; x < xSize; ++x)
        for (int c = 0; c < 2; ++c) {
          std::uint32_t bits;
          std::memcpy(&bits, &flow.data()[c * pixels + y * xSize + x], 4);
          putWord(&row[8 * x + 4 * c], bits);
        }
      ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    return ok;
  });
}

}  // namespace NImage
