// Helpers for the file reader and writer tests: scratch directories, byte
// fixtures, a pipe that serves a fixture, and a file size limit that makes
// writes fail midway.
#ifndef VORT_TESTS_FILETESTING_H
#define VORT_TESTS_FILETESTING_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// A fresh, empty directory for the running test; returned with a trailing '/'.
inline std::string scratchDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string dir = ::testing::TempDir() + "vort_" + info->test_suite_name() + "_" +
                          info->name() + "_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir + "/";
}

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Little-endian bytes of a 32-bit word, as the .flo format stores them.
inline std::string wordBytes(std::uint32_t word) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((word >> (8 * i)) & 0xFFu);
  return bytes;
}
inline std::string intBytes(std::int32_t value) {
  std::uint32_t word;
  std::memcpy(&word, &value, 4);
  return wordBytes(word);
}
inline std::string floatBytes(float value) {
  std::uint32_t word;
  std::memcpy(&word, &value, 4);
  return wordBytes(word);
}

// Serves `bytes` through a named pipe while `body` reads `path`: a pipe cannot
// be measured in advance, so a reader must notice the short read itself.
template <class Body>
void withPipe(const std::string& path, const std::string& bytes, Body body) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A reader that stops early closes the pipe under the writer.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  });
  body();
  writer.join();
}

// Limits the size of files this process writes, so a write fails midway as on
// a full disk (EFBIG instead of the SIGXFSZ signal). Restored on destruction.
class CFileSizeLimit {
 public:
  explicit CFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &mOld);
    mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = mOld;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~CFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &mOld);
    std::signal(SIGXFSZ, mOldHandler);
  }
  CFileSizeLimit(const CFileSizeLimit&) = delete;
  CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;

 private:
  rlimit mOld;
  void (*mOldHandler)(int);
};

#endif  // VORT_TESTS_FILETESTING_H
