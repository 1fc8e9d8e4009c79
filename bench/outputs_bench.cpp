// What each output of a pair costs: the time to encode and write the forward
// and backward flows of one pair in every format (.flo, KITTI 16-bit PNG, xy
// JPEG, xy PNG), the colour pictures and the two consistency masks, with the
// bytes written as counters. The flows are read from VORT_BENCH_FLOW and
// VORT_BENCH_BACKWARD (.flo files, e.g. of a 1920 x 1080 pair, as
// tools/bench.sh makes them); without them, a smooth synthetic 1920 x 1080
// flow stands in.
//
//   VORT_BENCH_FLOW=f.flo VORT_BENCH_BACKWARD=f_bw.flo build/bench/outputs_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "vort/COpticFlowPart.h"
#include "vort/FlowFormats.h"
#include "vort/Image.h"

namespace {

struct Flows {
  CTensor<float> forward, backward;
};

CTensor<float> syntheticFlow(double sign) {
  CTensor<float> flow(1920, 1080, 2);
  for (int y = 0; y < 1080; ++y)
    for (int x = 0; x < 1920; ++x) {
      flow(x, y, 0) = static_cast<float>(sign * (4.0 + 3.0 * std::sin(x / 97.0 + y / 211.0)));
      flow(x, y, 1) = static_cast<float>(sign * (1.5 * std::cos(y / 53.0 - x / 301.0)));
    }
  return flow;
}

const Flows& flows() {
  static const Flows f = [] {
    Flows g;
    const char* forward = std::getenv("VORT_BENCH_FLOW");
    const char* backward = std::getenv("VORT_BENCH_BACKWARD");
    if (forward != nullptr && backward != nullptr) {
      COpticFlow::readMiddlebury(forward, g.forward);
      COpticFlow::readMiddlebury(backward, g.backward);
    } else {
      g.forward = syntheticFlow(1.0);
      g.backward = syntheticFlow(-1.0);
    }
    return g;
  }();
  return f;
}

std::string scratch(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("vort_outputs_bench_" + std::to_string(getpid()) + "_" + name))
      .string();
}

// Runs `write(flow, path)` for the forward and the backward flow per
// iteration; counts the bytes of one pair.
void pairOutput(benchmark::State& state,
                const std::function<void(CTensor<float>&, CTensor<float>&, const std::string&)>&
                    write,
                int files) {
  Flows f = flows();
  const std::string base = scratch("pair");
  double bytes = 0.0;
  for (auto _ : state) {
    write(f.forward, f.backward, base);
  }
  for (int i = 0; i < files; ++i) {
    const std::string path = base + std::to_string(i);
    if (std::filesystem::exists(path)) bytes += static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
  }
  state.counters["bytes_per_pair"] = bytes;
}

void BM_flo(benchmark::State& state) {
  pairOutput(state,
             [](CTensor<float>& fw, CTensor<float>& bw, const std::string& base) {
               NImage::writeFlow(fw, base + "0");
               NImage::writeFlow(bw, base + "1");
             },
             2);
}

void BM_kitti(benchmark::State& state) {
  pairOutput(state,
             [](CTensor<float>& fw, CTensor<float>& bw, const std::string& base) {
               NFlowFormats::writeKitti(fw, base + "0");
               NFlowFormats::writeKitti(bw, base + "1");
             },
             2);
}

void xy(benchmark::State& state, bool jpeg) {
  pairOutput(state,
             [jpeg](CTensor<float>& fw, CTensor<float>& bw, const std::string& base) {
               int i = 0;
               for (CTensor<float>* flow : {&fw, &bw})
                 for (int plane = 0; plane < 2; ++plane) {
                   const auto image =
                       NFlowFormats::xyImage(*flow, plane, NFlowFormats::kDefaultBound);
                   const std::string path = base + std::to_string(i++);
                   if (jpeg)
                     NFlowFormats::writeGreyJPEG(image, path);
                   else
                     NFlowFormats::writeGreyPNG(image, path);
                 }
             },
             4);
}
void BM_xyJpg(benchmark::State& state) { xy(state, true); }
void BM_xyPng(benchmark::State& state) { xy(state, false); }

void BM_pictures(benchmark::State& state) {
  pairOutput(state,
             [](CTensor<float>& fw, CTensor<float>& bw, const std::string& base) {
               int i = 0;
               for (CTensor<float>* flow : {&fw, &bw}) {
                 CTensor<float> picture(flow->xSize(), flow->ySize(), 3);
                 COpticFlow::flowToImage(*flow, picture, 4.0f);
                 NImage::writePNG(picture, base + std::to_string(i++));
               }
             },
             2);
}

void BM_consistencyMasks(benchmark::State& state) {
  pairOutput(state,
             [](CTensor<float>& fw, CTensor<float>& bw, const std::string& base) {
               NFlowFormats::writeGreyPNG(NFlowFormats::consistency(fw, bw), base + "0");
               NFlowFormats::writeGreyPNG(NFlowFormats::consistency(bw, fw), base + "1");
             },
             2);
}

}  // namespace

BENCHMARK(BM_flo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_kitti)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xyJpg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xyPng)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pictures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_consistencyMasks)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
