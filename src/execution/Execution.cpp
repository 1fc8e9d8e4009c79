// Execution settings (per calling thread) and processor feature detection.
#include "Execution.h"

#include <thread>

namespace NExecution {

Settings& settings() {
  // Per calling thread: each thread that runs the engine chooses for itself,
  // and the engine reads the settings only in the calling thread.
  thread_local Settings current;
  return current;
}

bool supported(Isa isa) {
  switch (isa) {
    case Isa::generic:
      return true;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    case Isa::avx2:
      return __builtin_cpu_supports("avx2");
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f");
#else
    default:
      return false;
#endif
  }
  return false;
}

Isa activeIsa() {
  const Settings& s = settings();
  Isa wanted = s.isaAuto ? Isa::avx512 : s.isa;
  while (wanted != Isa::generic && !supported(wanted))
    wanted = static_cast<Isa>(static_cast<int>(wanted) - 1);
  return wanted;
}

int activeThreads() {
  const int wanted = settings().threads;
  if (wanted > 0) return wanted;
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::generic:
      return "generic";
    case Isa::avx2:
      return "avx2";
    case Isa::avx512:
      return "avx512";
  }
  return "?";
}

}  // namespace NExecution
