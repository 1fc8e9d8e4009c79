// runFlow on a 640 x 480 pair, stage by stage: smoothing, HOG of both frames,
// confidence, matching (descriptor sums, mean confidence, grid matching, on
// the path runFlow takes under the execution settings) and the solver, plus
// the whole call. The pair is Grove2 from the shared data
// when present, otherwise two synthetic textured frames with a moving square.
//
// Each stage runs on the outputs of the stages before it, prepared once.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "../src/pipeline/matching.h"
#include "vort/Execution.h"
#include "vort/vortmiddlebury.h"
#include "../tests/textureFrame.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

// Opens the file for reading, so one that exists but cannot be read counts as absent and leads to
// the synthetic pair.
bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

// shared/ sits beside the source tree: <tree>/bench/this file -> <tree>/../shared/data.
std::string sharedData() {
  // The path comes from how the compiler was given this file: /a/tree/bench/x.cpp yields
  // /a/tree/../shared/data. A path without "/bench/" in it, such as bench/x.cpp, falls back to a
  // folder relative to the working directory.
  const std::string source = __FILE__;
  const std::string::size_type slash = source.rfind("/bench/");
  if (slash == std::string::npos) return "../shared/data";
  return source.substr(0, slash) + "/../shared/data";
}

struct Pair {
  CTensor<float> first, second;
  std::string name;
};

// Loaded or synthesised on the first call and kept for the whole run. Callers get a const
// reference, so a stage that overwrites its frames has to work on a copy.
const Pair& pair() {
  static const Pair p = [] {
    Pair q;
    const std::string dir = sharedData() + "/middlebury/Grove2/";
    // Both frames must be readable; one alone is not used.
    if (fileExists(dir + "frame10.ppm") && fileExists(dir + "frame11.ppm")) {
      q.first.readFromPPM((dir + "frame10.ppm").c_str());
      q.second.readFromPPM((dir + "frame11.ppm").c_str());
      q.name = "Grove2";
      return q;
    }
    // A static background and a 160 x 160 square moved by (24, 12).
    q.first = textureFrame(kWidth, kHeight, 6, 1);
    // Copied before the square is pasted, so both frames share the same background and differ only
    // where the square sits.
    q.second = q.first;
    const CTensor<float> object = textureFrame(160, 160, 5, 2);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 160; ++y)
        for (int x = 0; x < 160; ++x) {
          q.first(200 + x, 150 + y, c) = object(x, y, c);
          q.second(224 + x, 162 + y, c) = object(x, y, c);
        }
    q.name = "synthetic";
    return q;
  }();
  return p;
}

// Inputs of each stage, computed once by running the stages in order.
struct Stages {
  CTensor<float> first, second;  // smoothed
  CTensor<float> hog1, hog2;
  CMatrix<float> confidence;
  CVector<float> sum1, sum2;
  float meanConfidence;
  CTensor<float> matchU, matchV, matchWeight;
  float gamma;
};

// The first caller pays for every stage, so the benchmarks call this ahead of their timed loop.
// The order below matters: smoothing works in place, and each later step reads what earlier ones
// stored.
const Stages& stages() {
  static const Stages s = [] {
    Stages t;
    t.first = pair().first;
    t.second = pair().second;
    CTensor<float> raw = pair().first;
    // Taken from the unsmoothed frame, hence before smoothPair; a stronger edge measure gives a
    // smaller gamma.
    t.gamma = 3.0f / edgeStrength(raw);
    NPipeline::smoothPair(t.first, t.second, 0.6f);
    computeHOG(t.first, t.hog1);
    computeConfidence(t.first, t.second, t.confidence);
    NPipeline::descriptorSums(t.hog1, t.sum1);
    t.meanConfidence = NPipeline::meanConfidence(t.confidence);
    computeHOG(t.second, t.hog2);
    NPipeline::descriptorSums(t.hog2, t.sum2);
    // Calls the fast path whatever the execution settings say, so the choice of path there does
    // not change which function prepares the solver's matches.
    NPipeline::matchGridFast(t.first, t.second, t.hog1, t.hog2, t.confidence, t.meanConfidence,
                             t.sum1.data(), t.sum2.data(), t.matchU, t.matchV, t.matchWeight);
    return t;
  }();
  return s;
}

