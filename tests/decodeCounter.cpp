// Loaded by LD_PRELOAD into a run of the vort command: counts the frames
// FFmpeg's decoders hand out (avcodec_receive_frame returning 0) and writes
// the count to the file VORT_DECODE_COUNT names when the process exits. The
// command's video reader is a module loaded with RTLD_LOCAL, so its calls
// reach this definition first (the global scope is searched before the
// module's own), and the real function is looked up in the loaded
// libavcodec by its path.
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

struct AVCodecContext;
struct AVFrame;

namespace {

using ReceiveFrame = int (*)(AVCodecContext*, AVFrame*);

std::atomic<long> decoded{0};

int findCodecLibrary(dl_phdr_info* info, std::size_t, void* path) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "/libavcodec.so") == nullptr)
    return 0;
  *static_cast<std::string*>(path) = info->dlpi_name;
  return 1;
}

ReceiveFrame realReceiveFrame() {
  std::string path;
  dl_iterate_phdr(findCodecLibrary, &path);
  void* library = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  void* function = library != nullptr ? dlsym(library, "avcodec_receive_frame") : nullptr;
  if (function == nullptr) std::abort();
  return reinterpret_cast<ReceiveFrame>(function);
}

struct Report {
  ~Report() {
    const char* path = std::getenv("VORT_DECODE_COUNT");
    if (path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "w")) {
      std::fprintf(file, "%ld\n", decoded.load());
      std::fclose(file);
    }
  }
} report;

}  // namespace

extern "C" int avcodec_receive_frame(AVCodecContext* codec, AVFrame* frame) {
  static const ReceiveFrame real = realReceiveFrame();
  const int status = real(codec, frame);
  if (status == 0) ++decoded;
  return status;
}
