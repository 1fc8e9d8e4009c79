// Reading track files (vort/Tracks.h) without trusting them: the file is
// opened without blocking and must be a regular file; text is parsed token by
// token from a fixed buffer straight into the arrays (about 12 bytes a point,
// whatever the file says it holds); an npz is read through its central
// directory, member by member, only the members of the format, each through
// a stream that never yields more than the zip's size for it and checks its
// CRC-32 at the end. Arrays are converted element by element from their .npy
// dtype and checked as they arrive, so a forged file fails at its first bad
// value instead of after it was all expanded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Image.h"
#include "Tracks.h"

namespace NTracks {
namespace {

// 64 KiB, used for the text buffer, for compressed input and for the conversion of arrays.
constexpr std::size_t kChunk = std::size_t(1) << 16;
constexpr std::size_t kMaxWord = 64;  // bytes of one text token
// Later .npy versions have a 32-bit header length; this cap keeps such a field from asking for
// gigabytes before the text is looked at.
constexpr std::uint32_t kMaxNpyHeader = 1u << 16;
// Held as long long so that -kInt32Max - 1 and the range checks are computed in 64 bits.
constexpr long long kInt32Max = std::numeric_limits<std::int32_t>::max();

// A fault of the content: "not a track file: " + reason.
struct EBad {
  std::string reason;
};
// EBad does not derive from std::exception and carries no path. readTrackFile catches it and adds
// the path, while read errors, thrown as EImageFile, pass through it unchanged.
[[noreturn]] void bad(const std::string& reason) { throw EBad{reason}; }

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a track file";
  if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

// Owns the descriptor, hence no copies, which would close it twice. Reads name their offset and
// share no file position, so the streams of several npz members can take turns on one input.
class CInput {
 public:
  explicit CInput(const std::string& path) : mPath(path) {
    // O_NONBLOCK lets the opening of a FIFO without a writer return at once, so that its type can
    // be reported. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    mFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (mFd < 0) throw NImage::EImageFile(path, std::strerror(errno));
    struct stat status;
    // Asking the open descriptor, not the path, means the type checked is that of the file which
    // will be read, even if the path is replaced in between.
    if (fstat(mFd, &status) != 0) {
      // close may change errno, so it is saved first. The destructor does not run when a
      // constructor throws, so each failure from here on closes the descriptor itself.
      const int error = errno;
      close(mFd);
      throw NImage::EImageFile(path, std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
      close(mFd);
      throw NImage::EImageFile(path, kindOf(status.st_mode));
    }
    mSize = static_cast<std::uint64_t>(status.st_size);
  }
  ~CInput() { close(mFd); }
  CInput(const CInput&) = delete;
  CInput& operator=(const CInput&) = delete;

  std::uint64_t size() const { return mSize; }

  // Up to n bytes at `offset`; fewer only at the end of the file.
  std::size_t readAt(std::uint64_t offset, void* out, std::size_t n) {
    // pread may return less than asked or be interrupted by a signal, so the loop goes on until n
    // bytes are in or a read of 0 marks the end of the file.
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r =
          pread(mFd, static_cast<char*>(out) + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0)
        throw NImage::EImageFile(mPath, std::string("cannot read: ") + std::strerror(errno));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  }
  // Exactly n bytes at `offset`.
  void readExactly(std::uint64_t offset, void* out, std::size_t n, const char* what) {
    // Comparing n with the remainder, not offset + n with the size, cannot overflow even for an
    // offset near 2^64 taken from the file. The last test catches a file that became shorter after
    // it was opened.
    if (offset > mSize || n > mSize - offset || readAt(offset, out, n) != n)
      bad(std::string(what) + " lies beyond the end of the file");
  }

 private:
  std::string mPath;
  int mFd = -1;
  std::uint64_t mSize = 0;
};

// ---- text ----

bool isSpace(char c) {
  // Unlike std::isspace, this does not depend on the locale and accepts negative char values.
  return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Whitespace-separated words of the file, from a buffer of fixed size.
class CWords {
 public:
  // The extra kMaxWord bytes leave room for at least kChunk new bytes after the start of a split
  // word has been moved to the front. A word returned by next() points into this buffer and holds
  // only until the next call, so it must be parsed before another is fetched.
  explicit CWords(CInput& in) : mIn(in), mBuffer(kChunk + kMaxWord) {}

  // The next word; empty at the end of the file.
  std::string_view next() {
    for (;;) {
      while (mPos < mEnd && isSpace(mBuffer[mPos])) ++mPos;
      if (mPos < mEnd) break;
      // Nothing is left to keep, so filling can restart at the front of the buffer.
      mPos = mEnd = 0;
      if (!fill()) return {};
    }
    std::size_t at = mPos;
    for (;;) {
      while (at < mEnd && !isSpace(mBuffer[at])) ++at;
      // Checked before each move, so at most 64 bytes are ever carried over. A word of 65 bytes
      // fails, also at the very end of the file.
      if (at - mPos > kMaxWord) bad("a word of more than " + std::to_string(kMaxWord) + " bytes");
      // A word that stops where the buffer stops is complete only once the file has ended;
      // otherwise more of it may follow.
      if (at < mEnd || mDone) break;
      // The word reaches the end of the buffer: keep it and read on.
      std::memmove(mBuffer.data(), mBuffer.data() + mPos, mEnd - mPos);
      mEnd -= mPos;
      at -= mPos;
      mPos = 0;
      // No more input: what has been gathered is the file's last word.
      if (!fill()) break;
    }
    const std::string_view word(mBuffer.data() + mPos, at - mPos);
    mPos = at;
    return word;
  }

 private:
  // Appends after mEnd, so bytes kept by the caller survive. A read of 0 sets mDone, after which
  // the file is not asked again.
  bool fill() {
    if (mDone) return false;
    const std::size_t n = mIn.readAt(mOffset, mBuffer.data() + mEnd, mBuffer.size() - mEnd);
    mOffset += n;
    mEnd += n;
    if (n == 0) mDone = true;
    return n > 0;
  }

  CInput& mIn;
  std::vector<char> mBuffer;
  std::size_t mPos = 0, mEnd = 0;
  std::uint64_t mOffset = 0;
  bool mDone = false;
};

// Keeps control and non-ASCII bytes of the file out of error messages, one '?' for each byte.
std::string shown(std::string_view word) {
  std::string out;
  for (const char c : word) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return "'" + out + "'";
}

// A whole number (an optional sign, digits) from `least` to `most`.
long long wholeWord(std::string_view word, long long least, long long most, const char* what) {
  if (word.empty()) bad(std::string("the file ends before ") + what);
  const char* begin = word.data();
  const char* end = begin + word.size();
  // from_chars takes a minus but no plus, so a plus is skipped here. "+-5" and a lone "+" keep
  // theirs and are refused below.
  if (*begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  long long value = 0;
  const auto parsed = std::from_chars(begin, end, value);
  // Stopping short of the end catches "12x" and "3.5". On overflow from_chars still passes over
  // all the digits, so a number that is merely too large gets the range message instead.
  if (parsed.ptr != end ||
      (parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range))
    bad(std::string(what) + " " + shown(word) + " is not a whole number");
  if (parsed.ec == std::errc::result_out_of_range || value < least || value > most)
    bad(std::string(what) + " " + shown(word) + " is out of range (" + std::to_string(least) +
        " to " + std::to_string(most) + ")");
  return value;
}

// Whether a finite value rounds to a finite float32: below the midpoint
// between the largest float and 2^128.
bool fitsFloat(double value) { return !(std::fabs(value) >= 0x1.ffffffp+127); }

// A coordinate: a number that fits float32 (inf and nan as written).
float coordinateWord(std::string_view word) {
  if (word.empty()) bad("the file ends inside a track");
  const char* begin = word.data();
  const char* end = begin + word.size();
  if (*begin == '+' && end - begin > 1 && begin[1] != '-') ++begin;
  double value = 0.0;
  // Independent of the locale: the decimal point is '.'. Fixed and exponent notation, inf and nan
  // are accepted, hexadecimal is not.
  const auto parsed = std::from_chars(begin, end, value, std::chars_format::general);
  if (parsed.ptr != end ||
      (parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range))
    bad("coordinate " + shown(word) + " is not a number");
  if (parsed.ec == std::errc::result_out_of_range) {
    // Beyond double: a word of at most kMaxWord bytes shifts its exponent by
    // less than 64 decades, so a negative exponent underflows (to a zero of
    // its sign, as any reader rounds it) and any other overflows.
    const char* mark = std::find_if(begin, end, [](char c) { return c == 'e' || c == 'E'; });
    // "1e400" ends here with an error, while "1e-400" goes on to become 0 and "-1e-400" becomes
    // -0.
    if (mark == end || mark + 1 == end || mark[1] != '-')
      bad("coordinate " + shown(word) + " does not fit float32");
    value = *begin == '-' ? -0.0 : 0.0;
  }
  // Infinities and NaN skip the range test, which would otherwise refuse an inf that was written
  // as such. 3.5e38 is finite but above the largest float, about 3.4028e38, and is refused.
  if (std::isfinite(value) && !fitsFloat(value))
    bad("coordinate " + shown(word) + " does not fit float32");
  return static_cast<float>(value);
}

// Reads what CTrackWriter writes as text: the number of frames, the number of tracks, then for
// each track its label and length followed by x, y and frame for each point. Line breaks count
// only as white space.
TrackFileContents readText(CInput& in) {
  TrackFileContents out;
  CWords words(in);
  out.frameCount = wholeWord(words.next(), 0, kMaxFrameCount, "the number of frames");
  // Needs no tighter limit, because nothing is reserved for it: the arrays grow only with words
  // really read, and a count that is too high ends in the error below.
  const long long count =
      wholeWord(words.next(), 0, std::numeric_limits<long long>::max(), "the number of tracks");
  // As in the npz form, trackStart holds one offset more than there are tracks: lengths 3 and 2
  // give 0, 3, 5.
  out.trackStart.push_back(0);
  for (long long t = 0; t < count; ++t) {
    const std::string_view first = words.next();
    if (first.empty())
      bad("the file ends after " + std::to_string(t) + " of " + std::to_string(count) + " tracks");
    out.label.push_back(
        static_cast<std::int32_t>(wholeWord(first, -kInt32Max - 1, kInt32Max, "label")));
    const long long length = wholeWord(words.next(), 0, kInt32Max, "track length");
    long long previous = -1;
    for (long long k = 0; k < length; ++k) {
      const float x = coordinateWord(words.next());
      const float y = coordinateWord(words.next());
      const long long frame = wholeWord(words.next(), 0, kInt32Max, "frame");
      // The first point may have any frame below the frame count; after it a track that starts at
      // 7 must go on with 8, 9 and so on.
      if (k > 0 && frame != previous + 1)
        bad("track " + std::to_string(t) + ": frame " + std::to_string(frame) + " follows " +
            std::to_string(previous) + " (the frames of a track are consecutive)");
      if (frame >= out.frameCount)
        bad("frame " + std::to_string(frame) + " of a file of " + std::to_string(out.frameCount) +
            " frames");
      previous = frame;
      out.xy.push_back(x);
      out.xy.push_back(y);
      out.frame.push_back(static_cast<std::int32_t>(frame));
    }
    out.trackStart.push_back(static_cast<std::int64_t>(out.frame.size()));
  }
  // White space may follow the last track, but no further word.
  if (!words.next().empty()) bad("the file goes on after the last track");
  return out;
}

// ---- npz ----

std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more would
// be shifted into the sign bit.
std::uint32_t get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const unsigned char* p) {
  return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

// The members the format names, in the order they are read.
const char* const kKeys[] = {"frame_count", "frame_size", "spacing", "sigma",
                             "alpha",       "gamma",      "normalize", "refine",
                             "reach",       "preset",     "track_start", "label",
                             "frame",       "xy"};
// The order of kKeys matters: CNpzReader::scalars stops at track_start, so a new option has to go
// before it.
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];

// All but `data` comes from the central directory; `data` needs the lengths in the member's local
// header.
struct Member {
  bool found = false;
  std::uint16_t flags = 0, method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packed = 0, size = 0, header = 0;  // compressed, uncompressed, local header offset
  std::uint64_t data = 0;                          // where its bytes start
};

// The zip's end records: where the central directory lies and its entries.
void centralDirectory(CInput& in,
                      std::uint64_t& offset,
                      std::uint64_t& bytes,
                      std::uint64_t& entries,
                      std::uint64_t& end) {
  const std::uint64_t size = in.size();
  if (size < 22) bad("too short for a zip file");
  // The end record takes 22 bytes plus a comment of at most 65535, so it must start within this
  // tail.
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  std::vector<unsigned char> buffer(tail);
  in.readExactly(size - tail, buffer.data(), tail, "the zip's end");
  // One past the last possible position, since the loop test lowers it before use: with a tail of
  // 100 bytes the first position tried is 78 and the last is 0.
  std::size_t at = tail - 22 + 1;
  bool found = false;
  while (at-- > 0) {
    // Searching backwards finds the last record first. The comment length must also fit into the
    // tail, which rules out many chance matches of the four signature bytes.
    if (get32(&buffer[at]) == 0x06054b50 && at + 22 + get16(&buffer[at + 20]) <= tail) {
      found = true;
      break;
    }
  }
  if (!found) bad("no end of central directory (not a zip, or cut short)");
  const unsigned char* e = &buffer[at];
  // Position in the file of the end record, used from here on as the limit for everything before
  // it.
  end = size - tail + at;
  entries = get16(e + 10);
  bytes = get32(e + 12);
  offset = get32(e + 16);
  // One saturated field is enough to call for the zip64 records. Their locator has a fixed 20
  // bytes and sits directly before the end record.
  if (entries == 0xFFFF || bytes == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) {
    if (end < 20) bad("no zip64 locator");
    unsigned char locator[20];
    in.readExactly(end - 20, locator, 20, "the zip64 locator");
    if (get32(locator) != 0x07064b50) bad("no zip64 locator");
    const std::uint64_t at64 = get64(locator + 8);
    unsigned char record[56];
    in.readExactly(at64, record, 56, "the zip64 end record");
    if (get32(record) != 0x06064b50) bad("no zip64 end record");
    entries = get64(record + 32);
    bytes = get64(record + 40);
    offset = get64(record + 48);
    // The directory and the members must lie before the zip64 record, so the limit moves down to
    // it.
    end = at64;
  }
  // The first test keeps end - offset from wrapping below zero, and no sum is formed that could
  // overflow.
  if (offset > end || bytes > end - offset) bad("the central directory lies outside the file");
}

// The members of kKeys from the central directory.
void findMembers(CInput& in, Member (&members)[kKeyCount]) {
  std::uint64_t offset = 0, bytes = 0, entries = 0, end = 0;
  centralDirectory(in, offset, bytes, entries, end);
  // An entry takes at least 46 bytes, so 100 bytes hold at most 2. The directory was already found
  // to lie inside the file, which bounds the allocation below by the file's size.
  if (entries > bytes / 46) bad("the central directory is too small for its entries");
  std::vector<unsigned char> directory(static_cast<std::size_t>(bytes));
  in.readExactly(offset, directory.data(), directory.size(), "the central directory");
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    // `at` only moves by lengths that were checked against the rest, so this subtraction cannot
    // wrap.
    if (directory.size() - at < 46 || get32(&directory[at]) != 0x02014b50)
      bad("a damaged central directory");
    const unsigned char* e = &directory[at];
    const std::size_t nameBytes = get16(e + 28), extraBytes = get16(e + 30),
                      commentBytes = get16(e + 32);
    if (directory.size() - at - 46 < nameBytes + extraBytes + commentBytes)
      bad("a damaged central directory");
    const std::string name(reinterpret_cast<const char*>(e + 46), nameBytes);
    const unsigned char* extra = e + 46 + nameBytes;
    at += 46 + nameBytes + extraBytes + commentBytes;
    int key = -1;
    for (int k = 0; k < kKeyCount; ++k)
      if (name == std::string(kKeys[k]) + ".npy") key = k;
    if (key < 0) continue;  // not ours: never read
    Member& m = members[key];
    // Taking either of two members with the same name would be arbitrary, so the file is refused.
    if (m.found) bad("two members named " + name);
    m.found = true;
    m.flags = get16(e + 8);
    m.method = get16(e + 10);
    m.crc = get32(e + 16);
    m.packed = get32(e + 20);
    m.size = get32(e + 24);
    m.header = get32(e + 42);
    // zip64: the fields that overflowed, in this order.
    std::uint64_t* wide[] = {&m.size, &m.packed, &m.header};
    // All three flags are taken before any field is replaced, because they also decide which
    // values the zip64 field contains.
    const bool overflowed[] = {m.size == 0xFFFFFFFFu, m.packed == 0xFFFFFFFFu,
                               m.header == 0xFFFFFFFFu};
    if (overflowed[0] || overflowed[1] || overflowed[2]) {
      std::size_t x = 0;
      bool done = false;
      // The extra field is a run of records, each with a 2-byte id, a 2-byte length and its
      // contents. Records with another id are stepped over.
      while (!done && extraBytes - x >= 4) {
        const std::uint16_t id = get16(extra + x), length = get16(extra + x + 2);
        if (extraBytes - x - 4 < length) break;
        if (id == 0x0001) {
          std::size_t y = 0;
          for (int f = 0; f < 3; ++f) {
            // Only saturated fields are present, packed together: if just the header offset
            // overflowed, it is the first 8 bytes of the record.
            if (!overflowed[f]) continue;
            if (length - y < 8) bad(name + ": a damaged zip64 field");
            *wide[f] = get64(extra + x + 4 + y);
            y += 8;
          }
          done = true;
        }
        x += 4 + length;
      }
      if (!done) bad(name + ": no zip64 field for its sizes");
    }
    if (m.flags & 1) bad(name + " is encrypted");
    if (m.method != 0 && m.method != 8)
      bad(name + ": compression method " + std::to_string(m.method) + " (only stored or deflated)");
    // CMemberStream reads a stored member by its uncompressed size, while the bounds check below
    // uses the packed one, so the two must agree.
    if (m.method == 0 && m.packed != m.size) bad(name + ": stored with two different sizes");
    unsigned char local[30];
    in.readExactly(m.header, local, 30, (name + "'s local header").c_str());
    if (get32(local) != 0x04034b50) bad(name + ": no local header where the directory says");
    // The local header has its own name and extra lengths, which may differ from the directory's:
    // CTrackWriter writes 20 extra bytes here and 28 there. For its "xy.npy" the data starts at
    // header + 30 + 6 + 20. The header was just read inside the file, so the sum cannot overflow.
    m.data = m.header + 30 + get16(local + 26) + get16(local + 28);
    if (m.data > end || m.packed > end - m.data) bad(name + " lies beyond its zip's data");
  }
}

// The bytes of a member, stored or inflated, never more than its size; its
// CRC-32 checked once all are read.
class CMemberStream {
 public:
  // Starts at the member's first byte and only moves forward: read() as often as needed, then
  // finish() once. A stored member needs no zlib state.
  CMemberStream(CInput& in, const Member& m, const std::string& name)
      : mIn(in), mMember(m), mName(name) {
    if (m.method == 8) {
      // Null allocator fields make zlib use its own, and inflateInit2 reads them, so the clearing
      // comes first.
      std::memset(&mZ, 0, sizeof mZ);
      // Negative window bits select raw deflate data, without zlib's header and trailer, which is
      // the form zip members have.
      if (inflateInit2(&mZ, -MAX_WBITS) != Z_OK) bad(name + ": cannot inflate");
      mInflating = true;
      mPacked.resize(kChunk);
    }
  }
  ~CMemberStream() {
    if (mInflating) inflateEnd(&mZ);
  }
  // A copy would release the same inflate state twice; CNpzReader therefore holds the streams by
  // pointer.
  CMemberStream(const CMemberStream&) = delete;
  CMemberStream& operator=(const CMemberStream&) = delete;

