// The single-pair mode: flow from frame 1 to frame 2, written next to frame 1
// as <base1>VORT.flo and as the colour picture <base1>VORT.ppm (full
// brightness at 4 * 2 sqrt(2) pixels).
//
// Computation time: processor time from before frame 1 is read until runFlow
// returns, (end - start) / 1000000 in double (clock() counts microseconds).
// Colour coding and writing are outside it; the line is printed last.
#include <ctime>
#include <iostream>

#include "COpticFlowPart.h"
#include "Driver.h"
#include "vortmiddlebury.h"

namespace NDriver {

std::string gFilename1;
std::string gFilename2;

namespace {

constexpr float kSigma = 0.6f;
constexpr float kAlpha = 9.0f;
constexpr float kGammaBase = 3.0f;
constexpr float kColourFactor = 4.0f;
const char* const kProductWord = "VORT";

bool cutOrComplain(std::string& name) {
  if (cutExtension(name, name)) return true;
  std::cerr << "vortmiddlebury: frame name '" << name << "' has no extension (expected e.g. "
            << name << ".ppm)" << std::endl;
  return false;
}

}  // namespace

int runSinglePair(const char* frame1, const char* frame2) {
  gFilename1 = frame1;
  gFilename2 = frame2;
  if (!cutOrComplain(gFilename1) || !cutOrComplain(gFilename2)) return 1;
  const std::string path1 = gFilename1 + ".ppm";
  const std::string path2 = gFilename2 + ".ppm";
  const std::string output = gFilename1 + kProductWord;
  std::string overwritten, input;
  if (overwrittenInput({output + ".flo", output + ".ppm"}, {path1, path2}, overwritten, input)) {
    refuseOverwrite("vortmiddlebury", overwritten, input);
    return 1;
  }

  const std::clock_t start = std::clock();
  CTensor<float> first;
  first.readFromPPM(path1.c_str());
  if (!frameSizeUsable(first, path1)) return 1;
  const float e = edgeStrength(first);
  CTensor<float> second;
  second.readFromPPM(path2.c_str());
  if (!framesMatch(first, path1, second, path2)) return 1;
  CTensor<float> flow;
  runFlow(first, second, flow, kSigma, kAlpha, gammaForPair(kGammaBase, e));
  const std::clock_t end = std::clock();

  CTensor<float> picture(first.xSize(), first.ySize(), 3);
  COpticFlow::flowToImage(flow, picture, kColourFactor);
  const bool floWritten = COpticFlow::writeMiddlebury(flow, (output + ".flo").c_str());
  const bool ppmWritten = picture.writeToPPM((output + ".ppm").c_str());
  std::cout << "Computation time: " << static_cast<double>(end - start) / 1000000.0 << std::endl;
  return floWritten && ppmWritten ? 0 : 1;
}

}  // namespace NDriver
