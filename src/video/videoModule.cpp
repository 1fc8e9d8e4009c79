// The entry of the video module (see videoModule.h): the reader of
// videoReader.cpp behind the table. Only this function is exported; the
// module's own copies of everything else stay private to it.
#include "videoModule.h"

namespace {

using NVideo::CVideoReader;
using NVideo::CVideoWriter;
using NVideo::NDetail::ModuleTable;

// A void* carries no type, so these casts hold only for pointers that this table's own functions
// returned as a reader or a writer.
CVideoReader* reader(void* p) { return static_cast<CVideoReader*>(p); }
CVideoWriter* writer(void* p) { return static_cast<CVideoWriter*>(p); }

// The lambdas capture nothing and so convert to plain function pointers; they are needed where a
// member function, a constructor or a delete has to look like a function on a void*.
const ModuleTable kTable = {
    NVideo::NDetail::kModuleVersion,
    sizeof(ModuleTable),
    &NVideo::videoInfo,
    &NVideo::outputSize,
    [](const std::string& path, const NVideo::VideoRange& range) -> void* {
      // This is the module's own CVideoReader, whose constructor starts the decoding thread; the
      // delete below joins it.
      return new CVideoReader(path, range);
    },
    [](const unsigned char* bytes,
       std::size_t size,
       const std::string& name,
       const NVideo::VideoRange& range) -> void* {
      return new CVideoReader(bytes, size, name, range);
    },
    [](void* p) { delete reader(p); },
    [](const void* p) -> const NVideo::VideoInfo& {
      return static_cast<const CVideoReader*>(p)->info();
    },
    [](void* p, long long& number, std::vector<std::uint8_t>& rgb) {
      return reader(p)->next(number, rgb);
    },
    [](void* p, long long& number, CTensor<float>& frame) {
      return reader(p)->next(number, frame);
    },
    [](void* p) { return reader(p)->more(); },
    &NVideo::writesH264,
    [](const std::string& path,
       const std::string& container,
       int width,
       int height,
       int rateNum,
       int rateDen) -> void* {
      return new CVideoWriter(path, container, width, height, rateNum, rateDen);
    },
    [](void* p) { delete writer(p); },
    [](void* p, const std::uint8_t* rgb) { writer(p)->write(rgb); },
    [](void* p) { writer(p)->finish(); },
    &NVideo::joinVideos,
};

}  // namespace

// extern "C" keeps the name unmangled, so that dlsym finds it by kModuleEntry. The table is
// static: the caller must not free it.
extern "C" __attribute__((visibility("default"))) const ModuleTable* vortVideoModule() {
  return &kTable;
}
