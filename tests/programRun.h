// Helpers for tests that run the program: a scratch folder, fixture files
// written byte by byte, and a run that captures status, stdout and stderr.
#ifndef VORT_TESTS_PROGRAMRUN_H
#define VORT_TESTS_PROGRAMRUN_H

#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "vort_driver_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    mPath = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(mPath, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return mPath; }
  std::string operator/(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Regular files below `dir`, as paths relative to it.
inline std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), dir).string());
  return names;
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

// Runs `program` in `dir` with `arguments` (a shell word list), stdin empty.
inline ProgramRun runProgramFile(const std::string& program,
                                 const std::string& dir,
                                 const std::string& arguments) {
  const std::string out = dir + "/../" + fs::path(dir).filename().string() + ".out";
  const std::string err = dir + "/../" + fs::path(dir).filename().string() + ".err";
  const std::string command = "cd '" + dir + "' && '" + program + "' " + arguments +
                              " </dev/null >'" + out + "' 2>'" + err + "'";
  const int raw = std::system(command.c_str());
  ProgramRun run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(out), readFile(err)};
  fs::remove(out);
  fs::remove(err);
  return run;
}

// Runs vortmiddlebury in `dir` with `arguments`.
inline ProgramRun runProgram(const std::string& dir, const std::string& arguments) {
  return runProgramFile(VORT_PROGRAM, dir, arguments);
}

// Binary PPM of a smooth colour pattern moved right by `shift` pixels.
inline std::string texturedPPM(int width, int height, double shift = 0.0) {
  std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double u = x - shift;
        const double value =
            128.0 + 60.0 * std::sin(0.7 * u + 0.3 * y + c) + 40.0 * std::cos(0.4 * y - 0.9 * u);
        bytes += static_cast<char>(static_cast<unsigned char>(std::lround(value)));
      }
  return bytes;
}

inline std::string constantPPM(int width, int height, unsigned char value) {
  return "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" +
         std::string(static_cast<size_t>(3 * width * height), static_cast<char>(value));
}

// Middlebury .flo of the constant flow (u, v), in the machine's byte order.
inline std::string constantFlo(int width, int height, float u, float v) {
  std::string bytes = "PIEH";
  const std::int32_t size[2] = {width, height};
  bytes.append(reinterpret_cast<const char*>(size), sizeof size);
  const float uv[2] = {u, v};
  for (int i = 0; i < width * height; ++i)
    bytes.append(reinterpret_cast<const char*>(uv), sizeof uv);
  return bytes;
}

#endif  // VORT_TESTS_PROGRAMRUN_H
