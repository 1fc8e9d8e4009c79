// Frame reading: the file's bytes, the decoder its first bytes call for, and
// the PPM decoder.
//
// A regular file is read into a buffer of the size fstat gives, never mapped:
// a mapped file cut short while it is read would end the process with SIGBUS,
// whereas read() then returns fewer bytes and the decoder reports the usual
// "truncated" error. Files larger than any frame can be are refused before
// anything is allocated. Input of unknown size (a pipe, a terminal) is read in
// blocks into a buffer that grows as data arrives, and refused beyond
// kMaxStreamBytes, so that an endless stream ends the read instead of the
// memory.
//
// PPM: the classic reader's grammar is tried first (CTensor::readFromPPM
// reproduced step by step, without its messages), so every file it accepts
// gives its tensor; a file it refuses is read by the netpbm grammar.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "decoders.h"
#include "vort/Image.h"
#include "vort/PPM.h"
#include "vort/vortmiddlebury.h"

namespace NImage {
namespace {

constexpr std::size_t kMaxStreamBytes = std::size_t(1) << 28;
constexpr std::size_t kStreamBlock = std::size_t(1) << 16;
// The largest frame within the pixel limit is a 16-bit PPM of 859 MB, or a
// PNG stored without compression of up to 1.2 GB (16-bit RGBA); anything
// beyond this bound is no frame, and reading it would only take the memory.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t(2) << 30;

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Closes a descriptor on every way out.
class CDescriptor {
 public:
  explicit CDescriptor(int fd) : mFd(fd) {}
  ~CDescriptor() {
    if (mFd >= 0) close(mFd);
  }
  CDescriptor(const CDescriptor&) = delete;
  CDescriptor& operator=(const CDescriptor&) = delete;
  int get() const { return mFd; }

