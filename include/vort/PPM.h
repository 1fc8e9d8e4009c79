// Binary PPM reading and writing for CTensor<float>. Included by CTensor.h.
//
// A picture is three planes (0 red, 1 green, 2 blue) of 8-bit samples held as
// floats, row 0 at the top.
//
// The reader accepts the header the writer produces and the common layout in
// which each item stands on a line of its own:
//   - at most 64 KiB of anything up to the first 'P', then '6' (else
//     EInvalidFileFormat("PPM")), and the rest of that line;
//   - comment lines starting with '#' right after it, then empty lines;
//   - the width, one or more separators (blank, tab, line feed, carriage
//     return, vertical tab, form feed), the height, the rest of that line;
//   - the maximum value on a line of its own (at most 255: samples are bytes);
//   - width * height pixels of three bytes, red, green, blue, row by row.
// A file that cannot be opened prints "File not found: <path>" on standard
// error and throws EFileAccess; so does a folder, with "File is a folder: <path>".
// Pixel data of a stream whose length is unknown (a pipe) is stored as it
// arrives, so a header that promises more than the stream holds costs no
// more memory than the stream. Any other malformed file throws
// EInvalidFileFormat naming the file and the fault, before the tensor is
// touched: on every failure the tensor keeps its old contents.
//
// The writer stores planes 0, 1 and 2 with the header "P6 \n<w> <h> \n255\n".
// Each sample is truncated toward zero to a 32-bit integer and its low byte
// written (7.9 -> 7, 256 -> 0, -1 -> 255; NaN and values outside the 32-bit
// range -> 0). It returns false, after one line on standard error, when the
// tensor has fewer than three planes (nothing is created) or the file cannot
// be created or written completely (a partial regular file is removed).
#ifndef VORT_PPM_H
#define VORT_PPM_H

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "CTensor.h"
#include "Exceptions.h"

namespace NPPM {

// Bytes skipped at most before the 'P' of the magic number: an endless stream
// without one (a device, a pipe) ends in a format error instead of a search
// that never ends.
constexpr long kMaxBytesBeforeMagic = 64 * 1024;
// Pixel data of unknown length is read in pieces of at most this many bytes.
constexpr std::size_t kStreamPiece = std::size_t(1) << 20;

// Closes the file on every way out of the reader.
class CFileCloser {
 public:
  explicit CFileCloser(std::FILE* file) : mFile(file) {}
  ~CFileCloser() {
    if (mFile != nullptr) std::fclose(mFile);
  }
  CFileCloser(const CFileCloser&) = delete;
  CFileCloser& operator=(const CFileCloser&) = delete;