  // read() refuses more than this, so mOut never passes the size and the subtraction cannot wrap.
  std::uint64_t left() const { return mMember.size - mOut; }

  // Fills all n bytes or throws. Callers ask for at most 64 KiB at a time, so narrowing n for zlib
  // loses nothing.
  void read(unsigned char* out, std::size_t n) {
    if (n > left()) bad(mName + " is shorter than its .npy header says");
    if (!mInflating) {
      // In a stored member the position in the file follows directly from the bytes already
      // delivered.
      mIn.readExactly(mMember.data + mOut, out, n, mName.c_str());
    } else {
      mZ.next_out = out;
      mZ.avail_out = static_cast<uInt>(n);
      while (mZ.avail_out > 0) {
        if (mZ.avail_in == 0) refill();
        const int status = inflate(&mZ, Z_NO_FLUSH);
        // The stream may end exactly with the last byte asked for; ending with room left means the
        // data is shorter than the directory says.
        if (status == Z_STREAM_END && mZ.avail_out > 0) bad(mName + " ends early");
        if (status != Z_OK && status != Z_STREAM_END) bad(mName + ": damaged compressed data");
      }
    }
    // Taken over the uncompressed bytes in the order delivered, whether stored or inflated, as the
    // zip's CRC is defined.
    mCrc = crc32(mCrc, out, static_cast<uInt>(n));
    mOut += n;
  }