 private:
  int mFd;
};

// ---- PPM ----

// A cursor over the file's bytes; get() gives -1 at the end, like getc's EOF.
struct Cursor {
  const unsigned char* bytes;
  std::size_t size;
  std::size_t at = 0;
  int get() { return at < size ? bytes[at++] : -1; }
};

bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct PpmHeader {
  long long width = 0, height = 0, maxValue = 0;
  int planes = 3;         // 3 for P6, 1 for P5
  std::size_t start = 0;  // first sample byte
};

// The classic grammar, decision for decision as CTensor::readFromPPM makes
// them. Returns false where that reader throws; data length is checked later.
bool classicHeader(Cursor c, PpmHeader& h) {
  int b;
  long skipped = 0;
  do {
    b = c.get();
    if (b < 0 || skipped++ > NPPM::kMaxBytesBeforeMagic) return false;
  } while (b != 'P');
  if (c.get() != '6') return false;
  auto skipLine = [&c] {
    for (int d = c.get();; d = c.get()) {
      if (d < 0) return false;
      if (d == '\n') return true;
    }
  };
  auto readNumber = [&c](int d, long long& value) {
    value = 0;
    while (isDigit(d)) {
      value = value * 10 + (d - '0');
      if (value > INT_MAX) return -2;
      d = c.get();
    }
    return d;
  };
  if (!skipLine()) return false;
  b = c.get();
  while (b == '#') {
    if (!skipLine()) return false;
    b = c.get();
  }
  while (b == '\n') b = c.get();
  if (!isDigit(b)) return false;
  b = readNumber(b, h.width);
  if (b == -2 || !NPPM::isSeparator(b)) return false;
  while (NPPM::isSeparator(b)) b = c.get();
  if (!isDigit(b)) return false;
  b = readNumber(b, h.height);
  if (b < 0) return false;
  if (b != '\n' && !skipLine()) return false;
  b = c.get();
  while (b == ' ' || b == '\t') b = c.get();
  if (!isDigit(b)) return false;
  b = readNumber(b, h.maxValue);
  if (b == -2 || h.maxValue > 255 || b < 0) return false;
  if (b != '\n' && !skipLine()) return false;
  if (h.width == 0 || h.height == 0 || h.width > INT_MAX / 3 / h.height) return false;
  h.planes = 3;
  h.start = c.at;
  return true;
}

// The netpbm grammar. Throws with the reason when the header is malformed.
void netpbmHeader(Cursor c, const std::string& name, PpmHeader& h) {
  if (c.size < 2 || c.bytes[0] != 'P' || (c.bytes[1] != '6' && c.bytes[1] != '5')) {
    if (c.size >= 2 && c.bytes[0] == 'P' && c.bytes[1] >= '1' && c.bytes[1] <= '7')
      throw EImageFile(name, std::string("netpbm format P") + static_cast<char>(c.bytes[1]) +
                                 " is not supported (binary P6 or P5 only)");
    throw EImageFile(name, "not a PNG, JPEG or PPM image");
  }
  h.planes = c.bytes[1] == '6' ? 3 : 1;
  c.at = 2;
  // The byte after a field: '#' starts a comment that counts as one line end.
  auto next = [&c] {
    int b = c.get();
    if (b == '#') {
      do b = c.get();
      while (b >= 0 && b != '\n' && b != '\r');
    }
    return b;
  };
  const char* const what[3] = {"width", "height", "maximum value"};
  long long* const field[3] = {&h.width, &h.height, &h.maxValue};
  for (int f = 0; f < 3; ++f) {
    int b = next();
    if (!isSpace(b)) {
      if (b < 0) throw EImageFile(name, std::string("PPM header ends before the ") + what[f]);
      throw EImageFile(name, std::string("PPM header: no space before the ") + what[f]);
    }
    while (isSpace(b)) b = next();
    if (!isDigit(b)) {
      if (b < 0) throw EImageFile(name, std::string("PPM header ends before the ") + what[f]);
      throw EImageFile(name, std::string("PPM header: the ") + what[f] + " is not a number");
    }
    long long& value = *field[f];
    value = 0;
    while (isDigit(b)) {
      value = value * 10 + (b - '0');
      if (value > INT_MAX) throw EImageFile(name, std::string("PPM ") + what[f] + " is too large");
      b = c.get();
    }
    if (b >= 0) --c.at;  // the byte after the digits is read again as the separator
  }
  const int b = next();
  if (!isSpace(b)) {
    if (b < 0) throw EImageFile(name, "PPM header ends after the maximum value");
    throw EImageFile(name, "PPM header: no space after the maximum value");
  }
  if (h.width == 0 || h.height == 0)
    throw EImageFile(name,
                     "zero size " + std::to_string(h.width) + " x " + std::to_string(h.height));
  if (h.maxValue == 0 || h.maxValue > 65535)
    throw EImageFile(name,
                     "PPM maximum value " + std::to_string(h.maxValue) + " is outside 1..65535");
  h.start = c.at;
}

}  // namespace

void checkSampleCount(std::uint64_t width, std::uint64_t height, const std::string& name) {
  if (width == 0 || height == 0 || width > kMaxSamples || height > kMaxSamples ||
      width * height > kMaxSamples / 3)
    throw EImageFile(name, "size " + std::to_string(width) + " x " + std::to_string(height) +
                               " is too large (more than 2^31 samples)");
}

bool beyondFrameLimit(std::uint64_t width, std::uint64_t height) {
  return width * height > static_cast<std::uint64_t>(kMaxFlowPixels);
}

void checkFrameSize(std::uint64_t width, std::uint64_t height, const std::string& name) {
  checkSampleCount(width, height, name);
  if (beyondFrameLimit(width, height))
    throw EImageFile(name, "frame of " + std::to_string(width) + " x " + std::to_string(height) +
                               " pixels is above the limit of " + std::to_string(kMaxFlowPixels) +
                               " pixels");
}

void decodePPM(const unsigned char* bytes,
               std::size_t size,
               const std::string& name,
               CTensor<float>& image) {
  // Bytes of samples the header calls for (the sizes are below 2^31 each).
  auto dataBytes = [](const PpmHeader& p) {
    return static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height) *
           static_cast<std::uint64_t>(p.planes) * (p.maxValue > 255 ? 2u : 1u);
  };
  PpmHeader h;
  const bool classic = classicHeader(Cursor{bytes, size}, h);
  if (!classic || dataBytes(h) > size - h.start) {
    // Not a file the classic reader accepts: the netpbm grammar decides, and
    // when it refuses too, a classic header with short data is reported as such.
    PpmHeader n;
    try {
      netpbmHeader(Cursor{bytes, size}, name, n);
      h = n;
    } catch (const EImageFile&) {
      if (!classic) throw;
    }
  }
  checkFrameSize(static_cast<std::uint64_t>(h.width), static_cast<std::uint64_t>(h.height), name);
  const int xSize = static_cast<int>(h.width), ySize = static_cast<int>(h.height);
  const std::size_t pixels = static_cast<std::size_t>(xSize) * static_cast<std::size_t>(ySize);
  const std::size_t sampleBytes = h.maxValue > 255 ? 2 : 1;
  const std::size_t needed = pixels * static_cast<std::size_t>(h.planes) * sampleBytes;
  const std::size_t left = size - h.start;
  if (left < needed)
    throw EImageFile(name, "truncated PPM data (" + std::to_string(left) + " of " +
                               std::to_string(needed) + " bytes for " + std::to_string(xSize) +
                               " x " + std::to_string(ySize) + ")");

