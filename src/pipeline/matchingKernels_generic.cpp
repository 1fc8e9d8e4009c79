// Grid matching kernel for any processor: four lanes in the compiler's
// portable vector type (SSE2 on x86-64), element-wise IEEE operations.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "matching.h"
#include "matchingFast.h"

namespace NPipeline {
namespace {

#define VORT_TARGET

struct Lanes {
  static constexpr int kCount = 4;
  typedef float Vec __attribute__((vector_size(16)));
  using Mask = unsigned;

  static Vec load(const float* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(float* p, Vec a) { std::memcpy(p, &a, sizeof a); }
  static Vec broadcast(float a) { return Vec{a, a, a, a}; }
  static Vec zero() { return Vec{0.0f, 0.0f, 0.0f, 0.0f}; }
  static Vec add(Vec a, Vec b) { return a + b; }
  static Vec sub(Vec a, Vec b) { return a - b; }
  static Vec mul(Vec a, Vec b) { return a * b; }
  // max(a, 0); 0 where a is NaN.
  static Vec positive(Vec a) {
    for (int k = 0; k < kCount; ++k) a[k] = a[k] > 0.0f ? a[k] : 0.0f;
    return a;
  }
  // Comparisons are false where either side is NaN, as for scalars.
  static Mask greater(Vec a, Vec b) { return bits(a > b); }
  static Mask greaterEqual(Vec a, Vec b) { return bits(a >= b); }

 private:
  typedef int Bool __attribute__((vector_size(16)));
  static Mask bits(Bool m) {
    Mask result = 0;
    for (int k = 0; k < kCount; ++k)
      if (m[k]) result |= 1u << k;
    return result;
  }
};

#include "matchingKernel.inc"

#undef VORT_TARGET

}  // namespace

void matchGridRowGeneric(const MatchFrames& frames, int y, SeedRow& seeds) {
  matchRowAnyZ(frames, y, seeds);
}

}  // namespace NPipeline
