// The variational solver on a 640 x 480 pair without matches: the whole
// coarse-to-fine scheme (73 passes at eta 0.95), and one full-size pass of the
// inner iteration as the refinement passes run it (5 x 10 sweeps), each on the
// plain reference path and on the fast path with 1 and 2 threads.
//
// Times are wall-clock (UseRealTime): the fast path's helper threads do not
// show in the process's main-thread CPU time.
#include <benchmark/benchmark.h>

#include <cmath>

#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/Execution.h"

namespace {

constexpr int kW = 640, kH = 480;

// A smooth three-plane texture shifted by (dx, dy).
CTensor<float> frame(double dx, double dy) {
  CTensor<float> f(kW, kH, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const double u = x - dx, v = y - dy, p = 0.7 * c;
        f(x, y, c) = static_cast<float>(128.0 + 45.0 * std::sin(0.031 * u + 0.017 * v + p) +
                                        35.0 * std::cos(0.23 * v - 0.11 * u) +
                                        20.0 * std::sin(0.47 * u + p) * std::cos(0.41 * v - p));
      }
  return f;
}

// Benchmark arguments: path (0 plain, 1 fast), thread count and instruction
// set (0 generic, 1 AVX2, 2 AVX-512; the best supported one below it when the
// processor lacks it); restores the settings when the benchmark ends.
class ExecutionScope {
 public:
  explicit ExecutionScope(const benchmark::State& state) : mSaved(NExecution::settings()) {
    NExecution::settings().path =
        state.range(0) == 0 ? NExecution::Path::plain : NExecution::Path::fast;
    NExecution::settings().threads = static_cast<int>(state.range(1));
    NExecution::settings().isaAuto = false;
    NExecution::settings().isa = static_cast<NExecution::Isa>(state.range(2));
  }
  ~ExecutionScope() { NExecution::settings() = mSaved; }

 private:
  NExecution::Settings mSaved;
};

void pathArguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"fast", "threads", "isa"});
  b->Args({0, 1, 0});
  for (int isa = 0; isa < 3; ++isa) b->Args({1, 1, isa});
  b->Args({1, 2, 2});
}

void BM_warpingGeometric640x480(benchmark::State& state) {
  const ExecutionScope scope(state);
  const CTensor<float> first = frame(0, 0), second = frame(2.5, -1.25);
  CTensor<float> none(kW, kH, 1, 0.0f), flow;
  for (auto _ : state) {
    COpticFlow::warpingGeometric(first, second, flow, none, none, none, nullptr, 0.0f, 9.0f, 300.0f,
                                 3.0f, 0.0f, 0.95f, 5, 5, 1.85f);
    benchmark::DoNotOptimize(flow.data());
  }
  // 68 pyramid passes (levels 67 .. 0) and 5 refinement passes.
  const double passes = 73;
  state.counters["passes"] = passes;
  state.counters["s_per_pass"] = benchmark::Counter(
      passes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_warpingGeometric640x480)
    ->Apply(pathArguments)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_nonlinearIterationFullSize(benchmark::State& state) {
  const ExecutionScope scope(state);
  CTensor<float> first = frame(0, 0), second = frame(0.5, -0.25);
  CTensor<float> none(kW, kH, 1, 0.0f), flow(kW, kH, 2, 0.0f);
  CMatrix<float> mask(kW, kH, 1.0f);
  for (auto _ : state) {
    flow = 0.0f;
    COpticFlow::nonlinearIteration(first, second, mask, none, none, none, flow, nullptr, 9.0f,
                                   300.0f, 3.0f, 0.0f, 5, 10, 1.85f);
    benchmark::DoNotOptimize(flow.data());
  }
}
BENCHMARK(BM_nonlinearIterationFullSize)
    ->Apply(pathArguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