  // Everything read: the sizes and the CRC agree.
  void finish() {
    // Reading fewer bytes than the member holds is an error too, since the CRC covers all of them.
    if (left() != 0) bad(mName + " holds more than its .npy header says");
    if (mInflating) {
      // After the last data byte the deflate end marker may still be unread. Asking for one more
      // byte makes inflate go on: a proper stream ends without filling it, and one that fills it
      // is longer than declared.
      unsigned char extra;
      mZ.next_out = &extra;
      mZ.avail_out = 1;
      for (;;) {
        const int status = inflate(&mZ, Z_NO_FLUSH);
        if (status == Z_STREAM_END && mZ.avail_out == 1) break;
        if (mZ.avail_out == 0) bad(mName + " holds more than its .npy header says");
        // Z_BUF_ERROR only says that no progress was possible with the input at hand; more is then
        // fetched.
        if (status != Z_OK && status != Z_BUF_ERROR) bad(mName + ": damaged compressed data");
        if (mZ.avail_in == 0) refill();
      }
    }
    if (mCrc != mMember.crc) bad(mName + ": CRC mismatch (a damaged file)");
  }

 private:
  void refill() {
    // Packed bytes are counted in mIn_ and delivered ones in mOut, as the two advance at different
    // rates. The limit keeps the bytes of a following member from being fed to inflate.
    const std::uint64_t rest = mMember.packed - mIn_;
    if (rest == 0) bad(mName + " ends early");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest, mPacked.size()));
    mIn.readExactly(mMember.data + mIn_, mPacked.data(), n, mName.c_str());
    mIn_ += n;
    mZ.next_in = mPacked.data();
    mZ.avail_in = static_cast<uInt>(n);
  }

