// Cost per sample of the filters on a 640 x 480 x 3 frame. The recursive
// smoothing and the box filters should cost the same for every sigma and
// window size; the mask convolution grows with the number of taps.
// "per_sample" is the processor time per element of the tensor.
#include <benchmark/benchmark.h>

#include "vort/CFilter.h"
#include "vort/CTensor.h"
#include "vort/NFilter.h"

namespace {

constexpr int kWidth = 640, kHeight = 480, kPlanes = 3;

CTensor<float> frame() {
  CTensor<float> t(kWidth, kHeight, kPlanes);
  for (int i = 0; i < t.size(); ++i) t.data()[i] = static_cast<float>((i % 9973) * 31 % 256);
  return t;
}

// Seconds per element of the tensor (printed as e.g. "2.5n", nanoseconds).
void perSample(benchmark::State& state, int samples) {
  state.counters["per_sample"] = benchmark::Counter(
      static_cast<double>(samples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// range(0): 0 = x, 1 = y, 2 = z; range(1): sigma in tenths (CSmooth, precision 3).
void BM_GaussianMask(benchmark::State& state) {
  const CTensor<float> source = frame();
  CTensor<float> result(kWidth, kHeight, kPlanes);
  const CSmooth<float> mask(static_cast<float>(state.range(1)) / 10.0f, 3.0f);
  for (auto _ : state) {
    if (state.range(0) == 0) NFilter::filter(source, result, mask, 1, 1);
    if (state.range(0) == 1) NFilter::filter(source, result, 1, mask, 1);
    if (state.range(0) == 2) NFilter::filter(source, result, 1, 1, mask);
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["taps"] = mask.size();
  perSample(state, source.size());
}
BENCHMARK(BM_GaussianMask)->ArgsProduct({{0, 1, 2}, {6, 10, 20, 40}});

// range(0): axis as above; range(1): derivative mask size.
void BM_DerivativeMask(benchmark::State& state) {
  const CTensor<float> source = frame();
  CTensor<float> result(kWidth, kHeight, kPlanes);
  const CDerivative<float> mask(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (state.range(0) == 0) NFilter::filter(source, result, mask, 1, 1);
    if (state.range(0) == 1) NFilter::filter(source, result, 1, mask, 1);
    benchmark::DoNotOptimize(result.data());
  }
  perSample(state, source.size());
}
BENCHMARK(BM_DerivativeMask)->ArgsProduct({{0, 1}, {3, 5}});

// range(0): 0 = x, 1 = y; range(1): sigma in tenths. Smooths in place, over
// and over: the values stay in 0..255, so no denormals creep in.
void BM_RecursiveSmooth(benchmark::State& state) {
  CTensor<float> data = frame();
  const float sigma = static_cast<float>(state.range(1)) / 10.0f;
  for (auto _ : state) {
    if (state.range(0) == 0) NFilter::recursiveSmoothX(data, sigma);
    if (state.range(0) == 1) NFilter::recursiveSmoothY(data, sigma);
    benchmark::DoNotOptimize(data.data());
  }
  perSample(state, data.size());
}
BENCHMARK(BM_RecursiveSmooth)->ArgsProduct({{0, 1}, {6, 20, 80, 320}});

// range(0): 0 = x, 1 = y; range(1): window size.
void BM_BoxFilter(benchmark::State& state) {
  const CTensor<float> source = frame();
  CTensor<float> result(kWidth, kHeight, kPlanes);
  const int window = static_cast<int>(state.range(1));
  for (auto _ : state) {
    if (state.range(0) == 0) NFilter::boxFilterX(source, result, window);
    if (state.range(0) == 1) NFilter::boxFilterY(source, result, window);
    benchmark::DoNotOptimize(result.data());
  }
  perSample(state, source.size());
}
BENCHMARK(BM_BoxFilter)->ArgsProduct({{0, 1}, {3, 7, 31, 101}});

// One pyramid step: area (0), weighted (1) downsampling by 0.95 and bilinear
// enlarging by 1/0.95 (2). Per sample of the full-size frame.
void BM_Resample(benchmark::State& state) {
  const CTensor<float> source = frame();
  CTensor<float> weights(kWidth, kHeight, kPlanes, 1.0f);
  const int w = static_cast<int>(kWidth * 0.95), h = static_cast<int>(kHeight * 0.95);
  for (auto _ : state) {
    state.PauseTiming();
    CTensor<float> data = source;
    if (state.range(0) == 2) data.downsample(w, h);
    state.ResumeTiming();
    if (state.range(0) == 0) data.downsample(w, h);
    if (state.range(0) == 1) data.downsample(w, h, weights);
    if (state.range(0) == 2) data.upsampleBilinear(kWidth, kHeight);
    benchmark::DoNotOptimize(data.data());
  }
  perSample(state, source.size());
}
BENCHMARK(BM_Resample)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