void label(benchmark::State& state) { state.SetLabel(pair().name); }

void BM_Smoothing(benchmark::State& state) {
  for (auto _ : state) {
    // smoothPair overwrites its arguments, so each iteration needs fresh raw frames; the time of
    // these copies is part of the result.
    CTensor<float> first = pair().first, second = pair().second;
    NPipeline::smoothPair(first, second, 0.6f);
    benchmark::DoNotOptimize(first.data());
  }
  label(state);
}

void BM_HOG(benchmark::State& state) {
  const Stages& s = stages();
  CTensor<float> first = s.first, second = s.second;
  for (auto _ : state) {
    CTensor<float> hog1, hog2;
    computeHOG(first, hog1);
    computeHOG(second, hog2);
    benchmark::DoNotOptimize(hog2.data());
  }
  label(state);
}

void BM_Confidence(benchmark::State& state) {
  const Stages& s = stages();
  CTensor<float> first = s.first, second = s.second;
  for (auto _ : state) {
    CMatrix<float> confidence;
    computeConfidence(first, second, confidence);
    benchmark::DoNotOptimize(confidence.data());
  }
  label(state);
}

void BM_Matching(benchmark::State& state) {
  const Stages& s = stages();
  int accepted = 0;
  for (auto _ : state) {
    // Sums and mean are recomputed here, though Stages holds them, because their cost belongs to
    // this stage.
    CVector<float> sum1, sum2;
    NPipeline::descriptorSums(s.hog1, sum1);
    const float mean = NPipeline::meanConfidence(s.confidence);
    NPipeline::descriptorSums(s.hog2, sum2);
    CTensor<float> u, v, w;
    const auto matchGrid = NExecution::settings().path == NExecution::Path::fast
                               ? NPipeline::matchGridFast
                               : NPipeline::matchGridPlain;
    matchGrid(s.first, s.second, s.hog1, s.hog2, s.confidence, mean, sum1.data(), sum2.data(), u, v,
              w);
    // Reset per iteration, so the counter reports the matches of one run, those with positive
    // weight, and not a running total.
    accepted = 0;
    for (int i = 0; i < w.size(); ++i) accepted += w.data()[i] > 0.0f;
  }
  state.counters["matches"] = accepted;
  label(state);
}

void BM_Solver(benchmark::State& state) {
  const Stages& s = stages();
  CTensor<float> first = s.first, second = s.second;
  // Copied once, outside the timed loop; the registration below limits the solver to one iteration
  // per run.
  CTensor<float> u = s.matchU, v = s.matchV, w = s.matchWeight;
  for (auto _ : state) {
    CTensor<float> flow;
    NPipeline::solveWithMatches(first, second, flow, u, v, w, 9.0f, s.gamma);
    benchmark::DoNotOptimize(flow.data());
  }
  label(state);
}

void BM_RunFlow(benchmark::State& state) {
  const float gamma = stages().gamma;
  for (auto _ : state) {
    // Takes the raw frames, not the smoothed ones in Stages, since runFlow is given the smoothing
    // width 0.6 itself. The copies are timed too.
    CTensor<float> first = pair().first, second = pair().second, flow;
    runFlow(first, second, flow, 0.6f, 9.0f, gamma);
    benchmark::DoNotOptimize(flow.data());
  }
  label(state);
}

}  // namespace

BENCHMARK(BM_Smoothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HOG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Confidence)->Unit(benchmark::kMillisecond);
// One fixed iteration keeps the library from repeating a slow stage to fill its minimum time; each
// reported time is then a single sample.
BENCHMARK(BM_Matching)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Solver)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RunFlow)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
