// The files a fuzzed list file can name, and what a loaded list must satisfy.
// Shared by the list fuzz target and the regression test that replays its
// corpus, so both see the same folder.
//
// In the folder (names as written in a list, without extension):
//   a, b        4 x 4 frames             c    4 x 4 flow
//   w           5 x 4 frame (size differs)  d  3 x 3 flow (size differs)
//   s           1 x 4 frame (too narrow)
//   bad         a P5 picture             t    a frame with its pixels cut short
//   e           a flow cut short         n    a flow with a negative width
//   dir         a folder named dir.ppm and dir.flo
//   sub/a, sub/b, sub/c   copies of a, b and c one level down
#ifndef VORT_FUZZ_LISTFIXTURES_H
#define VORT_FUZZ_LISTFIXTURES_H

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

#include "vort/Driver.h"

namespace NFuzz {

inline std::string fixturePPM(int width, int height, const char* magic = "P6") {
  std::string bytes =
      std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int i = 0; i < 3 * width * height; ++i) bytes += static_cast<char>((i * 37 + 11) & 0xFF);
  return bytes;
}

inline std::string fixtureFlo(std::int32_t width, std::int32_t height) {
  std::string bytes = "PIEH";
  for (const std::int32_t v : {width, height})
    for (int k = 0; k < 4; ++k)
      bytes += static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * k)) & 0xFFu);
  const int pixels = width > 0 && height > 0 ? width * height : 0;
  for (int i = 0; i < pixels; ++i) bytes += std::string("\0\0\x80\x3f\0\0\0\xbf", 8);  // (1, -0.5)
  return bytes;
}

// Writes the fixtures into `dir` (which must exist); false when a file cannot be made.
inline bool writeListFixtures(const std::string& dir) {
  const std::string frame = fixturePPM(4, 4);
  const std::string flow = fixtureFlo(4, 4);
  const std::pair<const char*, std::string> files[] = {
      {"a.ppm", frame},
      {"b.ppm", fixturePPM(4, 4, "P6 second")},
      {"c.flo", flow},
      {"w.ppm", fixturePPM(5, 4)},
      {"d.flo", fixtureFlo(3, 3)},
      {"s.ppm", fixturePPM(1, 4)},
      {"bad.ppm", fixturePPM(4, 4, "P5")},
      {"t.ppm", frame.substr(0, frame.size() - 5)},
      {"e.flo", flow.substr(0, flow.size() - 3)},
      {"n.flo", fixtureFlo(-4, 4)},
      {"sub/a.ppm", frame},
      {"sub/b.ppm", frame},
      {"sub/c.flo", flow},
  };
  for (const char* folder : {"/sub", "/dir.ppm", "/dir.flo"})
    if (mkdir((dir + folder).c_str(), 0700) != 0 && errno != EEXIST) return false;
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return true;
}

// What a list that loaded must hold: every pair named below the list's folder,
// frames of at least 2 x 2 pixels and three planes, both of one size, a truth
// of that size with two planes exactly when the list has truths, and a finite
// edge strength. Returns null, or what is wrong.
inline const char* pairListFault(const NDriver::PairList& list, const std::string& prefix) {
  for (const NDriver::ListPair& pair : list.pairs) {
    if (pair.name1.compare(0, prefix.size(), prefix) != 0 ||
        pair.name2.compare(0, prefix.size(), prefix) != 0)
      return "name without the list's folder";
    const CTensor<float>& f = pair.first;
    if (f.xSize() < 2 || f.ySize() < 2 || f.zSize() != 3) return "unusable first frame";
    if (pair.second.xSize() != f.xSize() || pair.second.ySize() != f.ySize() ||
        pair.second.zSize() != 3)
      return "second frame of another size";
    if (list.withTruth) {
      if (pair.truth.xSize() != f.xSize() || pair.truth.ySize() != f.ySize() ||
          pair.truth.zSize() != 2)
        return "truth of another size";
    } else if (pair.truth.size() != 0) {
      return "truth without the flag";
    }
    if (!(pair.edge >= 0.0f && pair.edge < 1e30f)) return "edge strength not finite";
  }
  return nullptr;
}

}  // namespace NFuzz

#endif  // VORT_FUZZ_LISTFIXTURES_H
