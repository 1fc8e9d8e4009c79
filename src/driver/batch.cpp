// The batch mode: a list of pairs (and ground truths), a grid of settings
// rated by the average angular error, and a final pass with the best setting.
//
// List file: count N, ground-truth flag 0/1, then N times "frame1 frame2
// [truth]", names without extension, white-space separated, each prefixed with
// the list file's directory (up to and including its last '/', even before a
// name that starts with '/'). Every pair and ground truth is loaded and checked
// before "aae.txt" is created, so a bad list leaves an existing log untouched.
//
// Per setting (sigma, alpha, gammaBase): sum = sum + aae_i in float, average =
// sum / float(N); a setting replaces the best one only when its average is
// strictly smaller (so NaN, from N = 0, never wins and a tie keeps the earlier).
// Each log line goes to "aae.txt" and then to standard output, flushed.
#include <unistd.h>

#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>

#include "COpticFlowPart.h"
#include "Driver.h"
#include "vortmiddlebury.h"

namespace NDriver {
namespace {

// The settings grid: each axis starts at its value and doubles; widen an axis
// by raising its count.
constexpr float kSigmaStart = 0.6f;
constexpr float kAlphaStart = 9.0f;
constexpr float kGammaBaseStart = 3.0f;
constexpr int kSigmaCount = 1;
constexpr int kAlphaCount = 1;
constexpr int kGammaBaseCount = 1;
constexpr float kAxisStep = 2.0f;

constexpr float kInitialBestError = 1e9f;
constexpr float kColourFactor = 1.0f;

struct Pair {
  std::string name1;  // prefixed, no extension: the pair's name
  std::string name2;
  CTensor<float> first;  // as read; flows are computed on copies
  CTensor<float> second;
  CTensor<float> truth;  // empty without ground truth
  float edge = 0.0f;     // edgeStrength(first)
};

// One updating line on standard error while flows are computed, only when
// standard error is a terminal; it is erased before anything else is printed.
class Progress {
 public:
  Progress() : mOn(isatty(STDERR_FILENO) == 1) {}
  void show(const std::string& text) {
    if (mOn) std::cerr << "\r\033[K" << text << std::flush;
  }
  void clear() {
    if (mOn) std::cerr << "\r\033[K" << std::flush;
  }

