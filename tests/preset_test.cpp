// The fast preset: the same bytes on every execution path (plain, fast with
// any thread count and instruction set), the classic bytes untouched by it,
// and an accuracy on the sample pair close to the faithful engine's.
#include "vort/Preset.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/solver/solverFast.h"
#include "fileTesting.h"
#include "testing.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"
#include "vort/Driver.h"
#include "vort/Execution.h"

namespace {

struct SettingsScope {
  NExecution::Settings saved = NExecution::settings();
  ~SettingsScope() { NExecution::settings() = saved; }
};

// The sample pair of tools/makeSamplePair (320 x 240: a background drifting
// by (1.25, -0.5) and an object moving by (36, 12)) with its ground truth.
struct SamplePair {
  CTensor<float> first, second, truth;
};

const SamplePair& samplePair() {
  static const SamplePair pair = [] {
    const std::string dir = ::testing::TempDir() + "vort_preset_sample_" + std::to_string(getpid());
    const std::string command =
        std::string(VORT_BINARY_DIR) + "/makeSamplePair " + dir + " > /dev/null";
    SamplePair p;
    if (std::system(command.c_str()) != 0) return p;
    p.first.readFromPPM((dir + "/frame10.ppm").c_str());
    p.second.readFromPPM((dir + "/frame11.ppm").c_str());
    COpticFlow::readMiddlebury((dir + "/flow10.flo").c_str(), p.truth);
    std::filesystem::remove_all(dir);
    return p;
  }();
  return pair;
}

CTensor<float> crop(const CTensor<float>& t, int x0, int y0, int w, int h) {
  CTensor<float> out(w, h, t.zSize());
  for (int z = 0; z < t.zSize(); ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out(x, y, z) = t(x0 + x, y0 + y, z);
  return out;
}

// The flow with the calling thread's preset set to `preset` (and put back).
CTensor<float> flowOf(const CTensor<float>& first, const CTensor<float>& second, Preset preset) {
  const Preset saved = NExecution::settings().preset;
  NExecution::settings().preset = preset;
  CTensor<float> flow;
  NDriver::computeFlow(first, second, flow, 0.6f, 9.0f, 3.0f);
  NExecution::settings().preset = saved;
  return flow;
}

bool sameBytes(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

float endpointError(const CTensor<float>& flow, const CTensor<float>& truth) {
  double sum = 0.0;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x)
      sum += std::hypot(flow(x, y, 0) - truth(x, y, 0), flow(x, y, 1) - truth(x, y, 1));
  return static_cast<float>(sum / (flow.xSize() * flow.ySize()));
}

}  // namespace

// A crop that still holds part of the object and its large motion: the plain
// path and the fast one with 1, 2 and 3 threads on every instruction set the
// machine has give the same bytes, and they are not the faithful bytes. Every
// level takes the team, so the red-black sweeps run in stripes of rows on
// levels of all heights (stripes with whole vectors and with single lanes),
// even on a busy machine (no falling back to one thread).
TEST(FastPreset, sameBytesOnEveryPathThreadCountAndInstructionSet) {
  const SamplePair& pair = samplePair();
  ASSERT_GT(pair.first.size(), 0) << "makeSamplePair did not run";
  SettingsScope scope;
  COpticFlow::FastSolverTuning& tuning = COpticFlow::fastSolverTuning();
  const COpticFlow::FastSolverTuning savedTuning = tuning;
  tuning.minThreadedPixels = 1;
  tuning.serialSweepsAfterCongestion = 0;
  const CTensor<float> first = crop(pair.first, 40, 40, 131, 101);
  const CTensor<float> second = crop(pair.second, 40, 40, 131, 101);

  NExecution::settings().path = NExecution::Path::plain;
  NExecution::settings().threads = 1;
  const CTensor<float> reference = flowOf(first, second, Preset::fast);
  const CTensor<float> faithful = flowOf(first, second, Preset::faithful);
  EXPECT_FALSE(sameBytes(reference, faithful)) << "the fast preset ran the faithful schedule";

  NExecution::settings().path = NExecution::Path::fast;
  NExecution::settings().isaAuto = false;
  for (const NExecution::Isa isa :
       {NExecution::Isa::generic, NExecution::Isa::avx2, NExecution::Isa::avx512}) {
    if (!NExecution::supported(isa)) continue;
    for (const int threads : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << NExecution::isaName(isa) << ", " << threads << " threads");
      NExecution::settings().isa = isa;
      NExecution::settings().threads = threads;
      EXPECT_TRUE(sameBytes(reference, flowOf(first, second, Preset::fast)));
    }
  }
  tuning = savedTuning;
}

// The whole sample pair on the default path: the fast preset's errors stay
// within 5 % of the faithful engine's (measured: angular error 4.51 against
// 4.51 degrees, endpoint error 1.008 against 1.009 pixels).
TEST(FastPreset, accuracyOnTheSamplePairCloseToFaithful) {
  const SamplePair& pair = samplePair();
  ASSERT_GT(pair.first.size(), 0) << "makeSamplePair did not run";
  CTensor<float> truth = pair.truth;
  CTensor<float> faithful = flowOf(pair.first, pair.second, Preset::faithful);
  CTensor<float> fast = flowOf(pair.first, pair.second, Preset::fast);
  const float faithfulAngle = COpticFlow::angularError(faithful, truth);
  const float fastAngle = COpticFlow::angularError(fast, truth);
  EXPECT_LE(fastAngle, 1.05f * faithfulAngle) << "faithful " << faithfulAngle;
  EXPECT_LE(endpointError(fast, truth), 1.05f * endpointError(faithful, truth));
}

TEST(FastPreset, presetWordsRoundTrip) {
  for (const Preset preset : {Preset::faithful, Preset::fast}) {
    Preset parsed = preset == Preset::fast ? Preset::faithful : Preset::fast;
    EXPECT_TRUE(parsePreset(presetName(preset), parsed));
    EXPECT_EQ(parsed, preset);
  }
  Preset untouched = Preset::fast;
  for (const char* word : {"", "Fast", "faithful ", "quick"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(parsePreset(word, untouched));
    EXPECT_EQ(untouched, Preset::fast);
  }
}
