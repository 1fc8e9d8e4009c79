// The per-pixel kernels of the fast inner iteration, compiled for the generic
// x86-64 (or other) instruction set, for AVX2 and for AVX-512; the caller picks
// one at run time by the execution settings and what the processor supports.
//
// Vectorising the square roots needs -fno-math-errno for this file (set in
// CMakeLists.txt): errno is never read, and the roots are the same. The
// compiler's loop vectorizer is asked for by the optimize pragma below; -O2
// alone vectorises only loops whose length is a multiple of the vector width.
// Everything after the pragmas is file-local, so no function compiled for a
// wider instruction set can stand in for a generic one at link time.
#include "solverKernels.h"

#include <cstddef>

#include "solverThreads.h"

#if defined(__x86_64__) || defined(__SSE__)
#include <xmmintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#define VORT_IVDEP _Pragma("GCC ivdep")
#else
#define VORT_IVDEP
#endif

namespace COpticFlow {

namespace {

#if defined(__GNUC__)
#define VORT_SWEEP_INLINE inline __attribute__((always_inline))
#else
#define VORT_SWEEP_INLINE inline
#endif
#if defined(__GNUC__) && !defined(__clang__)
#define VORT_NO_TRAPS __attribute__((optimize("no-trapping-math")))
#else
#define VORT_NO_TRAPS
#endif

namespace generic {
constexpr int kSweepWidths[2] = {4, 4};
#include "solverKernels.inc"
}  // namespace generic

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORT_SOLVER_KERNELS_X86 1

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
constexpr int kSweepWidths[2] = {8, 8};
#include "solverKernels.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
constexpr int kSweepWidths[2] = {8, 16};
#include "solverKernels.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // x86-64

}  // namespace

const SolverKernels& solverKernels(NExecution::Isa isa) {
#if defined(VORT_SOLVER_KERNELS_X86)
  switch (isa) {
    case NExecution::Isa::avx512:
      return avx512::kKernels;
    case NExecution::Isa::avx2:
      return avx2::kKernels;
    case NExecution::Isa::generic:
      break;
  }
#else
  (void)isa;
#endif
  return generic::kKernels;
}

}  // namespace COpticFlow