  CInput& mIn;
  // A copy, so the stream does not depend on the lifetime of the entry it was made from.
  Member mMember;
  std::string mName;
  bool mInflating = false;
  z_stream mZ;
  std::vector<unsigned char> mPacked;
  std::uint64_t mIn_ = 0, mOut = 0;
  unsigned long mCrc = 0;
};

// An .npy array's header.
struct Npy {
  char order = '<', kind = 'i';
  std::size_t itemsize = 0;
  bool fortran = false;
  std::vector<std::uint64_t> shape;
  // The product of the shape. It starts at 1 because an empty shape, (), is a single value.
  std::uint64_t count = 1;
};

// The dictionary of an .npy header: {'descr': ..., 'fortran_order': ...,
// 'shape': (...), }, as numpy writes it.
class CHeaderParser {
 public:
  CHeaderParser(const std::string& text, const std::string& name) : mText(text), mName(name) {}

  // The three keys may come in either quote style and in varied order, but each must appear
  // exactly once. The comma after the last item is optional.
  Npy parse() {
    Npy npy;
    bool descr = false, fortran = false, shape = false;
    expect('{');
    while (!peek('}')) {
      const std::string key = quoted();
      expect(':');
      if (key == "descr" && !descr) {
        descrOf(quoted(), npy);
        descr = true;
      } else if (key == "fortran_order" && !fortran) {
        npy.fortran = word() == "True";
        fortran = true;
      } else if (key == "shape" && !shape) {
        expect('(');
        // "(5,)" gives one dimension, as the comma may be followed directly by the bracket; "(5,
        // 2)" gives two, and "()" none. At most four are accepted.
        while (!peek(')')) {
          const std::string digits = word();
          std::uint64_t d = 0;
          const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
          if (digits.empty() || r.ptr != digits.data() + digits.size() || r.ec != std::errc() ||
              npy.shape.size() >= 4)
            fail("a bad shape");
          npy.shape.push_back(d);
          // At most 2^56 elements: count times itemsize (up to 64) cannot overflow.
          if (d != 0 && npy.count > (std::uint64_t(1) << 56) / d) fail("an impossible shape");
          // A dimension of 0 makes the count 0 for good; the test above skips it to avoid dividing
          // by zero.
          npy.count *= d;
          if (!peek(')')) expect(',');
        }
        expect(')');
        shape = true;
      } else {
        fail("an unknown or repeated key '" + key + "'");
      }
      if (!peek('}')) expect(',');
    }
    expect('}');
    // Passes over the spaces and the newline that pad the header, after which the text must be
    // used up.
    skipSpace();
    if (mAt != mText.size()) fail("text after the dictionary");
    if (!descr || !fortran || !shape) fail("a missing key");
    return npy;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    bad(mName + ": a damaged .npy header (" + what + ")");
  }
  void skipSpace() {
    while (mAt < mText.size() && isSpace(mText[mAt])) ++mAt;
  }
  // Skips white space but does not take the character; expect() does. At the end of the text the
  // answer is false.
  bool peek(char c) {
    skipSpace();
    return mAt < mText.size() && mText[mAt] == c;
  }
  void expect(char c) {
    if (!peek(c)) fail(std::string("'") + c + "' expected");
    ++mAt;
  }
  // The string runs to the next quote of the same kind; a backslash has no special meaning.
  std::string quoted() {
    skipSpace();
    if (mAt >= mText.size() || (mText[mAt] != '\'' && mText[mAt] != '"')) fail("a name expected");
    const char quote = mText[mAt++];
    const std::size_t end = mText.find(quote, mAt);
    if (end == std::string::npos) fail("an unclosed string");
    std::string s = mText.substr(mAt, end - mAt);
    mAt = end + 1;
    return s;
  }
  // May return an empty string, for instance at a minus sign, so a dimension of -1 ends as a bad
  // shape.
  std::string word() {
    skipSpace();
    const std::size_t begin = mAt;
    while (mAt < mText.size() && (std::isalnum(static_cast<unsigned char>(mText[mAt])) != 0)) ++mAt;
    return mText.substr(begin, mAt - begin);
  }
  // Splits a dtype into byte order, kind and size: "<i8" is a little-endian integer of 8 bytes.
  // For 'U' the number counts characters of 4 bytes, so "<U8" has an itemsize of 32.
  void descrOf(const std::string& d, Npy& npy) {
    std::size_t size = 0;
    const auto r = d.size() >= 3 ? std::from_chars(d.data() + 2, d.data() + d.size(), size)
                                 : std::from_chars_result{d.data(), std::errc::invalid_argument};
    if (d.size() < 3 || r.ptr != d.data() + d.size() || r.ec != std::errc() ||
        std::strchr("<>|=", d[0]) == nullptr || std::strchr("iubfU", d[1]) == nullptr)
      fail("dtype '" + d + "' is none of the format's");
    npy.order = d[0] == '=' ? '<' : d[0];
    npy.kind = d[1];
    npy.itemsize = d[1] == 'U' ? 4 * size : size;
    // Sixteen characters of 4 bytes give the 64-byte itemsize on which the overflow limit in
    // parse() relies.
    const bool fits = d[1] == 'U'   ? size >= 1 && size <= 16
                      : d[1] == 'b' ? size == 1
                      : d[1] == 'f' ? size == 4 || size == 8
                                    : size == 1 || size == 2 || size == 4 || size == 8;
    // '|' means that there is no byte order, which fits only items of one byte; strings are let
    // through.
    if (!fits || (npy.order == '|' && npy.itemsize != 1 && d[1] != 'U'))
      fail("dtype '" + d + "' is none of the format's");
  }

