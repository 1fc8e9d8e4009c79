// The video reader as a loadable module. FFmpeg's libraries pull in a hundred
// more shared libraries (codecs, TLS, fonts, ...) whose loading and relocation
// cost a program tens of milliseconds at every start, so the vort command
// links none of them: videoLoader.cpp loads the module, which holds the real
// reader (videoReader.cpp and the rest of src/video) with the libraries, the
// first time a video is read. The module and the command are built together;
// the table's version and size catch a module left over from another build.
#ifndef VORT_VIDEO_MODULE_H
#define VORT_VIDEO_MODULE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vort/Video.h"

namespace NVideo {
namespace NDetail {

constexpr int kModuleVersion = 2;
constexpr const char* kModuleFile = "vort-video.so";
constexpr const char* kModuleEntry = "vortVideoModule";

// NVideo's functions, and a reader's methods on an opaque reader made by
// `open` or `openBytes` and released by `close`. They throw what the
// functions of Video.h throw.
struct ModuleTable {
  int version;
  std::size_t size;
  VideoInfo (*videoInfo)(const std::string& path, const VideoRange& range, bool countPackets);
  void (*outputSize)(const std::string& path,
                     const VideoRange& range,
                     int width,
                     int height,
                     int& outWidth,
                     int& outHeight);
  void* (*open)(const std::string& path, const VideoRange& range);
  void* (*openBytes)(const unsigned char* bytes,
                     std::size_t size,
                     const std::string& name,
                     const VideoRange& range);
  void (*close)(void* reader);
  const VideoInfo& (*info)(const void* reader);
  bool (*nextRgb)(void* reader, long long& number, std::vector<std::uint8_t>& rgb);
  bool (*nextTensor)(void* reader, long long& number, CTensor<float>& frame);
  bool (*more)(void* reader);
};

typedef const ModuleTable* (*ModuleEntry)();

}  // namespace NDetail
}  // namespace NVideo

#endif  // VORT_VIDEO_MODULE_H