 private:
  std::FILE* mFile;
};

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

inline bool isSeparator(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Reads `count` bytes into `bytes`, growing it only as data arrives, and
// returns how many the stream had.
inline std::size_t readGrowing(std::FILE* file,
                               std::size_t count,
                               std::vector<unsigned char>& bytes) {
  std::size_t got = 0;
  while (got < count) {
    const std::size_t piece = std::min(count - got, std::max(kStreamPiece, got));
    bytes.resize(got + piece);
    const std::size_t n = std::fread(bytes.data() + got, 1, piece, file);
    got += n;
    if (n < piece) break;
  }
  bytes.resize(got);
  return got;
}

// Reads the next byte of the header; the end of the file there is an error.
inline int nextHeaderByte(std::FILE* file, const char* path, const char* where) {
  const int c = std::getc(file);
  if (c == EOF) throw EInvalidFileFormat("PPM", path, std::string("file ends ") + where);
  return c;
}

// Skips the rest of the current line, its line feed included.
inline void skipLine(std::FILE* file, const char* path, const char* where) {
  while (nextHeaderByte(file, path, where) != '\n') {
  }
}

// Accumulates decimal digits starting with `c` (a digit) as value * 10 + digit;
// returns the first byte after them. Numbers beyond INT_MAX are an error.
inline int readNumber(std::FILE* file, int c, const char* path, const char* what, long long& value) {
  value = 0;
  while (isDigit(c)) {
    value = value * 10 + (c - '0');
    if (value > INT_MAX) throw EInvalidFileFormat("PPM", path, std::string(what) + " is too large");
    c = std::getc(file);
  }
  return c;
}

// Bytes left from the current position to the end of a seekable file, or -1.
inline long long bytesLeft(std::FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (std::fseek(file, here, SEEK_SET) != 0 || end < here) return -1;
  return static_cast<long long>(end) - here;
}

// The byte written for a sample: truncation toward zero to a 32-bit integer,
// then its low eight bits. NaN and values outside the int32 range give 0.
inline unsigned char sampleByte(float value) {
  const double v = static_cast<double>(value);
  if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
  const std::int32_t i = static_cast<std::int32_t>(value);
  return static_cast<unsigned char>(static_cast<std::uint32_t>(i) & 0xFFu);
}

// After a failed write: a partly written regular file must not look complete.
inline void removePartialFile(const char* path) {
  struct stat info;
  if (stat(path, &info) == 0 && S_ISREG(info.st_mode)) std::remove(path);
}

}  // namespace NPPM

template <>
inline void CTensor<float>::readFromPPM(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::cerr << "File not found: " << path << std::endl;
    throw EFileAccess();
  }
  NPPM::CFileCloser closer(file);
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    std::cerr << "File is a folder: " << path << std::endl;
    throw EFileAccess();
  }

  // Magic number: a bounded run of anything up to the first 'P', then '6',
  // then the rest of the line.
  int c;
  long skipped = 0;
  while ((c = std::getc(file)) != 'P') {
    if (c == EOF) throw EInvalidFileFormat("PPM", path, "no magic number P6");
    if (++skipped > NPPM::kMaxBytesBeforeMagic)
      throw EInvalidFileFormat("PPM", path,
                               "no magic number P6 in the first " +
                                   std::to_string(NPPM::kMaxBytesBeforeMagic) + " bytes");
  }
  c = NPPM::nextHeaderByte(file, path, "right after 'P'");
  if (c != '6') throw EInvalidFileFormat("PPM");
  NPPM::skipLine(file, path, "on the magic number line");

  // Comment lines directly after the magic line, then empty lines.
  c = NPPM::nextHeaderByte(file, path, "before the width");
  while (c == '#') {
    NPPM::skipLine(file, path, "inside a comment line");
    c = NPPM::nextHeaderByte(file, path, "before the width");
  }
  while (c == '\n') c = NPPM::nextHeaderByte(file, path, "before the width");

  // Width, separators, height; the rest of the height's line is skipped.
  // Anything else between them (a comment, a letter) would let a digit that
  // belongs to it pass for the height.
  if (!NPPM::isDigit(c)) throw EInvalidFileFormat("PPM", path, "width is not a number");
  long long width, height;
  c = NPPM::readNumber(file, c, path, "width", width);
  if (c == EOF) throw EInvalidFileFormat("PPM", path, "file ends before the height");
  if (!NPPM::isSeparator(c)) throw EInvalidFileFormat("PPM", path, "height is not a number");
  while (NPPM::isSeparator(c)) c = std::getc(file);
  if (c == EOF) throw EInvalidFileFormat("PPM", path, "file ends before the height");
  if (!NPPM::isDigit(c)) throw EInvalidFileFormat("PPM", path, "height is not a number");
  c = NPPM::readNumber(file, c, path, "height", height);
  if (c == EOF) throw EInvalidFileFormat("PPM", path, "file ends after the height");
  if (c != '\n') NPPM::skipLine(file, path, "on the size line");

  // Maximum value, on a line of its own. Samples are read as single bytes, so
  // a value above 255 (two-byte samples) cannot be read.
  c = NPPM::nextHeaderByte(file, path, "before the maximum value");
  while (c == ' ' || c == '\t') c = NPPM::nextHeaderByte(file, path, "before the maximum value");
  if (!NPPM::isDigit(c)) throw EInvalidFileFormat("PPM", path, "maximum value is not a number");
  long long maxValue;
  c = NPPM::readNumber(file, c, path, "maximum value", maxValue);
  if (maxValue > 255)
    throw EInvalidFileFormat("PPM", path,
                             "maximum value " + std::to_string(maxValue) +
                                 " is above 255 (two-byte samples are not supported)");
  if (c == EOF) throw EInvalidFileFormat("PPM", path, "file ends on the maximum value line");
  if (c != '\n') NPPM::skipLine(file, path, "on the maximum value line");

  // Sizes are checked before anything is allocated.
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width == 0 || height == 0) throw EInvalidFileFormat("PPM", path, "zero size " + size);
  if (width > INT_MAX / 3 / height)
    throw EInvalidFileFormat("PPM", path, "size " + size + " is too large");
  const int xSize = static_cast<int>(width);
  const int ySize = static_cast<int>(height);
  const int pixels = xSize * ySize;
  const long long left = NPPM::bytesLeft(file);
  if (left >= 0 && left < 3LL * pixels)
    throw EInvalidFileFormat("PPM", path,
                             "pixel data ends early (" + std::to_string(left) + " of " +
                                 std::to_string(3LL * pixels) + " bytes for " + size + ")");

  const std::size_t need = static_cast<std::size_t>(pixels) * 3;
  std::vector<unsigned char> bytes;
  std::size_t got;
  if (left >= 0) {
    bytes.resize(need);
    got = std::fread(bytes.data(), 1, need, file);
  } else {
    got = NPPM::readGrowing(file, need, bytes);
  }
  if (got != need)
    throw EInvalidFileFormat("PPM", path,
                             "pixel data ends early (" + std::to_string(got) + " of " +
                                 std::to_string(need) + " bytes for " + size + ")");

  // File order is pixel by pixel, red, green, blue; memory order is plane by plane.
  CTensor<float> image(xSize, ySize, 3);
  float* red = image.mData;
  float* green = red + pixels;
  float* blue = green + pixels;
  for (int k = 0; k < pixels; ++k) {
    red[k] = static_cast<float>(bytes[3 * k]);
    green[k] = static_cast<float>(bytes[3 * k + 1]);
    blue[k] = static_cast<float>(bytes[3 * k + 2]);
  }
  std::swap(mXSize, image.mXSize);
  std::swap(mYSize, image.mYSize);
  std::swap(mZSize, image.mZSize);
  std::swap(mData, image.mData);
}

