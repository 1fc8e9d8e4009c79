// Video.h for code that loads the video module only when a video is read
// (see videoModule.h). The command looks for the module beside the program (a
// build tree) and then where the install puts it relative to the program's
// folder (VORT_VIDEO_MODULE_DIR, e.g. ../lib/vort); the Python extension
// (VORT_VIDEO_MODULE_BESIDE_LIBRARY) beside itself, in its package. A missing
// or unloadable module makes every video function throw EImageFile saying
// why, as a build without FFmpeg's libraries does; everything else works
// without it.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "videoModule.h"

#ifndef VORT_VIDEO_MODULE_DIR
// With this default the second place searched is the program's own folder again, so only a build
// that defines it gains another place.
#define VORT_VIDEO_MODULE_DIR "."
#endif

namespace NVideo {
namespace {

using NDetail::ModuleTable;

// As loadModule returns it, either table is set or failure holds a text for the exception; the two
// are never both empty.
struct Module {
  const ModuleTable* table = nullptr;
  std::string failure;  // why there is no table
};

// The folder part of a path: "/usr/bin/vort" gives "/usr/bin", "/vort" gives "/" (the slash is
// kept for the root), and a bare "vort" gives ".".
std::string folderOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
}

#ifdef VORT_VIDEO_MODULE_BESIDE_LIBRARY
const char* const kBeside = "the extension module";

// The address of folderOf serves only as a point inside this library, from which dladdr finds the
// file it was loaded from. If that fails the list is empty, and loadModule reports the module as
// not installed.
std::vector<std::string> candidates() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&folderOf), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return {folderOf(info.dli_fname) + "/" + NDetail::kModuleFile};
}
#else
const char* const kBeside = "the program";

std::vector<std::string> candidates() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length; on
  // failure (-1) the current folder is used.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  const std::string folder =
      length > 0 ? folderOf(std::string(path, static_cast<std::size_t>(length))) : ".";
  // The first match wins, so a build tree's module is preferred to an installed one. For
  // /usr/bin/vort and ../lib/vort the places are /usr/bin/vort-video.so, then
  // /usr/bin/../lib/vort/vort-video.so.
  return {folder + "/" + NDetail::kModuleFile,
          folder + "/" + VORT_VIDEO_MODULE_DIR + "/" + NDetail::kModuleFile};
}
#endif

Module loadModule() {
  Module module;
  std::string failure;
  for (const std::string& candidate : candidates()) {
    // Absent files are skipped without setting failure, so that a module that exists but was
    // refused is not hidden behind a "no such file" from the next place.
    if (access(candidate.c_str(), F_OK) != 0) continue;
    // Kept loaded for the life of the program: readers may outlive any scope.
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the module's functions at once, so an unresolved symbol ends up here and
    // not in the middle of a later call. dlerror may return null, hence the fallback text.
    if (handle == nullptr) {
      const char* error = dlerror();
      failure = error != nullptr ? error : candidate + ": cannot be loaded";
      continue;
    }
    const auto entry = reinterpret_cast<NDetail::ModuleEntry>(dlsym(handle, NDetail::kModuleEntry));
    const ModuleTable* table = entry != nullptr ? entry() : nullptr;
    // Checked before any function pointer is used: with another layout, a call through the table
    // would jump to the wrong function.
    if (table == nullptr || table->version != NDetail::kModuleVersion ||
        table->size != sizeof(ModuleTable)) {
      failure = candidate + " belongs to another build of vort";
      continue;
    }
    module.table = table;
    return module;
  }
  // The reason of the last refused candidate is reported; the "not installed" text is left for the
  // case where none was found.
  module.failure = failure.empty() ? std::string("its module ") + NDetail::kModuleFile +
                                         " is not installed beside " + kBeside
                                   : failure;
  return module;
}

// Threads that arrive during the first load wait for it. The result is kept even when it is a
// failure, so a module installed later is seen only by a new process.
const Module& module() {
  static std::once_flag once;
  static Module loaded;
  std::call_once(once, [] { loaded = loadModule(); });
  return loaded;
}

// The path only names the file in the exception; it plays no part in finding the module. The verb
// completes the message: "this vort cannot read videos: ...".
const ModuleTable& table(const std::string& path, const char* verb = "read") {
  const Module& m = module();
  if (m.table == nullptr)
    throw NImage::EImageFile(path,
                             std::string("this vort cannot ") + verb + " videos: " + m.failure);
  return *m.table;
}

}  // namespace

