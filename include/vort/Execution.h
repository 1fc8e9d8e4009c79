// How the hot loops run: the plain reference code or the fast code, on how many
// threads, with which instruction set. Every choice gives bit-identical results;
// the settings exist so that tests can compare the paths and benchmarks can
// time them. The program leaves them at their defaults (fast, all processors,
// the best instruction set this processor has).
#ifndef VORT_EXECUTION_H
#define VORT_EXECUTION_H

namespace NExecution {

enum class Path { plain, fast };

// Instruction sets of the fast path, from the portable one upward.
enum class Isa { generic, avx2, avx512 };

struct Settings {
  Path path = Path::fast;
  int threads = 0;         // 0: one per available processor
  bool isaAuto = true;     // true: the best set the processor supports
  Isa isa = Isa::generic;  // used when isaAuto is false (and supported)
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

}  // namespace NExecution

#endif  // VORT_EXECUTION_H