  // A reference: the text must outlive the parser, as the local string in CNpzReader::header does.
  const std::string& mText;
  std::string mName;
  std::size_t mAt = 0;
};

// One element of an array as read: a whole number or a real one.
struct Element {
  // Tells which value counts: `integer` if true, `real` if false. When `huge` is set, `integer`
  // has wrapped and must not be used.
  bool whole = true;
  bool huge = false;  // an unsigned value beyond long long
  long long integer = 0;
  double real = 0.0;
};

Element decode(const unsigned char* p, const Npy& npy) {
  std::uint64_t bits = 0;
  const std::size_t n = npy.itemsize;
  for (std::size_t i = 0; i < n; ++i) {
    // Collects the bytes from the least significant up, whatever the host's order: for ">i2" the
    // bytes 01 02 are taken as 02, then 01, giving 0x0102 = 258.
    const std::size_t from = npy.order == '>' ? n - 1 - i : i;
    bits |= static_cast<std::uint64_t>(p[from]) << (8 * i);
  }
  Element e;
  if (npy.kind == 'f') {
    e.whole = false;
    if (n == 4) {
      std::uint32_t b32 = static_cast<std::uint32_t>(bits);
      float f;
      std::memcpy(&f, &b32, 4);
      e.real = f;
    } else {
      std::memcpy(&e.real, &bits, 8);
    }
  } else if (npy.kind == 'i') {
    // Moves the value's sign bit to the top and back down, which extends the sign: with 2 bytes
    // the shift is 48, and 0xFFFE becomes -2.
    const unsigned shift = static_cast<unsigned>(64 - 8 * n);
    e.integer = static_cast<long long>(bits << shift) >> shift;
  } else {  // u, b
    e.huge = bits > static_cast<std::uint64_t>(std::numeric_limits<long long>::max());
    e.integer = static_cast<long long>(bits);
  }
  return e;
}

class CNpzReader {
 public:
  // Only the directory and the local headers are read here; array data waits for read(), which can
  // run once because it uses up the streams.
  explicit CNpzReader(CInput& in) : mIn(in) { findMembers(in, mMembers); }

