// What a video path opens: the local regular file it names, and nothing else.
//
// The name goes to open(2) as it is: no protocol prefix ("file:",
// "concat:a|b"), no image-sequence pattern ("p%d.png") is interpreted. A
// path that is not a regular file (a FIFO, a device, a socket, a folder) is
// refused before anything is read: its type is looked up first, and the file
// is opened without blocking and its type checked again on the descriptor,
// so a FIFO swapped in meanwhile cannot stall the reader. libavformat reads
// the bytes through an AVIOContext of ours.
//
// The container is recognised from the bytes alone (the name gives no hint)
// and must be one that holds its own data: kSelfContained below. Playlists,
// manifests, concat scripts and stream descriptions name other files or
// network addresses; they are refused by name, the rest as "not a video
// container". Two more guards stay behind that list: every further open a
// demuxer asks for (a MOV data reference, a segment) is refused by the
// context's io_open, and the protocol whitelist is empty (the file itself
// needs no protocol), the format whitelist the same list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "videoInput.h"
#include "vort/Image.h"

namespace NVideo {
namespace NDetail {
namespace {

// libavformat's demuxers for video containers, raw video streams and still
// pictures that read nothing but the bytes they are given.
const char* const kSelfContained[] = {
    "mov,mp4,m4a,3gp,3g2,mj2",
    "matroska,webm",
    "avi",
    "asf",
    "flv",
    "ogg",
    "nut",
    "mxf",
    "gxf",
    "mpegts",
    "mpeg",       // program streams (VOB)
    "mpegvideo",  // raw MPEG-1/2 video
    "dv",
    "rm",
    "wtv",
    "gif",
    "apng",
    "ivf",
    "yuv4mpegpipe",
    "h261",
    "h263",
    "h264",
    "hevc",
    "m4v",
    "vc1",
    "obu",
    "av1",
    "dirac",
    "cavsvideo",
    "mjpeg",
    // Still pictures in their own formats, read as a video of one frame (or
    // of the pictures concatenated in the file).
    "png_pipe",
    "jpeg_pipe",
    "bmp_pipe",
    "tiff_pipe",
    "webp_pipe",
    "ppm_pipe",
    "pgm_pipe",
    "pbm_pipe",
    "pam_pipe",
    "gif_pipe",
    "j2k_pipe",
};

// Demuxers known to open what their text names, and what they are.
struct Referring {
  const char* name;
  const char* what;
};
const Referring kReferring[] = {
    {"hls", "an HLS playlist"},
    {"dash", "a DASH manifest"},
    {"webm_dash_manifest", "a DASH manifest"},
    {"concat", "a concat script"},
    {"imf", "an IMF composition"},
    {"sdp", "a stream description (SDP)"},
    {"rtsp", "a stream description (RTSP)"},
    {"rtp", "a stream description (RTP)"},
    {"image2", "an image sequence"},
    {"vobsub", "a subtitle index"},
};

bool selfContained(const char* name) {
  for (const char* allowed : kSelfContained)
    if (std::strcmp(name, allowed) == 0) return true;
  return false;
}

// Why a demuxer outside the list is not used, after "not a video (".
std::string refusal(const char* name) {
  for (const Referring& r : kReferring)
    if (std::strcmp(name, r.name) == 0)
      return std::string(r.what) + ", which names other files; only the file itself is read";
  return std::string("format '") + name + "' is not a video container";
}

// Every open a demuxer asks for beyond the file itself.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

std::string kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a video";
  if (S_ISFIFO(mode)) return "is a FIFO (named pipe), not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  return "is not a regular file";
}

}  // namespace

CLocalFile::CLocalFile(const std::string& path) {
  using NImage::EImageFile;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) throw EImageFile(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw EImageFile(path, kindOf(status.st_mode));
  mFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (mFd < 0) throw EImageFile(path, std::strerror(errno));
  const bool known = fstat(mFd, &status) == 0;
  if (!known || !S_ISREG(status.st_mode)) {
    const std::string reason = known ? kindOf(status.st_mode) : std::strerror(errno);
    close(mFd);
    throw EImageFile(path, reason);
  }
  fcntl(mFd, F_SETFL, fcntl(mFd, F_GETFL) & ~O_NONBLOCK);
}

CLocalFile::~CLocalFile() { close(mFd); }

int CLocalFile::read(void* opaque, std::uint8_t* buffer, int size) {
  const int fd = static_cast<CLocalFile*>(opaque)->mFd;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t CLocalFile::seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = static_cast<CLocalFile*>(opaque)->mFd;
  if (whence & AVSEEK_SIZE) {
    struct stat status;
    return fstat(fd, &status) == 0 ? static_cast<std::int64_t>(status.st_size) : AVERROR(errno);
  }
  whence &= ~AVSEEK_FORCE;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
  const off_t to = lseek(fd, static_cast<off_t>(offset), whence);
  return to < 0 ? AVERROR(errno) : static_cast<std::int64_t>(to);
}

std::unique_ptr<AVFormatContext, FormatCloser> openContainer(AVIOContext* io,
                                                             const std::string& path) {
  using NImage::EImageFile;
  const AVInputFormat* found = nullptr;
  const int probed = av_probe_input_buffer2(io, &found, "", nullptr, 0, 0);
  if (probed < 0) throw EImageFile(path, "not a video (" + errorText(probed) + ")");
  if (!selfContained(found->name))
    throw EImageFile(path, "not a video (" + refusal(found->name) + ")");

  AVFormatContext* format = avformat_alloc_context();
  if (format == nullptr) throw EImageFile(path, "out of memory");
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuseNestedOpen;
  std::string whitelist;
  for (const char* name : kSelfContained)
    whitelist += std::string(whitelist.empty() ? "" : ",") + name;
  format->format_whitelist = av_strdup(whitelist.c_str());
  format->protocol_whitelist = av_strdup("");
  if (format->format_whitelist == nullptr || format->protocol_whitelist == nullptr) {
    avformat_free_context(format);
    throw EImageFile(path, "out of memory");
  }
  // avformat_open_input frees the context itself when it fails.
  const int opened = avformat_open_input(&format, "", found, nullptr);
  if (opened < 0) throw EImageFile(path, "not a video (" + errorText(opened) + ")");
  return std::unique_ptr<AVFormatContext, FormatCloser>(format);
}

}  // namespace NDetail
}  // namespace NVideo
