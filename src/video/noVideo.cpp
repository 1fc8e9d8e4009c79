// The video functions of a build without FFmpeg's libraries: each says so.
#include "vort/Video.h"

namespace NVideo {
namespace {

// Being noreturn lets functions with a result, such as videoInfo and writesH264, end in this call
// without a return statement.
[[noreturn]] void unavailable(const std::string& path) {
  throw NImage::EImageFile(path,
                           "this build of vort reads no videos (it was built without "
                           "libavformat-dev libavcodec-dev libswscale-dev libavutil-dev)");
}

}  // namespace

// Answers without throwing, so a caller can ask before using the functions that throw.
bool available() { return false; }

VideoInfo videoInfo(const std::string& path, const VideoRange&, bool) { unavailable(path); }

void outputSize(const std::string& path, const VideoRange&, int, int, int&, int&) {
  unavailable(path);
}

// Complete before the constructors and destructor, as a smart pointer to it could only be
// destroyed where the type is complete.
class CVideoReader::CImpl {};

// Both constructors throw, so no reader ever exists and the members below are there to satisfy the
// linker.
CVideoReader::CVideoReader(const std::string& path, const VideoRange&) { unavailable(path); }
CVideoReader::CVideoReader(const unsigned char*,
                           std::size_t,
                           const std::string& name,
                           const VideoRange&) {
  unavailable(name);
}
CVideoReader::~CVideoReader() = default;
const VideoInfo& CVideoReader::info() const {
  // Static, so the returned reference would outlive the call.
  static const VideoInfo none;
  return none;
}
bool CVideoReader::next(long long&, std::vector<std::uint8_t>&) { return false; }
bool CVideoReader::next(long long&, CTensor<float>&) { return false; }
bool CVideoReader::more() { return false; }

bool writesH264(const std::string& path) { unavailable(path); }

class CVideoWriter::CImpl {};

CVideoWriter::CVideoWriter(const std::string& path, const std::string&, int, int, int, int) {
  unavailable(path);
}
CVideoWriter::~CVideoWriter() = default;
void CVideoWriter::write(const std::uint8_t*) {}
void CVideoWriter::finish() {}

// The error names path, not an entry of the list, which may be empty.
void joinVideos(const std::vector<std::string>&, const std::string& path, const std::string&) {
  unavailable(path);
}

}  // namespace NVideo