  CTensor<float> result(xSize, ySize, 3);
  float* plane[3] = {result.data(), result.data() + pixels, result.data() + 2 * pixels};
  const unsigned char* in = bytes + h.start;
  const unsigned m = static_cast<unsigned>(h.maxValue);
  for (std::size_t k = 0; k < pixels; ++k)
    for (int c = 0; c < h.planes; ++c) {
      float value;
      if (sampleBytes == 1) {
        value = static_cast<float>(*in++);
      } else {
        const unsigned v = (static_cast<unsigned>(in[0]) << 8) | in[1];
        in += 2;
        if (v > m)
          throw EImageFile(name, "PPM sample " + std::to_string(v) +
                                     " is above the maximum value " + std::to_string(m));
        value = static_cast<float>((v * 255u + m / 2) / m);
      }
      if (h.planes == 3) {
        plane[c][k] = value;
      } else {
        plane[0][k] = plane[1][k] = plane[2][k] = value;
      }
    }
  image = result;
}

Format formatOf(const unsigned char* bytes, std::size_t size) {
  if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) return Format::png;
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return Format::jpeg;
  return Format::ppm;
}

void decodeImage(const unsigned char* bytes,
                 std::size_t size,
                 const std::string& name,
                 CTensor<float>& image) {
  if (size == 0) throw EImageFile(name, "empty file");
  // A signature cut short is still recognised, so the message says what it is.
  if (size < 8 && std::memcmp(bytes, kPngSignature, size) == 0)
    throw EImageFile(name, "truncated PNG data");
  switch (formatOf(bytes, size)) {
    case Format::png:
      decodePNG(bytes, size, name, image);
      return;
    case Format::jpeg:
      decodeJPEG(bytes, size, name, image);
      return;
    case Format::ppm:
      decodePPM(bytes, size, name, image);
      return;
  }
}

std::vector<unsigned char> readFileBytes(int fd, std::size_t size, const std::string& path) {
  std::vector<unsigned char> bytes(size);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t got = pread(fd, bytes.data() + at, size - at, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EImageFile(path, std::strerror(errno));
    }
    if (got == 0) break;  // cut short since fstat: the decoder says "truncated"
    at += static_cast<std::size_t>(got);
  }
  bytes.resize(at);
  return bytes;
}

void readImage(const std::string& path, CTensor<float>& image) {
  const CDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw EImageFile(path, std::strerror(errno));
  struct stat info;
  if (fstat(fd.get(), &info) != 0) throw EImageFile(path, std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw EImageFile(path, "is a folder, not an image");

  if (S_ISREG(info.st_mode)) {
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    if (size == 0) throw EImageFile(path, "empty file");
    if (size > kMaxFileBytes)
      throw EImageFile(path, "file of " + std::to_string(size) +
                                 " bytes is larger than any frame (" +
                                 std::to_string(kMaxFileBytes >> 20) + " MiB at most)");
    const std::vector<unsigned char> bytes =
        readFileBytes(fd.get(), static_cast<std::size_t>(size), path);
    decodeImage(bytes.data(), bytes.size(), path, image);
    return;
  }

  std::vector<unsigned char> bytes;
  for (;;) {
    if (bytes.size() >= kMaxStreamBytes)
      throw EImageFile(path, "stream longer than " + std::to_string(kMaxStreamBytes >> 20) +
                                 " MiB, refused as an image");
    const std::size_t at = bytes.size();
    bytes.resize(at + kStreamBlock);
    const ssize_t got = read(fd.get(), bytes.data() + at, kStreamBlock);
    if (got < 0) {
      if (errno == EINTR) {
        bytes.resize(at);
        continue;
      }
      throw EImageFile(path, std::strerror(errno));
    }
    bytes.resize(at + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  decodeImage(bytes.data(), bytes.size(), path, image);
}

}  // namespace NImage