  TrackFileContents read() {
    // These three cannot be replaced by a default. The label array and all the options may be
    // missing.
    for (const char* key : {"track_start", "frame", "xy"})
      if (!member(key).found) bad("no array " + std::string(key));
    // Every header first: shapes agree, and the total is bounded, before
    // any array is expanded.
    Npy npy[kKeyCount];
    // Each stream stays open, placed just after its .npy header, until its data is read further
    // down. Missing members leave a null pointer.
    std::unique_ptr<CMemberStream> streams[kKeyCount];
    std::uint64_t packed = 0, expanded = 0;
    for (int k = 0; k < kKeyCount; ++k) {
      if (!mMembers[k].found) continue;
      const std::string name = std::string(kKeys[k]) + ".npy";
      streams[k] = std::make_unique<CMemberStream>(mIn, mMembers[k], name);
      npy[k] = header(*streams[k], name);
      // What is left after the header must be just the data. From here on the counts in the
      // headers are tied to the sizes in the zip's directory.
      if (streams[k]->left() != npy[k].count * npy[k].itemsize)
        bad(name + " holds " + std::to_string(streams[k]->left()) +
            " bytes of data, its header says " + std::to_string(npy[k].count * npy[k].itemsize));
      // Stored members are left out of the ratio, as their data already takes its full size in the
      // file.
      if (mMembers[k].method == 8) {
        packed += mMembers[k].packed;
        expanded += streams[k]->left();
      }
    }
    // Small totals are exempt, since short repetitive arrays can compress very well. Dividing the
    // expanded size, instead of multiplying the packed one, keeps the test from overflowing.
    if (expanded > kExpansionFloor && expanded / kMaxExpansion > packed)
      bad("its compressed arrays would expand to " + std::to_string(expanded) + " bytes from " +
          std::to_string(packed) + " (more than " + std::to_string(kMaxExpansion) + " times)");
    const int kStart = index("track_start"), kFrame = index("frame"), kXy = index("xy"),
              kLabel = index("label");
    const std::uint64_t N = oneDimension(npy[kFrame], "frame");
    const std::uint64_t T1 = oneDimension(npy[kStart], "track_start");
    // Must come before the uses of T1 - 1 below, which would wrap for an empty array.
    if (T1 == 0) bad("track_start is empty (it holds T + 1 offsets)");
    if (npy[kXy].shape.size() != 2 || npy[kXy].shape[0] != N || npy[kXy].shape[1] != 2)
      bad("xy is not of shape (" + std::to_string(N) + ", 2)");
    if (mMembers[kLabel].found && oneDimension(npy[kLabel], "label") != T1 - 1)
      bad("label has " + std::to_string(npy[kLabel].count) + " entries for " +
          std::to_string(T1 - 1) + " tracks");

    TrackFileContents out;
    // Goes first because the frame numbers are checked against frame_count as they arrive. In the
    // same way track_start has to be complete before frame is read.
    scalars(out, npy, streams);
    const bool counted = mMembers[index("frame_count")].found;

    // track_start: rising from 0 to N.
    wholeArray(
        npy[kStart], *streams[kStart], "track_start",
        [&](std::uint64_t i, long long v) {
          // For the first element the vector is still empty, so the conditional keeps back() from
          // being called on it. Equal neighbours are allowed and mean a track without points.
          if (i == 0 ? v != 0 : v < out.trackStart.back()) bad("track_start must rise from 0");
          if (static_cast<std::uint64_t>(v) > N)
            bad("track_start goes beyond the " + std::to_string(N) + " points");
          out.trackStart.push_back(v);
        },
        std::numeric_limits<long long>::max(), 0, T1);
    // Ensures that each point belongs to a track; the search for the track in the frame loop also
    // relies on it to stop.
    if (static_cast<std::uint64_t>(out.trackStart.back()) != N)
      bad("track_start ends at " + std::to_string(out.trackStart.back()) + ", not at the " +
          std::to_string(N) + " points");
    if (mMembers[kLabel].found) {
      wholeArray(
          npy[kLabel], *streams[kLabel], "label",
          [&](std::uint64_t, long long v) { out.label.push_back(static_cast<std::int32_t>(v)); },
          kInt32Max, -kInt32Max - 1, T1 - 1);
    } else {
      out.label.assign(T1 - 1, 0);
    }
    // frame: consecutive within each track, below frame_count.
    std::size_t track = 0;
    wholeArray(
        npy[kFrame], *streams[kFrame], "frame",
        [&](std::uint64_t i, long long v) {
          while (static_cast<std::uint64_t>(out.trackStart[track + 1]) <= i) ++track;
          // The first point of a track may have any frame. For later ones at least one frame has
          // been stored, so back() is valid.
          if (static_cast<std::uint64_t>(out.trackStart[track]) != i && v != out.frame.back() + 1)
            bad("track " + std::to_string(track) + ": frame " + std::to_string(v) + " follows " +
                std::to_string(out.frame.back()) + " (the frames of a track are consecutive)");
          if (counted && v >= out.frameCount)
            bad("frame " + std::to_string(v) + " of a file of " + std::to_string(out.frameCount) +
                " frames");
          out.frame.push_back(static_cast<std::int32_t>(v));
        },
        kInt32Max, 0, N);
    // Without frame_count the smallest count that covers the frames is used, the highest frame
    // plus one. 1LL widens the sum, as a frame may be the largest int32.
    if (!counted)
      for (const std::int32_t f : out.frame)
        out.frameCount = std::max<long long>(out.frameCount, f + 1LL);
    // xy: float32 values, C or Fortran order.
    out.xy.resize(2 * N);
    elements(npy[kXy], *streams[kXy], "xy", [&](std::uint64_t i, const Element& e) {
      if (e.whole) bad("xy must be floats (float32)");
      if (std::isfinite(e.real) && !fitsFloat(e.real))
        bad("xy: " + std::to_string(e.real) + " does not fit float32");
      // In Fortran order all x come before all y. With N = 3, element 4 goes to 2 * (4 % 3) + 4 /
      // 3 = 3, the y of point 1. An array without points never gets here, so N is not 0.
      const std::uint64_t at = npy[kXy].fortran ? 2 * (i % N) + i / N : i;
      out.xy[at] = static_cast<float>(e.real);
    });
    return out;
  }

