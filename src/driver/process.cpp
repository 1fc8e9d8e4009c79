// Process-level guards shared by every program, and the same-file test that
// keeps outputs from overwriting inputs.
//
// A descriptor among 0, 1, 2 that is closed at start would be taken by the
// next file the program opens (a log opened as descriptor 1 receives every
// line printed to standard output). Reopening it on /dev/null first keeps the
// numbers taken; a standard output that was closed still counts as lost.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <new>
#include <utility>

#include "Driver.h"
#include "Exceptions.h"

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

int runProgram(const char* program, const std::function<int()>& body) {
  protectStandardDescriptors();
  // Working arrays below 4 MiB (larger ones are mapped on their own, see
  // CVector.h) come from the heap and stay there when freed, so that the next
  // stage or pass reuses pages already mapped instead of mapping (and
  // faulting in) fresh ones; 32 MB is the largest threshold glibc accepts.
  NContainer::raiseMallocThresholds();  // now, so that these stay
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  int status = 1;
  try {
    status = body();
  } catch (const EFilterIncompatibleSize&) {
  } catch (const EInvalidFileFormat&) {
  } catch (const EFilterNotAvailable&) {
  } catch (const ETensorIncompatibleSize&) {
  } catch (const EIncompatibleMatrices&) {
  } catch (const ENonquadraticMatrix&) {
  } catch (const EFileAccess&) {
  } catch (const ESizeTooLarge&) {
  } catch (const EInvalidArgument&) {
  } catch (const std::bad_alloc&) {
    std::cerr << program << ": out of memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << program << ": internal error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << program << ": internal error of unknown type" << std::endl;
  }
  // Log lines and times lost on a full, broken or closed standard output are a failure too.
  if (standardOutputLost()) {
    std::cerr << program << ": cannot write standard output" << std::endl;
    status = 1;
  }
  return status;
}

bool standardOutputLost() {
  std::cout.flush();
  return gStandardOutputClosed || !std::cout;
}

namespace {

std::filesystem::path normalised(const std::string& path) {
  std::error_code error;
  return std::filesystem::absolute(path, error).lexically_normal();
}

}  // namespace

std::string fileIdentity(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0)
    return "i" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const std::filesystem::path name = normalised(path);
  if (stat(name.parent_path().c_str(), &info) == 0)
    return "f" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" +
           name.filename().string();
  return "p" + name.string();
}

bool overwrittenInput(const std::vector<std::string>& outputs,
                      const std::vector<std::string>& inputs,
                      std::string& output,
                      std::string& input) {
  // Inputs looked up by identity: a list of many pairs costs N log N instead
  // of N^2 comparisons.
  std::map<std::string, const std::string*> identities;
  for (const std::string& in : inputs) identities.emplace(fileIdentity(in), &in);
  for (const std::string& out : outputs) {
    const auto hit = identities.find(fileIdentity(out));
    if (hit == identities.end()) continue;
    output = out;
    input = *hit->second;
    return true;
  }
  return false;
}

bool refuseOverwrite(const char* program, const std::string& output, const std::string& input) {
  std::cerr << program << ": output '" << output << "' is the same file as input '" << input
            << "'; nothing is written" << std::endl;
  return false;
}

bool sameFile(const std::string& a, const std::string& b) {
  return fileIdentity(a) == fileIdentity(b);
}

}  // namespace NDriver