bool available() { return module().table != nullptr; }

VideoInfo videoInfo(const std::string& path, const VideoRange& range, bool countPackets) {
  return table(path).videoInfo(path, range, countPackets);
}

void outputSize(const std::string& path,
                const VideoRange& range,
                int width,
                int height,
                int& outWidth,
                int& outHeight) {
  table(path).outputSize(path, range, width, height, outWidth, outHeight);
}

// The module's reader and the table that serves it.
class CVideoReader::CImpl {
 public:
  CImpl(const ModuleTable& table, void* reader) : mTable(table), mReader(reader) {}
  // The reader was allocated by the module's code, so it is given back to the module instead of
  // being deleted here.
  ~CImpl() { mTable.close(mReader); }
  CImpl(const CImpl&) = delete;
  CImpl& operator=(const CImpl&) = delete;

  const ModuleTable& mTable;
  void* const mReader;
};

// If open throws there is nothing to release. Once it has returned, the reader belongs to nobody
// until CImpl holds it, so a failed allocation of CImpl must close it here.
CVideoReader::CVideoReader(const std::string& path, const VideoRange& range) {
  const ModuleTable& t = table(path);
  void* reader = t.open(path, range);
  try {
    mImpl.reset(new CImpl(t, reader));
  } catch (...) {
    t.close(reader);
    throw;
  }
}

// The module's reader keeps the pointer, not a copy, and its decoding thread may open the input
// from it again: the bytes must stay valid until this reader is destroyed. The name stands in for
// a path in error messages.
CVideoReader::CVideoReader(const unsigned char* bytes,
                           std::size_t size,
                           const std::string& name,
                           const VideoRange& range) {
  const ModuleTable& t = table(name);
  void* reader = t.openBytes(bytes, size, name, range);
  try {
    mImpl.reset(new CImpl(t, reader));
  } catch (...) {
    t.close(reader);
    throw;
  }
}

CVideoReader::~CVideoReader() = default;

// The reference points into the module's reader and ends with it. Its framesAtEnd is filled in by
// the decoding thread, so read that after next() has returned false.
const VideoInfo& CVideoReader::info() const { return mImpl->mTable.info(mImpl->mReader); }

bool CVideoReader::next(long long& number, std::vector<std::uint8_t>& rgb) {
  return mImpl->mTable.nextRgb(mImpl->mReader, number, rgb);
}

bool CVideoReader::next(long long& number, CTensor<float>& frame) {
  return mImpl->mTable.nextTensor(mImpl->mReader, number, frame);
}

// Waits until a frame is queued or decoding has ended, and takes no frame. An error of the
// decoding thread is thrown here once the queue is empty.
bool CVideoReader::more() { return mImpl->mTable.more(mImpl->mReader); }

bool writesH264(const std::string& path) { return table(path, "write").writesH264(path); }

class CVideoWriter::CImpl {
 public:
  CImpl(const ModuleTable& table, void* writer) : mTable(table), mWriter(writer) {}
  ~CImpl() { mTable.closeWriter(mWriter); }
  CImpl(const CImpl&) = delete;
  CImpl& operator=(const CImpl&) = delete;

  const ModuleTable& mTable;
  void* const mWriter;
};

CVideoWriter::CVideoWriter(const std::string& path,
                           const std::string& container,
                           int width,
                           int height,
                           int rateNum,
                           int rateDen) {
  const ModuleTable& t = table(path, "write");
  void* writer = t.openWriter(path, container, width, height, rateNum, rateDen);
  try {
    mImpl.reset(new CImpl(t, writer));
  } catch (...) {
    t.closeWriter(writer);
    throw;
  }
}

CVideoWriter::~CVideoWriter() = default;

void CVideoWriter::write(const std::uint8_t* rgb) { mImpl->mTable.writeFrame(mImpl->mWriter, rgb); }

void CVideoWriter::finish() { mImpl->mTable.finishWriter(mImpl->mWriter); }

void joinVideos(const std::vector<std::string>& parts,
                const std::string& path,
                const std::string& container) {
  table(path, "write").joinVideos(parts, path, container);
}

}  // namespace NVideo
