// How the hot loops run: the plain reference code or the fast code, on how many
// threads, with which instruction set. Every choice gives bit-identical results;
// the settings exist so that tests can compare the paths and benchmarks can
// time them. The program leaves them at their defaults (fast, all processors,
// the best instruction set this processor has).
#ifndef VORT_EXECUTION_H
#define VORT_EXECUTION_H

#include <atomic>
#include <exception>

#include "Preset.h"

namespace NExecution {

enum class Path { plain, fast };

// Instruction sets of the fast path, from the portable one upward.
enum class Isa { generic, avx2, avx512 };

struct Settings {
  Path path = Path::fast;
  int threads = 0;         // 0: one per available processor
  bool isaAuto = true;     // true: the best set the processor supports
  Isa isa = Isa::generic;  // used when isaAuto is false (and supported)
  // Set by another thread to stop the computation: the engine looks at it
  // between steps (frame preparation, matching rows, solver passes) and then
  // throws ECancelled. It never changes the arithmetic of a run it lets finish.
  const std::atomic<bool>* cancel = nullptr;
  // Reach of the matching term in pixels (>= 1), or kReachAuto (vort/Reach.h:
  // chosen from each pair's frame size): motions up to this size are
  // searched for. Unlike the settings above it is part of the method: 80 (the
  // default) and anything below give the +-80 window, larger values change
  // the matches (see src/pipeline/reach.h).
  int reach = 80;
  // The solver's schedule (vort/Preset.h). Part of the method too: faithful
  // (the default) keeps the classic bytes, fast gives other ones.
  Preset preset = Preset::faithful;
};

// Thrown by checkCancelled; prints nothing (the caller asked for it).
class ECancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// The settings of the calling thread (each thread starts from the defaults;
// the engine reads them only in the thread that calls it).
Settings& settings();

// Whether the processor (and the build) supports an instruction set.
bool supported(Isa isa);

// The instruction set the fast path uses under the current settings: the
// chosen one if supported, else the best supported one below it.
Isa activeIsa();

// The thread count the fast path uses under the current settings (at least 1).
int activeThreads();

const char* isaName(Isa isa);

// Whether `cancel` (a Settings::cancel) is set; a null flag never is.
inline bool cancelRequested(const std::atomic<bool>* cancel) {
  return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

// Throws ECancelled when the calling thread's settings carry a set flag.
inline void checkCancelled() {
  if (cancelRequested(settings().cancel)) throw ECancelled();
}

}  // namespace NExecution

#endif  // VORT_EXECUTION_H
