// Consecutive pairs of an ordered frame source, several pairs in flight.
//
// Pair p is frames (p, p + 1). Each frame is read once, in order, and
// prepared once, by whichever pair reaches it first; it serves the pair
// before it and the pair after it and is freed when both are computed. Pairs
// are computed side by side on `pairsInFlight` workers (each with
// `threadsPerPair` threads) and handed on strictly in pair order, one at a
// time, so outputs appear in order and a stop keeps exactly the pairs handed
// on before it. A worker takes pair p only while p is fewer than
// 2 * pairsInFlight pairs ahead of the next one to hand on, which bounds the
// frames and results held at once.
//
// The source (any CFrameSource) may not know its length: frame i's
// preparation is told whether it is the last frame, so the runner reads one
// frame ahead. The first two frames are read before the workers start, so
// that the plan can depend on the frame size.
#ifndef VORT_COMMAND_SEQUENCERUNNER_H
#define VORT_COMMAND_SEQUENCERUNNER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "../pipeline/preparedFrame.h"
#include "frameSource.h"
#include "vort/CTensor.h"

namespace NCommand {

// How a run's threads are spent. Pairs side by side scale almost perfectly,
// while one pair's team does not at small sizes (many tiny pyramid levels);
// so every thread takes a pair of its own as long as that many pairs fit
// kPairsInFlightBytes, and the threads left over form teams inside the pairs.
struct SequencePlan {
  int pairsInFlight = 1;
  int threadsPerPair = 1;
};

// Working memory of one pair in flight per pixel, and the budget for all of
// them (1920 x 1080 stays at one pair with the whole team; 1280 x 720 and
// below run a pair per thread on two processors).
constexpr long long kPairBytesPerPixel = 200;
constexpr long long kPairsInFlightBytes = 512LL << 20;

// threads >= 1; pairs 0 when the source does not know its length.
SequencePlan planSequence(int threads, long long framePixels, std::size_t pairs);

struct SequenceFrame {
  CTensor<float> raw;  // as read; the preparation may consume it
  NPipeline::PreparedFrame prepared;
  // Pairs yet to match against the descriptors of `prepared` (the pair
  // before and the pair after the frame, as far as they exist): the compute
  // step that matches last frees them, so that no solver holds them longer.
  std::atomic<int> matchesLeft{0};
  float edge = 0.0f;         // edge strength of the unsmoothed frame, when it leads a pair
  bool lowContrast = false;  // NDriver::contrastTooLow of it, likewise
};

struct PairFlows {
  CTensor<float> flow, backward;
  bool firstLowContrast = false, secondLowContrast = false;  // of the frames, for the warning
  CameraRemoval camera;                                      // --camera remove
  std::string failure;  // why the pair has no usable flows ("" when it has)
};

struct SequenceSteps {
  // The split of the threads, once the first frame is read.
  std::function<SequencePlan(long long framePixels)> plan;
  // Frame i into `raw`; called for i = 0, 1, 2, ... in order, one at a time,
  // as CFrameSource::take.
  std::function<CFrameSource::Taken(std::size_t i, CTensor<float>& raw)> read;
  // Frame i made ready for its pairs (`raw` filled); `last` when no frame
  // follows. Runs on any worker; may throw.
  std::function<void(std::size_t i, bool last, SequenceFrame& frame)> prepare;
  // The flows of pair p. Runs on any worker; may throw; the frames are shared
  // with the neighbouring pairs, so it only reads them.
  std::function<void(std::size_t p, SequenceFrame& first, SequenceFrame& second,
                     PairFlows& flows)>
      compute;
  // Pair p handed on, in pair order, one at a time; false after printing the
  // reason (no later pair is handed on).
  std::function<bool(std::size_t p, PairFlows& flows)> deliver;
};

struct SequenceStats {
  std::size_t pairs = 0;       // pairs handed on
  std::size_t peakFrames = 0;  // frames held at once (read, prepared or in use)
};

// Runs every pair of the source. Returns false when a step reported a
// failure; rethrows the first exception of a step once every worker has
// stopped (pairs before the failing one are handed on first).
bool runSequence(const SequenceSteps& steps, SequenceStats* stats = nullptr);

}  // namespace NCommand

#endif  // VORT_COMMAND_SEQUENCERUNNER_H
