// Process-level guards shared by every program, and the same-file test that
// keeps outputs from overwriting inputs.
//
// A descriptor among 0, 1, 2 that is closed at start would be taken by the
// next file the program opens (a log opened as descriptor 1 receives every
// line printed to standard output). Reopening it on /dev/null first keeps the
// numbers taken; a standard output that was closed still counts as lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "Driver.h"

namespace NDriver {
namespace {

bool gStandardOutputClosed = false;

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void protectStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (descriptorOpen(fd)) continue;
    if (fd == STDOUT_FILENO) gStandardOutputClosed = true;
    // open() returns the lowest free number, which is fd itself.
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened != fd && opened >= 0) close(opened);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool standardOutputLost() {
  std::cout.flush();
  return gStandardOutputClosed || !std::cout;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code error;
  const std::filesystem::path pa = std::filesystem::absolute(a, error).lexically_normal();
  const std::filesystem::path pb = std::filesystem::absolute(b, error).lexically_normal();
  return pa == pb;
}

}  // namespace NDriver
