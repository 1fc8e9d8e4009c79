// The fast preset's promise on the benchmark pairs with ground truth
// (../shared/data, or VORT_SHARED_DATA): `vort flow --preset fast` stays within
// 2 % of `--preset faithful` on each set's mean error (angular for Middlebury,
// endpoint for Sintel) and within 5 % on every pair. The errors are those of
// tools/accuracy.py: over the pixels of known ground truth, in double. Skipped
// without the data.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "programRun.h"
#include "testing.h"
#include "vort/COpticFlowPart.h"
#include "vort/CTensor.h"

namespace {

std::string sharedData() {
  const char* shared = std::getenv("VORT_SHARED_DATA");
  return shared != nullptr && *shared != '\0' ? shared : VORT_SHARED_DATA;
}

// The pairs of a set's list.txt: "count 1" then "first second truth" per pair.
std::vector<std::vector<std::string>> pairsOf(const std::string& folder) {
  std::ifstream list(folder + "/list.txt");
  std::vector<std::vector<std::string>> pairs;
  int count = 0, unused = 0;
  if (!(list >> count >> unused)) return pairs;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> names(3);
    if (!(list >> names[0] >> names[1] >> names[2])) break;
    for (std::string& name : names) name = folder + "/" + name;
    pairs.push_back(names);
  }
  return pairs;
}

// Mean angular (degrees) or endpoint error over the known pixels.
double meanError(const CTensor<float>& flow, const CTensor<float>& truth, bool angular) {
  double sum = 0.0;
  long long known = 0;
  for (int y = 0; y < truth.ySize(); ++y)
    for (int x = 0; x < truth.xSize(); ++x) {
      const double gu = truth(x, y, 0), gv = truth(x, y, 1);
      if (!(std::abs(gu) <= 1e9 && std::abs(gv) <= 1e9)) continue;
      const double u = flow(x, y, 0), v = flow(x, y, 1);
      if (angular) {
        const double c =
            (u * gu + v * gv + 1.0) / std::sqrt((u * u + v * v + 1.0) * (gu * gu + gv * gv + 1.0));
        sum += std::acos(std::fmin(1.0, std::fmax(-1.0, c))) * 180.0 / M_PI;
      } else {
        sum += std::hypot(u - gu, v - gv);
      }
      ++known;
    }
  return known > 0 ? sum / static_cast<double>(known) : 0.0;
}

double errorOf(const std::vector<std::string>& pair,
               const char* preset,
               bool angular,
               const ScratchDir& scratch) {
  const std::string out = scratch / "flow.flo";
  const std::string command = std::string(VORT_COMMAND) + " flow " + pair[0] + ".ppm " + pair[1] +
                              ".ppm -o " + out + " --quiet --preset " + preset;
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return 0.0;
  }
  CTensor<float> flow, truth;
  COpticFlow::readMiddlebury(out.c_str(), flow);
  COpticFlow::readMiddlebury((pair[2] + ".flo").c_str(), truth);
  return meanError(flow, truth, angular);
}

}  // namespace

TEST(PresetAccuracy, fastWithinTwoPercentOnMeansAndFiveOnEveryPair) {
  struct Set {
    const char* name;
    bool angular;
  };
  bool any = false;
  ScratchDir scratch;
  for (const Set set : {Set{"middlebury", true}, Set{"sintel", false}}) {
    const auto pairs = pairsOf(sharedData() + "/" + set.name);
    if (pairs.empty()) continue;
    any = true;
    double faithfulSum = 0.0, fastSum = 0.0;
    for (const auto& pair : pairs) {
      SCOPED_TRACE(pair[0]);
      const double faithful = errorOf(pair, "faithful", set.angular, scratch);
      const double fast = errorOf(pair, "fast", set.angular, scratch);
      EXPECT_LE(fast, 1.05 * faithful) << "faithful " << faithful;
      faithfulSum += faithful;
      fastSum += fast;
    }
    EXPECT_LE(fastSum, 1.02 * faithfulSum)
        << set.name << ": faithful mean " << faithfulSum / pairs.size() << ", fast mean "
        << fastSum / pairs.size();
  }
  if (!any) GTEST_SKIP() << "no benchmark pairs in " << sharedData();
}
