// The batch mode: a list of pairs (and ground truths), a grid of settings
// rated by the average angular error, and a final pass with the best setting.
// Every pair and ground truth is loaded and checked (loadPairList) before
// "aae.txt" is created, so a bad list leaves an existing log untouched; so
// does a list whose outputs would overwrite one of its inputs.
//
// Per setting (sigma, alpha, gammaBase): sum = sum + aae_i in float, average =
// sum / float(N); a setting replaces the best one only when its average is
// strictly smaller (so NaN, from N = 0, never wins and a tie keeps the earlier).
// Each log line goes to "aae.txt" and then to standard output, flushed. A log
// that cannot be created or written is only warned about: standard output
// still receives every line, and a log that broke off midway is removed rather
// than left looking like the log of a shorter run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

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

// "aae.txt" in the working directory. Every line also goes to standard
// output, so a log that fails costs the copy only: one warning, and a regular
// file that broke off midway is removed.
class Log {
 public:
  static constexpr const char* kName = "aae.txt";

  Log() : mFile(kName) {
    if (!mFile)
      std::cerr << "vortmiddlebury: warning: cannot create " << kName
                << " in the working directory; its lines go to standard output only" << std::endl;
  }
  void line(const std::string& text) {
    if (mFile.is_open()) {
      mFile << text << std::endl;
      if (!mFile) drop();
    }
    std::cout << text << std::endl;
  }

 private:
  void drop() {
    const int error = errno;
    mFile.close();
    struct stat info;
    const bool removed =
        stat(kName, &info) == 0 && S_ISREG(info.st_mode) && std::remove(kName) == 0;
    std::cerr << "vortmiddlebury: warning: cannot write " << kName << " ("
              << (error != 0 ? std::strerror(error) : "write failed") << ")"
              << (removed ? "; the incomplete file is removed" : "")
              << "; its lines go to standard output only" << std::endl;
  }

  std::ofstream mFile;
};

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
void computeFlow(const ListPair& pair,
                 float sigma,
                 float alpha,
                 float gammaBase,
                 CTensor<float>& first,  // output: the smoothed copy of frame 1
                 CTensor<float>& flow) {
  first = pair.first;
  CTensor<float> second(pair.second);
  runFlow(first, second, flow, sigma, alpha, gammaForPair(gammaBase, pair.edge));
}

}  // namespace

int runBatch(const char* listPath) {
  PairList list;
  if (!loadPairList(listPath, list)) return 1;
  const bool withTruth = list.withTruth;
  std::deque<ListPair>& pairs = list.pairs;
  const int count = static_cast<int>(pairs.size());

  // Sintel-style names give frame and flow one base name: the final pass
  // would write a pair's flow over its own ground truth.
  std::vector<std::string> inputs{listPath}, outputs{Log::kName};
  for (const ListPair& pair : pairs) {
    inputs.insert(inputs.end(), {pair.name1 + ".ppm", pair.name2 + ".ppm"});
    if (withTruth) inputs.push_back(pair.truthPath);
    outputs.insert(outputs.end(), {pair.name1 + "VORT.ppm", pair.name1 + ".flo"});
  }
  std::string output, input;
  if (overwrittenInput(outputs, inputs, output, input)) {
    refuseOverwrite("vortmiddlebury", output, input);
    return 1;
  }

  Log log;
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
        log.line(setting);
        float sum = 0.0f;
        for (int i = 0; i < count; ++i) {
          ListPair& pair = pairs[i];
          progress.show("search " + setting + "pair " + format(i + 1) + "/" + format(count) + " " +
                        pair.name1);
          CTensor<float> first, flow;
          computeFlow(pair, sigma, alpha, gammaBase, first, flow);
          progress.clear();
          if (!withTruth) continue;
          const float error = COpticFlow::angularError(flow, pair.truth);
          sum = sum + error;
          log.line(pair.name1 + ": " + format(error));
        }
        const float average = sum / static_cast<float>(count);
        log.line("Average: " + format(average));
        if (bestError > average) {
          bestSigma = sigma;
          bestAlpha = alpha;
          bestGammaBase = gammaBase;
          bestError = average;
        }
      }
    }
  }
  log.line("Best: " + settingText(bestSigma, bestAlpha, bestGammaBase) + format(bestError));

  bool allWritten = true;
  for (int i = 0; i < count; ++i) {
    const ListPair& pair = pairs[i];
    progress.show("final pass: pair " + format(i + 1) + "/" + format(count) + " " + pair.name1);
    const std::clock_t start = std::clock();
    CTensor<float> first, flow;
    computeFlow(pair, bestSigma, bestAlpha, bestGammaBase, first, flow);
    const std::clock_t end = std::clock();
    progress.clear();
    log.line(format(static_cast<double>(end - start) / 1000000.0));
    CTensor<float> picture(first.xSize(), first.ySize(), 3);
    COpticFlow::flowToImage(flow, picture, kColourFactor);
    if (!picture.writeToPPM((pair.name1 + "VORT.ppm").c_str())) allWritten = false;
    if (!COpticFlow::writeMiddlebury(flow, (pair.name1 + ".flo").c_str())) allWritten = false;
  }
  return allWritten ? 0 : 1;
}

}  // namespace NDriver