template <>
inline bool CTensor<float>::writeToPPM(const char* path) const {
  if (mZSize < 3) {
    std::cerr << "Could not write " << path << ": a picture needs three planes, this one has "
              << mZSize << std::endl;
    return false;
  }
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) {
    std::cerr << "Could not write " << path << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  bool ok = std::fprintf(file, "P6 \n") >= 0;
  ok = ok && std::fprintf(file, "%ld %ld \n255\n", static_cast<long>(mXSize),
                          static_cast<long>(mYSize)) >= 0;
  const int pixels = mXSize * mYSize;
  std::vector<unsigned char> row(static_cast<std::size_t>(mXSize) * 3);
  for (int y = 0; ok && mXSize > 0 && y < mYSize; ++y) {
    const int start = y * mXSize;
    for (int x = 0; x < mXSize; ++x) {
      row[3 * x] = NPPM::sampleByte(mData[start + x]);
      row[3 * x + 1] = NPPM::sampleByte(mData[pixels + start + x]);
      row[3 * x + 2] = NPPM::sampleByte(mData[2 * pixels + start + x]);
    }
    ok = std::fwrite(row.data(), 1, row.size(), file) == row.size();
  }
  const int writeErrno = errno;
  // fclose flushes the buffer: a full disk often shows only here.
  const bool closed = std::fclose(file) == 0;
  if (ok && closed) return true;
  std::cerr << "Could not write " << path << ": " << std::strerror(ok ? errno : writeErrno)
            << std::endl;
  NPPM::removePartialFile(path);
  return false;
}

#endif  // VORT_PPM_H
