// Grid matching kernel for processors with AVX-512F: sixteen lanes. Only the
// functions below carry the instruction set, so this file is safe to link
// into a program for any x86-64 processor; the dispatcher calls it only when
// the processor has AVX-512F. Multiply and add stay separate instructions (no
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

#define VORT_TARGET __attribute__((target("avx512f")))
#define VORT_LANE_OP static inline __attribute__((target("avx512f"), always_inline))

struct Lanes {
  static constexpr int kCount = 16;
  using Vec = __m512;
  using Mask = unsigned;

  VORT_LANE_OP Vec load(const float* p) { return _mm512_loadu_ps(p); }
  VORT_LANE_OP void store(float* p, Vec a) { _mm512_storeu_ps(p, a); }
  VORT_LANE_OP Vec broadcast(float a) { return _mm512_set1_ps(a); }
  VORT_LANE_OP Vec zero() { return _mm512_setzero_ps(); }
  VORT_LANE_OP Vec add(Vec a, Vec b) { return _mm512_add_ps(a, b); }
  VORT_LANE_OP Vec sub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
  VORT_LANE_OP Vec mul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
  // max(a, 0); 0 where a is NaN.
  VORT_LANE_OP Vec positive(Vec a) {
    // The masked form: the plain one trips a false uninitialised warning in GCC 12.
    return _mm512_maskz_max_ps(0xFFFF, a, _mm512_setzero_ps());
  }
  // Ordered comparisons: false where either side is NaN, as for scalars.
  VORT_LANE_OP Mask greater(Vec a, Vec b) {
    return static_cast<Mask>(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ));
  }
  VORT_LANE_OP Mask greaterEqual(Vec a, Vec b) {
    return static_cast<Mask>(_mm512_cmp_ps_mask(a, b, _CMP_GE_OQ));
  }
};

#include "matchingKernel.inc"

#undef VORT_LANE_OP
#undef VORT_TARGET

}  // namespace

__attribute__((target("avx512f"))) void matchGridRowAvx512(const MatchFrames& frames,
                                                           int y,
                                                           SeedRow& seeds) {
  matchRowAnyZ(frames, y, seeds);
}

}  // namespace NPipeline

#endif
