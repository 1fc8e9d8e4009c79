// Grid matching kernel for processors with AVX2: eight lanes. Only the
// functions below carry the instruction set, so this file is safe to link
// into a program for any x86-64 processor; the dispatcher calls it only when
// the processor has AVX2. Multiply and add stay separate instructions (no
// FMA), each rounding like the plain code.
#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "matching.h"
#include "matchingFast.h"

namespace NPipeline {
namespace {

#define VORT_TARGET __attribute__((target("avx2")))
#define VORT_LANE_OP static inline __attribute__((target("avx2"), always_inline))

struct Lanes {
  static constexpr int kCount = 8;
  using Vec = __m256;
  using Mask = unsigned;

  VORT_LANE_OP Vec load(const float* p) { return _mm256_loadu_ps(p); }
  VORT_LANE_OP void store(float* p, Vec a) { _mm256_storeu_ps(p, a); }
  VORT_LANE_OP Vec broadcast(float a) { return _mm256_set1_ps(a); }
  VORT_LANE_OP Vec zero() { return _mm256_setzero_ps(); }
  VORT_LANE_OP Vec add(Vec a, Vec b) { return _mm256_add_ps(a, b); }
  VORT_LANE_OP Vec sub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
  VORT_LANE_OP Vec mul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
  // max(a, 0); 0 where a is NaN.
  VORT_LANE_OP Vec positive(Vec a) { return _mm256_max_ps(a, _mm256_setzero_ps()); }
  // Ordered comparisons: false where either side is NaN, as for scalars.
  VORT_LANE_OP Mask greater(Vec a, Vec b) {
    return static_cast<Mask>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_GT_OQ)));
  }
  VORT_LANE_OP Mask greaterEqual(Vec a, Vec b) {
    return static_cast<Mask>(_mm256_movemask_ps(_mm256_cmp_ps(a, b, _CMP_GE_OQ)));
  }
};

#include "matchingKernel.inc"

#undef VORT_LANE_OP
#undef VORT_TARGET

}  // namespace

__attribute__((target("avx2"))) void matchGridRowAvx2(const MatchFrames& frames,
                                                      int y,
                                                      SeedRow& seeds) {
  matchRowAnyZ(frames, y, seeds);
}

}  // namespace NPipeline

#endif
