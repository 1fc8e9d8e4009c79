// The orientation tag of an EXIF block: the block is a small TIFF file
//   bytes 0..1  "II" (little-endian) or "MM" (big-endian)
//   bytes 2..3  42
//   bytes 4..7  offset of the first directory (IFD0) from byte 0
// and a directory is a 16-bit entry count followed by 12-byte entries
//   tag (16 bits), type (16), count (32), value or offset of the value (32)
// where a value of at most four bytes is stored in place, left-aligned. The
// orientation is tag 0x0112 in IFD0, one SHORT (type 3) of 1..8.
//
// The block comes from the file as it is: every offset and count is checked
// against the block's size before it is followed, so a hostile block can only
// yield "as stored" (1).
#include <cstddef>
#include <cstdint>

#include "decoders.h"

namespace NImage {
namespace {

constexpr unsigned kOrientationTag = 0x0112;
constexpr unsigned kShortType = 3;
constexpr std::size_t kEntryBytes = 12;

struct TiffBytes {
  const unsigned char* bytes;
  std::size_t size;
  bool bigEndian;

  // Reads 2 or 4 bytes at `at` into `value`; false when they are not all inside.
  bool read(std::size_t at, std::size_t length, std::uint32_t& value) const {
    if (at > size || length > size - at) return false;
    value = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t byte = bigEndian ? at + i : at + length - 1 - i;
      value = (value << 8) | bytes[byte];
    }
    return true;
  }
};

}  // namespace

int exifOrientation(const unsigned char* tiff, std::size_t size) {
  if (tiff == nullptr || size < 8) return 1;
  TiffBytes t{tiff, size, false};
  if (tiff[0] == 'M' && tiff[1] == 'M')
    t.bigEndian = true;
  else if (tiff[0] != 'I' || tiff[1] != 'I')
    return 1;
  std::uint32_t magic, directory, entries;
  if (!t.read(2, 2, magic) || magic != 42 || !t.read(4, 4, directory) ||
      !t.read(directory, 2, entries))
    return 1;
  for (std::uint32_t e = 0; e < entries; ++e) {
    const std::size_t entry = std::size_t(directory) + 2 + std::size_t(e) * kEntryBytes;
    std::uint32_t tag, type, count, value;
    if (!t.read(entry, 2, tag) || !t.read(entry + 2, 2, type) || !t.read(entry + 4, 4, count) ||
        !t.read(entry + 8, 2, value))
      return 1;
    if (tag != kOrientationTag) continue;
    if (type != kShortType || count != 1 || value < 1 || value > 8) return 1;
    return static_cast<int>(value);
  }
  return 1;
}

}  // namespace NImage
