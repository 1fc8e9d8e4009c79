// Track files (vort/Tracks.h): tracks are spooled to unnamed temporary files
// as they finish, and the whole file is put together at the end, when the
// number of tracks (text) and the array lengths (npz) are known.
//
// npz: every member is stored (no compression) with zip64 sizes and offsets,
// so numpy reads any size with nothing but its own zip reader; the CRC-32 of
// a member (zlib's) is that of its .npy header combined with the CRC of its
// data, which is kept while spooling. Numbers are little-endian.
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Image.h"
#include "Tracks.h"

namespace NTracks {
namespace {

// Size of the block in which spools are copied into the final file, so memory use there stays at 1
// MiB however many tracks there are.
constexpr std::size_t kCopyBytes = std::size_t(1) << 20;
constexpr std::uint16_t kZipVersion = 45;  // zip64
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, for equal bytes
// All ones in a 32-bit size or offset field sends a zip reader to the zip64 extra field for the
// real value. It is written even for small members, so the header layout does not depend on their
// size.
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFFu;

// Indices into mSpool and mCrc. kBody shares slot 0 with kTrackStart because a writer has a single
// format: text uses that one spool, npz uses all four.
enum Spool { kTrackStart = 0, kFrame = 1, kXy = 2, kLabel = 3, kBody = 0 };

using Bytes = std::vector<unsigned char>;

// Low byte first by shifting, so the host's byte order does not matter: 0x1234 is appended as 34
// 12.
void put16(Bytes& b, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// memcpy takes the bit pattern without breaking the aliasing rules; 1.0f is 0x3F800000 and goes
// out as 00 00 80 3F.
void putFloat(Bytes& b, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  put32(b, bits);
}

// Reads errno, so it must be called straight after the failing call, before another library call
// can change it.
std::runtime_error spoolFailure() {
  return std::runtime_error(std::string("cannot spool the tracks: ") + std::strerror(errno));
}

// The .npy header of an array: magic, version 1.0, the dictionary padded with
// spaces to a multiple of 64 bytes, ending in a newline.
Bytes npyHeader(const std::string& descr, const std::string& shape) {
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // Six bytes of magic, two of version and two of length precede the dictionary. With a dictionary
  // of 60 characters, 10 + 60 + 1 = 71, so 57 spaces are added to reach 128, and the length field
  // then says 118.
  const std::size_t fixed = 10;
  while ((fixed + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  Bytes b = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  put16(b, static_cast<std::uint16_t>(dict.size()));
  b.insert(b.end(), dict.begin(), dict.end());
  return b;
}

// Writes front to back and never seeks: sizes and CRC are known before a local header goes out,
// and offsets come from counting bytes. The file must therefore be empty at the start, and
// finish() must come once, after the last member().
class CZipOut {
 public:
  CZipOut(std::FILE* file, const std::string& path) : mFile(file), mPath(path) {}

  // A member whose data is `data` followed by the spool's contents (`spool`
  // may be null), of CRC `spoolCrc` and `spoolBytes` bytes.
  void member(const std::string& name, const Bytes& data, std::FILE* spool,
              unsigned long spoolCrc, std::uint64_t spoolBytes) {
    Entry e;
    e.name = name;
    // Taken before the header is written, so it points at the local header, which is what the
    // directory has to record.
    e.offset = mWritten;
    e.size = data.size() + spoolBytes;
    e.crc = crc32(0L, data.data(), static_cast<uInt>(data.size()));
    // The length is that of the second part, the spool, because combining shifts the first CRC
    // past that many bytes.
    if (spool != nullptr) e.crc = crc32_combine(e.crc, spoolCrc, static_cast<z_off_t>(spoolBytes));
    Bytes header;
    // Stored low byte first, the signature begins with 'P' 'K', which is how readTrackFile
    // recognises an npz.
    put32(header, 0x04034b50);
    put16(header, kZipVersion);
    put16(header, 0);  // flags
    put16(header, 0);  // stored
    put16(header, 0);  // time
    put16(header, kDosDate);
    put32(header, static_cast<std::uint32_t>(e.crc));
    put32(header, kUnknown32);
    put32(header, kUnknown32);
    put16(header, static_cast<std::uint16_t>(name.size()));
    // Extra field: 2 bytes of id, 2 of length and two 8-byte sizes. Both sizes are equal since the
    // data is stored as is.
    put16(header, 20);
    header.insert(header.end(), name.begin(), name.end());
    put16(header, 0x0001);
    put16(header, 16);
    put64(header, e.size);
    put64(header, e.size);
    write(header.data(), header.size());
    write(data.data(), data.size());
    if (spool != nullptr) {
      // The spool was last written to and stands at its end. C requires a flush or repositioning
      // before a stream opened for update is read, and rewind does that too.
      std::rewind(spool);
      std::vector<unsigned char> buffer(kCopyBytes);
      std::uint64_t left = spoolBytes;
      while (left > 0) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), spool);
        // The header has already promised spoolBytes bytes, so a spool that runs dry early must
        // fail here.
        if (n == 0) throw NImage::EImageFile(mPath, "cannot read back the spooled tracks");
        write(buffer.data(), n);
        left -= n < left ? n : left;
      }
    }
    mEntries.push_back(e);
  }

  void finish() {
    const std::uint64_t directory = mWritten;
    Bytes d;
    for (const Entry& e : mEntries) {
      put32(d, 0x02014b50);
      put16(d, kZipVersion);
      put16(d, kZipVersion);
      put16(d, 0);
      put16(d, 0);
      put16(d, 0);
      put16(d, kDosDate);
      put32(d, static_cast<std::uint32_t>(e.crc));
      put32(d, kUnknown32);
      put32(d, kUnknown32);
      put16(d, static_cast<std::uint16_t>(e.name.size()));
      // Eight bytes more than in the local header, because the directory's zip64 field also
      // carries the member's offset: 4 + 3 * 8 = 28.
      put16(d, 28);
      put16(d, 0);  // comment
      put16(d, 0);  // disk
      put16(d, 0);  // internal attributes
      put32(d, 0);  // external attributes
      put32(d, kUnknown32);
      d.insert(d.end(), e.name.begin(), e.name.end());
      put16(d, 0x0001);
      put16(d, 24);
      // The order is fixed: uncompressed size, compressed size, offset. findMembers takes them
      // back in the same order.
      put64(d, e.size);
      put64(d, e.size);
      put64(d, e.offset);
    }
    const std::uint64_t directoryBytes = d.size();
    // The zip64 end record directly follows the directory, so its position is this sum; the
    // locator below needs it.
    const std::uint64_t end64 = directory + directoryBytes;
    put32(d, 0x06064b50);  // zip64 end of central directory
    // Counts what follows this field: the record is 56 bytes long, less 4 of signature and 8 of
    // this length.
    put64(d, 44);
    put16(d, kZipVersion);
    put16(d, kZipVersion);
    put32(d, 0);
    put32(d, 0);
    put64(d, mEntries.size());
    put64(d, mEntries.size());
    put64(d, directoryBytes);
    put64(d, directory);
    put32(d, 0x07064b50);  // its locator
    put32(d, 0);
    put64(d, end64);
    put32(d, 1);
    put32(d, 0x06054b50);  // end of central directory
    put16(d, 0);
    put16(d, 0);
    // The saturated counts, size and offset make a reader turn to the zip64 record, as
    // centralDirectory does.
    put16(d, 0xFFFF);
    put16(d, 0xFFFF);
    put32(d, kUnknown32);
    put32(d, kUnknown32);
    put16(d, 0);
    write(d.data(), d.size());
  }

 private:
  // What finish() has to repeat about a member. The CRC keeps zlib's unsigned long and is narrowed
  // to 32 bits when written.
  struct Entry {
    std::string name;
    std::uint64_t offset = 0, size = 0;
    unsigned long crc = 0;
  };

  // All output must pass through here, since mWritten is the source of every offset in the zip.
  void write(const unsigned char* data, std::size_t n) {
    if (n > 0 && std::fwrite(data, 1, n, mFile) != n)
      throw NImage::EImageFile(mPath, std::string("cannot write: ") + std::strerror(errno));
    mWritten += n;
  }

  // Borrowed: CTrackWriter::write opens and closes it.
  std::FILE* mFile;
  std::string mPath;
  std::uint64_t mWritten = 0;
  std::vector<Entry> mEntries;
};

}  // namespace

CTrackWriter::CTrackWriter(TrackFormat format, const TrackFileInfo& info)
    : mFormat(format), mInfo(info) {
  const int spools = format == TrackFormat::text ? 1 : 4;
  for (int s = 0; s < spools; ++s) {
    mSpool[s] = std::tmpfile();
    if (mSpool[s] == nullptr) throw spoolFailure();
  }
  // track_start has one entry more than there are tracks. Its leading 0 is spooled here, so add()
  // only appends the end of each track: lengths 3 and 2 give 0, 3, 5.
  if (format == TrackFormat::npz) {
    Bytes zero;
    put64(zero, 0);
    if (std::fwrite(zero.data(), 1, zero.size(), mSpool[kTrackStart]) != zero.size())
      throw spoolFailure();
    mCrc[kTrackStart] = crc32(0L, zero.data(), static_cast<uInt>(zero.size()));
  }
}

// Closing a file made by tmpfile also deletes it.
CTrackWriter::~CTrackWriter() {
  for (std::FILE* spool : mSpool)
    if (spool != nullptr) std::fclose(spool);
}

void CTrackWriter::add(const Track& track) {
  const int n = track.length();
  if (mFormat == TrackFormat::text) {
    std::FILE* out = mSpool[kBody];
    bool ok = std::fprintf(out, "%d %d\n", track.label, n) > 0;
    // Nine significant digits are enough to get the same float32 back from the text.
    for (int k = 0; k < n && ok; ++k)
      ok = std::fprintf(out, "%.9g %.9g %d\n", static_cast<double>(track.xy[2 * k]),
                        static_cast<double>(track.xy[2 * k + 1]), track.firstFrame + k) > 0;
    if (!ok) throw spoolFailure();
  } else {
    Bytes parts[4];
    mPoints += n;
    // The total after this track is the track's end offset, so mPoints must be raised first. A
    // track without points repeats the previous offset.
    put64(parts[kTrackStart], static_cast<std::uint64_t>(mPoints));
    for (int k = 0; k < n; ++k) {
      put32(parts[kFrame], static_cast<std::uint32_t>(track.firstFrame + k));
      putFloat(parts[kXy], track.xy[2 * k]);
      putFloat(parts[kXy], track.xy[2 * k + 1]);
    }
    put32(parts[kLabel], static_cast<std::uint32_t>(track.label));
    for (int s = 0; s < 4; ++s) {
      // A track without points leaves the frame and xy parts empty. Their data() may be null, and
      // crc32 answers a null buffer with its initial value, which would wipe out the running CRC.
      if (parts[s].empty()) continue;
      if (std::fwrite(parts[s].data(), 1, parts[s].size(), mSpool[s]) != parts[s].size())
        throw spoolFailure();
      mCrc[s] = crc32(mCrc[s], parts[s].data(), static_cast<uInt>(parts[s].size()));
    }
    ++mTracks;
    // The counters were already raised in this branch; falling through would count the track
    // twice.
    return;
  }
  mPoints += n;
  ++mTracks;
}

void CTrackWriter::write(const std::string& path, long long frames) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr)
    throw NImage::EImageFile(path, std::string("cannot create: ") + std::strerror(errno));
  try {
    // Flushing first makes a full temporary disk show up as a spooling failure, before anything is
    // written to the output.
    for (std::FILE* spool : mSpool)
      if (spool != nullptr && std::fflush(spool) != 0) throw spoolFailure();
    if (mFormat == TrackFormat::text) {
      if (std::fprintf(out, "%lld\n%lld\n", frames, mTracks) < 0)
        throw NImage::EImageFile(path, std::string("cannot write: ") + std::strerror(errno));
      std::FILE* body = mSpool[kBody];
      std::rewind(body);
      std::vector<char> buffer(kCopyBytes);
      std::size_t n;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), body)) > 0)
        if (std::fwrite(buffer.data(), 1, n, out) != n)
          throw NImage::EImageFile(path, std::string("cannot write: ") + std::strerror(errno));
      // fread returns 0 both at the end and on an error, and only ferror tells them apart.
      if (std::ferror(body)) throw NImage::EImageFile(path, "cannot read back the spooled tracks");
    } else {
      CZipOut zip(out, path);
      // The byte counts below must match both the shapes and what add() spooled. With T = 2 and N
      // = 5 they are 24, 20, 40 and 8.
      const std::uint64_t T = static_cast<std::uint64_t>(mTracks), N = static_cast<std::uint64_t>(mPoints);
      zip.member("track_start.npy", npyHeader("<i8", "(" + std::to_string(T + 1) + ",)"),
                 mSpool[kTrackStart], mCrc[kTrackStart], 8 * (T + 1));
      zip.member("frame.npy", npyHeader("<i4", "(" + std::to_string(N) + ",)"), mSpool[kFrame],
                 mCrc[kFrame], 4 * N);
      zip.member("xy.npy", npyHeader("<f4", "(" + std::to_string(N) + ", 2)"), mSpool[kXy],
                 mCrc[kXy], 8 * N);
      zip.member("label.npy", npyHeader("<i4", "(" + std::to_string(T) + ",)"), mSpool[kLabel],
                 mCrc[kLabel], 4 * T);
      // The shape () makes a zero-dimensional array, one value. Header and value go in as a single
      // block, with no spool.
      auto scalar = [&](const std::string& name, const std::string& descr, const Bytes& value) {
        Bytes data = npyHeader(descr, "()");
        data.insert(data.end(), value.begin(), value.end());
        zip.member(name, data, nullptr, 0, 0);
      };
      Bytes value;
      put64(value, static_cast<std::uint64_t>(frames));
      scalar("frame_count.npy", "<i8", value);
      Bytes size = npyHeader("<i4", "(2,)");
      put32(size, static_cast<std::uint32_t>(mInfo.xSize));
      put32(size, static_cast<std::uint32_t>(mInfo.ySize));
      zip.member("frame_size.npy", size, nullptr, 0, 0);
      if (mInfo.hasOptions) {
        value.clear();
        put32(value, static_cast<std::uint32_t>(mInfo.spacing));
        scalar("spacing.npy", "<i4", value);
        const std::pair<const char*, float> numbers[] = {
            {"sigma.npy", mInfo.sigma}, {"alpha.npy", mInfo.alpha}, {"gamma.npy", mInfo.gamma}};
        for (const auto& number : numbers) {
          value.clear();
          putFloat(value, number.second);
          scalar(number.first, "<f4", value);
        }
        scalar("normalize.npy", "|b1", Bytes{static_cast<unsigned char>(mInfo.normalize ? 1 : 0)});
        // Three states: negative leaves the member out, 0 writes False, a positive value writes
        // True.
        if (mInfo.refine >= 0)
          scalar("refine.npy", "|b1", Bytes{static_cast<unsigned char>(mInfo.refine > 0 ? 1 : 0)});
      }
      if (mInfo.reach > 0) {
        value.clear();
        put32(value, static_cast<std::uint32_t>(mInfo.reach));
        scalar("reach.npy", "<i4", value);
      }
      if (!mInfo.preset.empty()) {  // UTF-32 code units; the names are ASCII
        value.clear();
        // The cast keeps a char from being sign-extended. "fast" becomes four units, 16 bytes,
        // with dtype <U4.
        for (const char c : mInfo.preset) put32(value, static_cast<unsigned char>(c));
        scalar("preset.npy", "<U" + std::to_string(mInfo.preset.size()), value);
      }
      zip.finish();
    }
  } catch (...) {
    std::fclose(out);
    throw;
  }
  // fclose writes out what is still buffered, so a full disk may show only here. It stands outside
  // the try because the handler there would close the stream a second time.
  if (std::fclose(out) != 0)
    throw NImage::EImageFile(path, std::string("cannot write: ") + std::strerror(errno));
}

}  // namespace NTracks