 private:
  // Callers pass only names listed in kKeys, so they use the result as an index without testing
  // for -1.
  static int index(const char* key) {
    for (int k = 0; k < kKeyCount; ++k)
      if (std::strcmp(kKeys[k], key) == 0) return k;
    return -1;
  }
  const Member& member(const char* key) const { return mMembers[index(key)]; }

  static std::uint64_t oneDimension(const Npy& npy, const char* key) {
    if (npy.shape.size() != 1) bad(std::string(key) + " is not one-dimensional");
    return npy.shape[0];
  }

  static Npy header(CMemberStream& s, const std::string& name) {
    unsigned char start[12];
    if (s.left() < 10) bad(name + " is no .npy array");
    // Ten bytes are a whole preamble in version 1: magic, version and a 2-byte length. Versions 2
    // and 3 have a 4-byte length, so two more bytes are read behind it and the field is decoded
    // again from the same place.
    s.read(start, 10);
    if (std::memcmp(start, "\x93NUMPY", 6) != 0 || start[6] < 1 || start[6] > 3 || start[7] != 0)
      bad(name + " is no .npy array");
    std::uint32_t length = get16(start + 8);
    if (start[6] > 1) {
      if (s.left() < 2) bad(name + " is no .npy array");
      s.read(start + 10, 2);
      length = get32(start + 8);
    }
    // Tested before the string is allocated, against both the fixed limit and what the member
    // really has left.
    if (length > kMaxNpyHeader || length > s.left()) bad(name + ": a damaged .npy header");
    std::string text(length, '\0');
    s.read(reinterpret_cast<unsigned char*>(&text[0]), length);
    return CHeaderParser(text, name).parse();
  }

