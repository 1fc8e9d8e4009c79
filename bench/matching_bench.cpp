// Grid matching on a 640 x 480 pair: the plain reference path against the
// fast path on every instruction set this processor has, with 1 and 2
// threads. The pair is the folder named by VORT_MATCH_PAIR (frame10.ppm and
// frame11.ppm; e.g. the 1920 x 1080 pair of bench/scalePair, with
// --benchmark_filter=fast since the plain path takes hours there), else Grove2
// from the shared data when present, otherwise two synthetic textured frames
// with a moving square. Wall-clock times; the
// machine may be shared, so each case is repeated and the median is the
// figure to read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "../src/pipeline/matching.h"
#include "vort/Execution.h"
#include "vort/vortmiddlebury.h"
#include "../tests/textureFrame.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

// shared/ sits beside the source tree: <tree>/bench/this file -> <tree>/../shared/data.
std::string sharedData() {
  const std::string source = __FILE__;
  const std::string::size_type slash = source.rfind("/bench/");
  if (slash == std::string::npos) return "../shared/data";
  return source.substr(0, slash) + "/../shared/data";
}

// The matching's inputs: smoothed frames, HOG tensors, confidence, sums.
struct Input {
  std::string name;
  CTensor<float> first, second, hog1, hog2;
  CMatrix<float> confidence;
  CVector<float> sum1, sum2;
  float meanConfidence = 0.0f;
};

const Input& input() {
  static const Input in = [] {
    Input i;
    const char* pair = std::getenv("VORT_MATCH_PAIR");
    const std::string dir =
        pair != nullptr ? std::string(pair) + "/" : sharedData() + "/middlebury/Grove2/";
    if (std::ifstream(dir + "frame10.ppm").good() && std::ifstream(dir + "frame11.ppm").good()) {
      i.first.readFromPPM((dir + "frame10.ppm").c_str());
      i.second.readFromPPM((dir + "frame11.ppm").c_str());
      i.name = pair != nullptr ? pair : "Grove2";
    } else {
      // A static background and a 160 x 160 square moved by (24, 12).
      i.first = textureFrame(kWidth, kHeight, 6, 1);
      i.second = i.first;
      const CTensor<float> object = textureFrame(160, 160, 5, 2);
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 160; ++y)
          for (int x = 0; x < 160; ++x) {
            i.first(200 + x, 150 + y, c) = object(x, y, c);
            i.second(224 + x, 162 + y, c) = object(x, y, c);
          }
      i.name = "synthetic";
    }
    NPipeline::smoothPair(i.first, i.second, 0.6f);
    computeHOG(i.first, i.hog1);
    computeConfidence(i.first, i.second, i.confidence);
    NPipeline::descriptorSums(i.hog1, i.sum1);
    i.meanConfidence = NPipeline::meanConfidence(i.confidence);
    computeHOG(i.second, i.hog2);
    NPipeline::descriptorSums(i.hog2, i.sum2);
    return i;
  }();
  return in;
}

using MatchFunction = void (*)(const CTensor<float>&,
                               const CTensor<float>&,
                               const CTensor<float>&,
                               const CTensor<float>&,
                               const CMatrix<float>&,
                               float,
                               const float*,
                               const float*,
                               CTensor<float>&,
                               CTensor<float>&,
                               CTensor<float>&);

void runMatching(benchmark::State& state, MatchFunction match, NExecution::Isa isa, int threads) {
  const Input& in = input();
  NExecution::Settings& settings = NExecution::settings();
  const NExecution::Settings saved = settings;
  settings.isaAuto = false;
  settings.isa = isa;
  settings.threads = threads;
  int accepted = 0;
  for (auto _ : state) {
    CTensor<float> u, v, w;
    match(in.first, in.second, in.hog1, in.hog2, in.confidence, in.meanConfidence, in.sum1.data(),
          in.sum2.data(), u, v, w);
    accepted = 0;
    for (int i = 0; i < w.size(); ++i) accepted += w.data()[i] > 0.0f;
  }
  settings = saved;
  state.counters["matches"] = accepted;
  state.SetLabel(in.name);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("Matching/plain", runMatching, NPipeline::matchGridPlain,
                               NExecution::Isa::generic, 1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly(true);
  for (const NExecution::Isa isa :
       {NExecution::Isa::generic, NExecution::Isa::avx2, NExecution::Isa::avx512}) {
    if (!NExecution::supported(isa)) continue;
    for (const int threads : {1, 2}) {
      const std::string name = std::string("Matching/fast/") + NExecution::isaName(isa) +
                               "/threads:" + std::to_string(threads);
      benchmark::RegisterBenchmark(name.c_str(), runMatching, NPipeline::matchGridFast, isa,
                                   threads)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(7)
          ->ReportAggregatesOnly(true);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