 private:
  bool mOn;
};

// Writes one line to the log file (a failed stream drops it) and to stdout.
void logLine(std::ofstream& log, const std::string& line) {
  log << line << std::endl;
  std::cout << line << std::endl;
}

template <class T>
std::string format(const T& value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

std::string settingText(float sigma, float alpha, float gammaBase) {
  std::ostringstream text;
  text << sigma << ", " << alpha << ", " << gammaBase << ": ";
  return text.str();
}

// The flow of a pair for one setting, on copies of its frames.
void computeFlow(const Pair& pair,
                 float sigma,
                 float alpha,
                 float gammaBase,
                 CTensor<float>& first,  // output: the smoothed copy of frame 1
                 CTensor<float>& flow) {
  first = pair.first;
  CTensor<float> second(pair.second);
  runFlow(first, second, flow, sigma, alpha, gammaForPair(gammaBase, pair.edge));
}

bool listError(const std::string& listPath, const std::string& what) {
  std::cerr << "vortmiddlebury: list file '" << listPath << "' " << what << std::endl;
  return false;
}

// Reads the list and every file it names. False after one line on standard
// error (the readers print their own message and throw).
bool loadPairs(const std::string& listPath, bool& withTruth, std::deque<Pair>& pairs) {
  std::ifstream list(listPath);
  if (!list) return listError(listPath, "cannot be opened");
  const std::string::size_type slash = listPath.rfind('/');
  if (slash == std::string::npos)
    return listError(listPath,
                     "has no directory part, which names are taken relative to; name a list in "
                     "the current folder as './" +
                         listPath + "'");
  const std::string prefix = listPath.substr(0, slash + 1);

  int count = 0;
  if (!(list >> count >> withTruth))
    return listError(listPath,
                     "does not begin with the number of pairs and a ground-truth flag 0 or 1");
  if (count < 0)
    return listError(listPath, "gives a negative number of pairs (" + format(count) + ")");

  for (int i = 0; i < count; ++i) {
    const auto endsEarly = [&]() {
      return listError(
          listPath, "ends after " + format(i) + " of the " + format(count) + " pairs it announces");
    };
    pairs.emplace_back();
    Pair& pair = pairs.back();
    std::string name;
    if (!(list >> name)) return endsEarly();
    pair.name1 = prefix + name;
    const std::string path1 = pair.name1 + ".ppm";
    pair.first.readFromPPM(path1.c_str());
    if (!frameSizeUsable(pair.first, path1)) return false;
    pair.edge = edgeStrength(pair.first);
    if (!(list >> name)) return endsEarly();
    pair.name2 = prefix + name;
    const std::string path2 = pair.name2 + ".ppm";
    pair.second.readFromPPM(path2.c_str());
    if (!framesMatch(pair.first, path1, pair.second, path2)) return false;
    if (!withTruth) continue;
    if (!(list >> name)) return endsEarly();
    const std::string truthPath = prefix + name + ".flo";
    COpticFlow::readMiddlebury(truthPath.c_str(), pair.truth);
    if (!truthMatches(pair.first, path1, pair.truth, truthPath)) return false;
  }
  return true;
}

}  // namespace

int runBatch(const char* listPath) {
  bool withTruth = false;
  std::deque<Pair> pairs;
  if (!loadPairs(listPath, withTruth, pairs)) return 1;
  const int count = static_cast<int>(pairs.size());

  std::ofstream log("aae.txt");
  if (!log)
    std::cerr << "vortmiddlebury: warning: cannot create aae.txt in the working directory; "
                 "its lines go to standard output only"
              << std::endl;
  Progress progress;

  float bestSigma = kSigmaStart, bestAlpha = kAlphaStart, bestGammaBase = kGammaBaseStart;
  float bestError = kInitialBestError;
  float sigma = kSigmaStart;
  for (int s = 0; s < kSigmaCount; ++s, sigma *= kAxisStep) {
    float alpha = kAlphaStart;
    for (int a = 0; a < kAlphaCount; ++a, alpha *= kAxisStep) {
      float gammaBase = kGammaBaseStart;
      for (int g = 0; g < kGammaBaseCount; ++g, gammaBase *= kAxisStep) {
        const std::string setting = settingText(sigma, alpha, gammaBase);
        logLine(log, setting);
        float sum = 0.0f;
        for (int i = 0; i < count; ++i) {
          Pair& pair = pairs[i];
          progress.show("search " + setting + "pair " + format(i + 1) + "/" + format(count) + " " +
                        pair.name1);
          CTensor<float> first, flow;
          computeFlow(pair, sigma, alpha, gammaBase, first, flow);
          progress.clear();
          if (!withTruth) continue;
          const float error = COpticFlow::angularError(flow, pair.truth);
          sum = sum + error;
          logLine(log, pair.name1 + ": " + format(error));
        }
        const float average = sum / static_cast<float>(count);
        logLine(log, "Average: " + format(average));
        if (bestError > average) {
          bestSigma = sigma;
          bestAlpha = alpha;
          bestGammaBase = gammaBase;
          bestError = average;
        }
      }
    }
  }
  logLine(log, "Best: " + settingText(bestSigma, bestAlpha, bestGammaBase) + format(bestError));

  bool allWritten = true;
  for (int i = 0; i < count; ++i) {
    const Pair& pair = pairs[i];
    progress.show("final pass: pair " + format(i + 1) + "/" + format(count) + " " + pair.name1);
    const std::clock_t start = std::clock();
    CTensor<float> first, flow;
    computeFlow(pair, bestSigma, bestAlpha, bestGammaBase, first, flow);
    const std::clock_t end = std::clock();
    progress.clear();
    logLine(log, format(static_cast<double>(end - start) / 1000000.0));
    CTensor<float> picture(first.xSize(), first.ySize(), 3);
    COpticFlow::flowToImage(flow, picture, kColourFactor);
    if (!picture.writeToPPM((pair.name1 + "VORT.ppm").c_str())) allWritten = false;
    if (!COpticFlow::writeMiddlebury(flow, (pair.name1 + ".flo").c_str())) allWritten = false;
  }
  return allWritten ? 0 : 1;
}

}  // namespace NDriver