  // Every element in order, decoded, to f(index, element).
  template <class F>
  static void elements(const Npy& npy, CMemberStream& s, const char* key, F f) {
    (void)key;
    std::vector<unsigned char> chunk(kChunk - kChunk % 8);
    // Rounded down, so an element is never split between two reads; a 4-byte type gets 16384 per
    // chunk.
    const std::size_t per = chunk.size() / npy.itemsize;
    for (std::uint64_t i = 0; i < npy.count;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per, npy.count - i));
      s.read(chunk.data(), n * npy.itemsize);
      for (std::size_t j = 0; j < n; ++j, ++i) f(i, decode(&chunk[j * npy.itemsize], npy));
    }
    // The CRC can be checked only after the last element, so f has by then seen every value. A
    // mismatch throws, and the results gathered so far are dropped.
    s.finish();
  }

  // An array of whole numbers from `least` to `most`, of `count` elements.
  template <class F>
  static void wholeArray(const Npy& npy,
                         CMemberStream& s,
                         const char* key,
                         F f,
                         long long most,
                         long long least,
                         std::uint64_t count) {
    // Only signed and unsigned integers pass; a bool array is refused although decode() marks its
    // elements as whole.
    if (npy.kind != 'i' && npy.kind != 'u') bad(std::string(key) + " must hold integers");
    if (npy.count != count) bad(std::string(key) + " has the wrong length");
    elements(npy, s, key, [&](std::uint64_t i, const Element& e) {
      // `huge` is tested first because the wrapped integer beside it would be negative and give a
      // misleading message.
      if (e.huge || e.integer < least || e.integer > most)
        bad(std::string(key) + ": " +
            (e.huge ? std::string("a value") : std::to_string(e.integer)) + " is out of range (" +
            std::to_string(least) + " to " + std::to_string(most) + ")");
      f(i, e.integer);
    });
  }

  // frame_count, frame_size and the options.
  void scalars(TrackFileContents& out,
               const Npy (&npy)[kKeyCount],
               std::unique_ptr<CMemberStream> (&streams)[kKeyCount]) {
    // Goes by the order of kKeys, not that of the zip, so the options come out in the same order
    // for every file.
    for (int k = 0; k < kKeyCount; ++k) {
      if (!mMembers[k].found) continue;
      const std::string key = kKeys[k];
      if (key == "track_start") break;  // the arrays follow
      const Npy& a = npy[k];
      // A single value may have shape () or (1,), while frame_size must have exactly the shape
      // (2,).
      if (a.count != (key == "frame_size" ? 2u : 1u) ||
          (key != "frame_size" && a.shape.size() > 1) ||
          (key == "frame_size" && a.shape.size() != 1))
        bad(key + (key == "frame_size" ? " must hold two numbers" : " must be a single value"));
      std::vector<Element> values;
      std::string word;
      if (a.kind == 'U') {
        if (key != "preset") bad(key + " must be a number");
        // A single string, so the itemsize is all of its data: at most 64 bytes.
        std::vector<unsigned char> bytes(a.itemsize);
        streams[k]->read(bytes.data(), bytes.size());
        streams[k]->finish();
        for (std::size_t c = 0; c < bytes.size(); c += 4) {
          // Each character is decoded as an unsigned 4-byte integer in the byte order of the
          // array's dtype.
          Npy unit;
          unit.order = a.order;
          unit.kind = 'u';
          unit.itemsize = 4;
          const long long code = decode(&bytes[c], unit).integer;
          // numpy fills strings shorter than their dtype with zeros: "fast" stored as <U8 has four
          // zero units after it.
          if (code == 0) break;
          // Anything but printable ASCII, a space included, becomes '?', which no accepted preset
          // contains, so the comparison below fails.
          word += code > 0x20 && code < 0x7F ? static_cast<char>(code) : '?';
        }
      } else {
        elements(a, *streams[k], key.c_str(),
                 [&](std::uint64_t, const Element& e) { values.push_back(e); });
      }
      auto whole = [&](std::size_t i, long long least, long long most) {
        const Element& e = values[i];
        // A bool is whole as decoded, so its kind has to be tested separately.
        if (!e.whole || a.kind == 'b') bad(key + " must be an integer");
        if (e.huge || e.integer < least || e.integer > most)
          bad(key + ": " + (e.huge ? std::string("a value") : std::to_string(e.integer)) +
              " is out of range (" + std::to_string(least) + " to " + std::to_string(most) + ")");
        return e.integer;
      };
      TrackFileOption o;
      o.name = key;
      if (key == "frame_count") {
        out.frameCount = whole(0, 0, kMaxFrameCount);
        continue;
      } else if (key == "frame_size") {
        out.xSize = static_cast<int>(whole(0, 0, kInt32Max));
        out.ySize = static_cast<int>(whole(1, 0, kInt32Max));
        // Both sizes are zero or neither is: 0 x 0 passes, 640 x 0 does not.
        if ((out.xSize == 0) != (out.ySize == 0))
          bad("frame_size " + std::to_string(out.xSize) + " x " + std::to_string(out.ySize));
        continue;
      } else if (key == "spacing" || key == "reach") {
        o.integer = whole(0, 1, key == "spacing" ? kMaxSpacing : kInt32Max);
      } else if (key == "normalize" || key == "refine") {
        // A bool takes a whole byte in the file, so values of 2 to 255 are possible and are
        // refused.
        if (a.kind != 'b' || values[0].integer > 1) bad(key + " must be a bool");
        o.kind = TrackFileOption::Kind::boolean;
        o.integer = values[0].integer;
      } else if (key == "preset") {
        if (a.kind != 'U' || (word != "faithful" && word != "fast"))
          bad("preset must be 'faithful' or 'fast'");
        o.kind = TrackFileOption::Kind::word;
        o.word = word;
      } else {  // sigma, alpha, gamma
        const Element& e = values[0];
        if (a.kind == 'b') bad(key + " must be a number");
        // A whole number is accepted for a real option: a sigma stored as the integer 2 is read as
        // 2.0.
        const double v = e.whole ? static_cast<double>(e.integer) : e.real;
        if (e.huge || !std::isfinite(v) || !fitsFloat(v)) bad(key + " must be a finite float32");
        o.kind = TrackFileOption::Kind::real;
        o.real = static_cast<float>(v);
      }
      out.options.push_back(o);
    }
  }

  CInput& mIn;
  Member mMembers[kKeyCount];
};

}  // namespace

// A given format is taken at its word. With a null pointer the first two bytes decide, which is
// unambiguous because a text file has to begin with a number, not with "PK".
TrackFileContents readTrackFile(const std::string& path, const TrackFormat* format) {
  CInput in(path);
  try {
    bool npz = false;
    if (format != nullptr) {
      npz = *format == TrackFormat::npz;
    } else {
      unsigned char magic[2] = {0, 0};
      npz = in.readAt(0, magic, 2) == 2 && magic[0] == 'P' && magic[1] == 'K';
    }
    if (npz) return CNpzReader(in).read();
    return readText(in);
  } catch (const EBad& e) {
    throw NImage::EImageFile(path, "not a track file: " + e.reason);
  } catch (const std::bad_alloc&) {
    // The containers grow with the contents of the file, so running out of memory is reported as a
    // fault of the file. length_error is what a container throws when asked for more than its
    // maximum size.
    throw NImage::EImageFile(path, "not a track file: too large for the memory");
  } catch (const std::length_error&) {
    throw NImage::EImageFile(path, "not a track file: too large for the memory");
  }
}

}  // namespace NTracks
