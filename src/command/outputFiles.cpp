// Outputs appear whole or not at all. Each is written to a temporary file
// ".vort-XXXXXX" in its own folder (so the rename stays within one file
// system and is atomic; the name is short, so it is legal beside any legal
// name) and renamed over the name when complete. A run killed with SIGKILL or
// a machine that stops can leave a temporary file, never a short file under
// an output name; SIGINT, SIGTERM and SIGHUP remove the temporary file first.
//
// What stands at the name is respected: a symbolic link is followed (chains
// too) and its target replaced, the temporary file made beside the target,
// the link left as it is; an existing output that is neither a regular file
// nor a folder (a character device such as /dev/null, a FIFO, a socket) is
// written in place, since renaming over it would replace the device or pipe.
//
// The handler may run at any moment on any thread: it reads a fixed buffer
// and a flag with async-signal-safe calls only (unlink, sigaction, raise).
// The flag is cleared before the buffer changes and set after, and the
// signals are blocked while a temporary file is created and registered, so
// the handler never sees a half-copied path or misses a file just made.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "command.h"
#include "vort/Image.h"

namespace NCommand {
namespace {

// Links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinks = 40;

char gTempPath[8192];
volatile sig_atomic_t gTempActive = 0;
// The temporary file of the one CWholeOutput written over a run.
char gRunTempPath[8192];
volatile sig_atomic_t gRunTempActive = 0;
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signal) {
  if (gTempActive) unlink(gTempPath);
  if (gRunTempActive) unlink(gRunTempPath);
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

// Blocks the cleanup signals for its lifetime.
class CSignalsBlocked {
 public:
  CSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kCleanupSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &mOld);
  }
  ~CSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &mOld, nullptr); }
  CSignalsBlocked(const CSignalsBlocked&) = delete;
  CSignalsBlocked& operator=(const CSignalsBlocked&) = delete;

 private:
  sigset_t mOld;
};

void setTempPath(const std::string& path,
                 char* buffer = gTempPath,
                 volatile sig_atomic_t& active = gTempActive) {
  active = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::snprintf(buffer, sizeof gTempPath, "%s", path.c_str());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active = path.size() < sizeof gTempPath ? 1 : 0;
}

void clearTempPath(volatile sig_atomic_t& active = gTempActive) {
  active = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The permission bits a newly created file gets (mkstemp's are 0600).
mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The file a write to `path` reaches: symbolic links followed, a relative
// target taken from the link's folder. A dangling link gives the name it
// points to (the write creates it); a loop or an unreadable link stops the
// walk, and the write then reports the system's reason.
std::string linkTarget(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info;
    if (lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    char link[PATH_MAX];
    const ssize_t length = readlink(target.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof link) return target;
    const std::string next(link, static_cast<std::size_t>(length));
    target = next[0] == '/' ? next : folderOf(target) + next;
  }
  return target;
}

}  // namespace

void installCleanupHandlers() {
  newFileMode();  // reads the umask once, before any thread could race on it
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) {
    struct sigaction old;
    // A signal ignored by whoever started the process stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

bool writtenInPlace(const std::string& path) {
  // stat follows links as the kernel does (including /dev/stdout's), so a
  // device or pipe behind them is opened through the name itself.
  struct stat info;
  return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

void writeWhole(const std::string& path, const std::function<void(const std::string&)>& write) {
  if (writtenInPlace(path)) {
    try {
      write(path);
    } catch (const NImage::EImageFile& e) {
      throw NImage::EImageFile(path, e.reason());
    }
    return;
  }
  const std::string target = linkTarget(path);
  std::string temp = folderOf(target) + ".vort-XXXXXX";
  {
    const CSignalsBlocked blocked;
    const int fd = mkstemp(temp.data());
    if (fd < 0) throw NImage::EImageFile(path, std::strerror(errno));
    setTempPath(temp);
    fchmod(fd, newFileMode());
    close(fd);
  }
  try {
    write(temp);
  } catch (const NImage::EImageFile& e) {
    unlink(temp.c_str());
    clearTempPath();
    throw NImage::EImageFile(path, e.reason());
  } catch (...) {
    unlink(temp.c_str());
    clearTempPath();
    throw;
  }
  if (std::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    unlink(temp.c_str());
    clearTempPath();
    throw NImage::EImageFile(path, std::strerror(error));
  }
  clearTempPath();
}

CWholeOutput::CWholeOutput(const std::string& path) : mPath(path) {
  if (writtenInPlace(path)) {
    mTemp = path;
    mInPlace = true;
    return;
  }
  mTarget = linkTarget(path);
  mTemp = folderOf(mTarget) + ".vort-XXXXXX";
  const CSignalsBlocked blocked;
  const int fd = mkstemp(mTemp.data());
  if (fd < 0) throw NImage::EImageFile(path, std::strerror(errno));
  setTempPath(mTemp, gRunTempPath, gRunTempActive);
  fchmod(fd, newFileMode());
  close(fd);
}

CWholeOutput::~CWholeOutput() {
  if (mInPlace || mDone) return;
  unlink(mTemp.c_str());
  clearTempPath(gRunTempActive);
}

void CWholeOutput::commit() {
  if (mInPlace || mDone) return;
  mDone = true;
  if (std::rename(mTemp.c_str(), mTarget.c_str()) != 0) {
    const int error = errno;
    unlink(mTemp.c_str());
    clearTempPath(gRunTempActive);
    throw NImage::EImageFile(mPath, std::strerror(error));
  }
  clearTempPath(gRunTempActive);
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string fileNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string stemOf(const std::string& path) {
  const std::string name = fileNameOf(path);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string extensionOf(const std::string& path) {
  const std::string name = fileNameOf(path);
  const std::size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

std::string withSuffix(const std::string& path, const std::string& suffix) {
  const std::string name = fileNameOf(path);
  const std::size_t dot = name.rfind('.');
  const std::string folder = folderOf(path);
  if (dot == std::string::npos || dot == 0) return path + suffix;
  return folder + name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace NCommand
