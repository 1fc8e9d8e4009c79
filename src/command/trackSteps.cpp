// The tracking part of a tracks run (see trackSteps.h).
#include "trackSteps.h"

#include <utility>

namespace NCommand {

// Seed grids pass from the preparing workers to the in-order step through mSeeds, keyed by frame
// number: the wrapped prepare stores grid i, and advance later moves it out.
void CTrackSteps::attach(SequenceSteps& steps,
                         std::function<void(std::size_t, bool, const CTensor<float>&)> seen) {
  // Copied before the step is replaced; calling steps.prepare from inside the wrapper would
  // recurse.
  const auto prepareForFlows = steps.prepare;
  steps.prepare = [this, prepareForFlows, seen](std::size_t i, bool last, SequenceFrame& frame) {
    // Made outside the lock, so workers can seed different frames side by side.
    NTracks::SeedGrid grid = NTracks::seedGrid(frame.raw, mSpacing, mRefine);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSeeds[i] = std::move(grid);
      if (seen) seen(i, last, frame.raw);
    }
    prepareForFlows(i, last, frame);
  };
}

void CTrackSteps::advance(std::size_t p,
                          const PairFlows& flows,
                          const std::function<NTracks::CTrackSink&(int, int)>& sinkFor) {
  NTracks::SeedGrid first, next;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Pair 0 takes grids 0 and 1, pair 1 only grid 2; at() throws if a grid was not stored.
    if (p == 0) {
      first = std::move(mSeeds.at(0));
      mSeeds.erase(0);
    }
    next = std::move(mSeeds.at(p + 1));
    mSeeds.erase(p + 1);
  }
  if (p == 0) {
    const int width = flows.flow.xSize(), height = flows.flow.ySize();
    NTracks::CTrackSink& sink = sinkFor(width, height);
    mTracker = std::make_unique<NTracks::CTracker>(width, height, mSpacing, sink, mRefine);
    mTracker->start(first);
  }
  mTracker->advance(flows.flow, flows.backward, next);
}

}  // namespace NCommand
