// Shared by the fuzz targets: the input goes to a file (the readers take a
// path), and the library's messages are silenced so the fuzzer's own output
// stays readable. Sanitizer reports are written to the descriptor directly.
#ifndef VORT_FUZZ_FUZZCOMMON_H
#define VORT_FUZZ_FUZZCOMMON_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace NFuzz {

// A scratch folder of this process, made once and removed when the fuzzer
// exits normally. In memory (/dev/shm) where the system has it: every input is
// written and read back as a file, and on a disk that is most of each run.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string made;
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/vortfuzzXXXXXX";
      if (mkdtemp(&pattern[0]) != nullptr) {
        made = pattern;
        break;
      }
    }
    if (made.empty()) std::abort();
    return made;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchDir(), ignored);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

inline std::string writeInput(const std::string& name, const std::uint8_t* data, std::size_t size) {
  const std::string path = scratchDir() + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

inline void silenceStreams() {
  static std::ostringstream sink;
  std::cout.rdbuf(sink.rdbuf());
  std::cerr.rdbuf(sink.rdbuf());
  sink.str("");
}

}  // namespace NFuzz

#endif  // VORT_FUZZ_FUZZCOMMON_H
