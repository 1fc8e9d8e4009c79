// The two modes of the command-line program and the rules they share. Each
// mode returns the exit status; a failure found here is one line on standard
// error naming the file and what is wrong, and status 1.
#ifndef VORT_DRIVER_H
#define VORT_DRIVER_H

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CTensor.h"

namespace NDriver {

// Base names of the pair in the single-pair mode, set once per run.
extern std::string gFilename1;
extern std::string gFilename2;

// Base name of a frame argument: everything before the last '.' of its file
// name (data.old/frame10.png -> data.old/frame10). Returns false (and leaves
// `base` alone) when the file name, the part after the last '/', has no '.'.
// `name` and `base` may be the same string.
bool cutExtension(const std::string& name, std::string& base);

// The weight rule of both modes: gamma = gammaBase / edgeStrength, one float
// division. An edge strength of 0 means every gradient of the first frame is
// 0, so the gradient-constancy term carries no information there; it gets the
// weight 0 instead of an infinite one (which would make the flow NaN).
float gammaForPair(float gammaBase, float edgeStrength);

// Size checks made right after a frame or ground truth is read, before any
// computation touches it. Each prints one line on standard error and returns
// false when the check fails.
//   frame at least 2 x 2 pixels (and, by ESizeTooLarge, not beyond the
//   frame size limit of runFlow, see requireFlowSize):
bool frameSizeUsable(const CTensor<float>& frame, const std::string& path);
//   second frame of the first frame's size:
bool framesMatch(const CTensor<float>& first,
                 const std::string& firstPath,
                 const CTensor<float>& second,
                 const std::string& secondPath);
//   ground-truth flow of its first frame's size:
bool truthMatches(const CTensor<float>& first,
                  const std::string& firstPath,
                  const CTensor<float>& truth,
                  const std::string& truthPath);

// ---- shared by every door (vortmiddlebury, the vort command, Python) ----

// The settings the vort command, the Python package and its evaluation accept:
// sigma >= 0, alpha >= kMinAlpha, 0 <= gamma base <= kMaxGammaBase, all finite.
// The solver divides by alpha and multiplies by gamma / e (e: frame 1's edge
// strength). Its largest float products are the match term's pull
// 300 w / alpha / sqrt(|d|^2 + 1e-6), with match weights w up to about 1e15
// (a lone candidate: 1e9 / 1e-6), times a displacement d, and the gradient
// term's robust weight 1000 gamma / (e alpha) times second derivatives of up
// to about 1e3 and an increment. With alpha >= 1e-6, gamma <= 1e6 and the
// smallest edge strength of 8-bit frames (about 3e-7) both stay below 1e31,
// millions of times below the float range 3.4e38 (on the sample pair the
// flow stays finite down to alpha 1e-25 and up to gamma 1e30). Any finite
// sigma >= 0 is safe: the recursive smoothing is an average, and sigmas whose
// coefficients round away leave the frame as it is.
constexpr float kMinAlpha = 1e-6f;
constexpr float kMaxGammaBase = 1e6f;

// A flow that came out not finite although its frames were finite: the
// settings (or frames of extreme values) took the solver beyond the float
// range. what() names the settings.
class ENonFiniteFlow : public std::runtime_error {
 public:
  explicit ENonFiniteFlow(const std::string& message) : std::runtime_error(message) {}
};

// Throws ENonFiniteFlow unless every value of `flow` is finite; `gammaBase`
// is the setting as given, before the weight rule.
void requireFiniteFlow(const CTensor<float>& flow, float sigma, float alpha, float gammaBase);

// Flow of one pair as every door computes it: the weight rule above with
// frame 1's edge strength (of the unsmoothed frame), then runFlow on copies,
// so the caller's frames stay as they are. Same bytes as both modes give.
// Throws ENonFiniteFlow (printing nothing) when the weight gammaBase / e or
// the flow is not finite.
void computeFlow(const CTensor<float>& first,
                 const CTensor<float>& second,
                 CTensor<float>& flow,
                 float sigma,
                 float alpha,
                 float gammaBase);

// computeFlow without its copies, and with the backward flow (from `second`
// to `first`, with second's edge strength) when `backward` is not null: the
// frames are smoothed in place and are no use afterwards. The same bytes as
// computeFlow(first, second) and computeFlow(second, first), at the peak
// memory of one runFlow. Throws as computeFlow, for the forward flow first.
void computeFlowsInPlace(CTensor<float>& first,
                         CTensor<float>& second,
                         CTensor<float>& forward,
                         CTensor<float>* backward,
                         float sigma,
                         float alpha,
                         float gammaBase);

// Stretches both frames together to the full range 0..255: with lo and hi the
// smallest and largest sample of the two, v' = (v - lo) * 255 / (hi - lo) in
// double, rounded once to float. Frames whose samples are all equal stay as
// they are. Both frames are stretched by the same map, so brightness
// constancy between them still holds.
void stretchContrast(CTensor<float>& first, CTensor<float>& second);

// The contrast of a frame: the spread between the 1st and the 99th percentile
// of its luminance (the mean of its planes), taken on a regular grid of at
// most about 65,536 pixels. Unlike the edge strength it does not change when
// the frame is blurred, upscaled or compressed, only when its intensities
// move together.
float contrastSpread(const CTensor<float>& frame);

// Whether a frame's contrast is so low that the gradient weight gammaBase / e,
// which grows with the inverse square of the contrast, makes the flow
// untrustworthy (the doors that can, warn or offer stretching).
bool contrastTooLow(const CTensor<float>& frame);

// Process start of every program: descriptors 0, 1 and 2 that are closed are
// reopened on /dev/null (so that no file opened later takes their number),
// SIGPIPE and SIGXFSZ are ignored (a broken pipe or a file-size limit then
// fails the write instead of killing the process mid-file).
void protectStandardDescriptors();

// The whole life of a program: protectStandardDescriptors, large freed
// arrays kept mapped for the next stage, `body`, then its status, or 1 when
// it threw (the library's exception types have printed their line; out of
// memory and anything else get one line starting with `program`), or 1 when
// standard output was lost.
int runProgram(const char* program, const std::function<int()>& body);

// True when standard output was closed at start or a write to it failed:
// output the user asked for is lost, and the program ends with status 1.
bool standardOutputLost();

// Whether two paths name the same file (their fileIdentity below is equal).
bool sameFile(const std::string& a, const std::string& b);

// A key that two paths share exactly when they name the same file: device
// and inode when the file exists, else its folder's device and inode and its
// name (so links and "." in the folder part do not hide a match), else the
// normalised path.
std::string fileIdentity(const std::string& path);

// Whether any of `outputs` is the same file (fileIdentity) as any of `inputs`;
// if so, `output` and `input` name the first such pair. Checked before
// anything is written, so that no output replaces a frame or ground truth.
bool overwrittenInput(const std::vector<std::string>& outputs,
                      const std::vector<std::string>& inputs,
                      std::string& output,
                      std::string& input);

// The one line of a refusal by overwrittenInput, on standard error, after
// `program` and ": "; returns false.
bool refuseOverwrite(const char* program, const std::string& output, const std::string& input);

// Two frames named on the command line (extensions are replaced by ".ppm"):
// writes <base1>VORT.flo and <base1>VORT.ppm and prints the computation time.
// Returns 1 when a file name has no '.', an output would be one of the frames
// (nothing is read or written then), the frames do not fit, or an output file
// could not be written (both are attempted).
int runSinglePair(const char* frame1, const char* frame2);

// One pair of a list file as the batch mode holds it for the whole run.
struct ListPair {
  std::string name1;  // directory prefix + name from the list: the pair's name
  std::string name2;
  CTensor<float> first;  // as read; flows are computed on copies
  CTensor<float> second;
  CTensor<float> truth;   // empty without ground truth
  std::string truthPath;  // empty without ground truth
  float edge = 0.0f;      // edgeStrength(first), of the unsmoothed frame
};

struct PairList {
  bool withTruth = false;
  std::deque<ListPair> pairs;  // a deque: pairs never move once loaded
};

// The loading step of the batch mode: reads the list file (count, ground-truth
// flag 0/1, then per pair two frame names and, with the flag, a truth name;
// white-space separated; each name gets the list's directory in front and
// ".ppm" or ".flo" behind) and every file it names, checking each frame and
// truth with the size rules above as soon as it is read. Returns false after
// one line on standard error for a list that is a folder or cannot be opened,
// has no '/' in its path, does not begin with a count >= 0 and a flag, or ends
// early, and for frames or truths of the wrong size. Files the readers cannot open or
// parse end in their own message and exception (EFileAccess,
// EInvalidFileFormat), which pass through. `list` is filled as far as loading
// got.
bool loadPairList(const char* listPath, PairList& list);

// A list file of pairs (and ground truths): parameter search logged to
// "aae.txt" and standard output, then every pair computed with the best
// setting and written. Everything is loaded before "aae.txt" is created, and
// the run is refused (status 1, nothing written) when "aae.txt" or an output
// of any pair is the same file as the list or any frame or ground truth.
int runBatch(const char* listPath);

}  // namespace NDriver

#endif  // VORT_DRIVER_H
