// Shared by the fuzz targets: the input goes to a file (the readers take a
// path), and the library's messages are silenced so the fuzzer's own output
// stays readable. Sanitizer reports are written to the descriptor directly.
#ifndef VORT_FUZZ_FUZZCOMMON_H
#define VORT_FUZZ_FUZZCOMMON_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace NFuzz {

// A scratch folder of this process, made once.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/vortfuzzXXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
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
