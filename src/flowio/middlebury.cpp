// Middlebury .flo files: the tag "PIEH", the width and the height as 32-bit
// signed integers, then one pair of 32-bit floats (u, v) per pixel, rows from
// top to bottom, columns from left to right; everything little-endian, values
// stored bit for bit. A file holds exactly 12 + 8 * width * height bytes.
//
// Messages of both functions go to standard output, as the rest of the flow
// file interface's. A failure never leaves a half-done result behind: the
// writer removes a partly written regular file and returns false, the reader
// throws before it touches the container.
#include "COpticFlowPart.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Exceptions.h"

namespace {

constexpr char kTag[4] = {'P', 'I', 'E', 'H'};
constexpr long long kHeaderBytes = 12;

// Little-endian bytes of a 32-bit word, whatever the host's byte order.
void putWord(unsigned char* out, std::uint32_t word) {
  out[0] = static_cast<unsigned char>(word & 0xFFu);
  out[1] = static_cast<unsigned char>((word >> 8) & 0xFFu);
  out[2] = static_cast<unsigned char>((word >> 16) & 0xFFu);
  out[3] = static_cast<unsigned char>((word >> 24) & 0xFFu);
}

std::uint32_t getWord(const unsigned char* in) {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

float bitsFloat(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::int32_t wordInt(std::uint32_t word) {
  std::int32_t value;
  std::memcpy(&value, &word, 4);
  return value;
}

bool writeInt(std::FILE* file, std::int32_t value) {
  unsigned char bytes[4];
  std::uint32_t word;
  std::memcpy(&word, &value, 4);
  putWord(bytes, word);
  return std::fwrite(bytes, 1, 4, file) == 4;
}

}  // namespace

namespace COpticFlow {

bool writeMiddlebury(CTensor<float>& flow, const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr || std::strcmp(dot, ".flo") != 0)
    std::cout << path << " should have extension '.flo'" << std::endl;
  if (flow.zSize() < 2) {
    std::cout << "Could not write " << path << ": a flow field needs two planes, this one has "
              << flow.zSize() << std::endl;
    return false;
  }
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::cout << "Could not open " << path << std::endl;
    return false;
  }
  const int xSize = flow.xSize();
  const int ySize = flow.ySize();
  bool ok = std::fwrite(kTag, 1, 4, file) == 4;
  // The height is not attempted when the width could not be written.
  const bool header = writeInt(file, xSize) && writeInt(file, ySize);
  if (!header) std::cout << "Problem writing header" << std::endl;
  ok = ok && header;

  std::vector<unsigned char> row(ySize > 0 ? static_cast<std::size_t>(xSize) * 8 : 0);
  // A flow without columns is the header alone (and fwrite takes no null buffer).
  for (int y = 0; ok && xSize > 0 && y < ySize; ++y) {
    for (int x = 0; x < xSize; ++x) {
      // Byte offsets in size_t: 8 x exceeds an int for rows beyond 2^28 pixels.
      const std::size_t at = 8 * static_cast<std::size_t>(x);
      putWord(&row[at], floatBits(flow(x, y, 0)));
      putWord(&row[at + 4], floatBits(flow(x, y, 1)));
    }
    ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
  }
  const int writeErrno = errno;
  // fclose flushes the buffer: a full disk often shows only here.
  const bool closed = std::fclose(file) == 0;
  if (ok && closed) return true;
  std::cout << "Could not write " << path << ": " << std::strerror(ok ? errno : writeErrno)
            << std::endl;
  NPPM::removePartialFile(path);
  return false;
}

void readMiddlebury(const char* path, CTensor<float>& flow) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::cout << "Could not open " << path << std::endl;
    throw EFileAccess();
  }
  NPPM::CFileCloser closer(file);
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::cout << "Could not open " << path << ": it is a folder" << std::endl;
    throw EFileAccess();
  }

  // Any tag is accepted; only the sizes matter.
  unsigned char header[kHeaderBytes];
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  if (got != sizeof header)
    throw EInvalidFileFormat(".flo", path,
                             "header has " + std::to_string(got) + " of 12 bytes");
  const std::int32_t width = wordInt(getWord(header + 4));
  const std::int32_t height = wordInt(getWord(header + 8));
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width < 0 || height < 0)
    throw EInvalidFileFormat(".flo", path, "negative size " + size);
  // width * height * 2 values must be countable in an int.
  if (height > 0 && width > INT_MAX / 2 / height)
    throw EInvalidFileFormat(".flo", path, "size " + size + " is too large");
  const int count = width * height * 2;
  const long long need = 4LL * count;
  const long long left = NPPM::bytesLeft(file);
  if (left >= 0 && left < need)
    throw EInvalidFileFormat(".flo", path,
                             "holds " + std::to_string(left) + " bytes of flow, " + size +
                                 " pixels need " + std::to_string(need));

  CTensor<float> result(width, height, 2);
  // No row buffer without pixels: a width of a billion with height 0 is a valid, empty file.
  std::vector<unsigned char> row(count > 0 ? static_cast<std::size_t>(width) * 8 : 0);
  for (int y = 0; count > 0 && y < height; ++y) {
    if (std::fread(row.data(), 1, row.size(), file) != row.size())
      throw EInvalidFileFormat(".flo", path, "flow data ends in row " + std::to_string(y));
    for (int x = 0; x < width; ++x) {
      const std::size_t at = 8 * static_cast<std::size_t>(x);
      result(x, y, 0) = bitsFloat(getWord(&row[at]));
      result(x, y, 1) = bitsFloat(getWord(&row[at + 4]));
    }
  }
  flow = result;
  // Assigning an empty tensor zeroes all sizes; a file of width or height 0
  // still gives its own sizes and two planes.
  if (count == 0) flow.setSize(width, height, 2);
}

}  // namespace COpticFlow
