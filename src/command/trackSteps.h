// The tracking part of a tracks run, shared by `vort tracks` and vort.tracks
// so both give the same tracks for the same frames: each frame's seed grid
// is made while the frame is prepared (from the frame as read, before the
// flow's preparation consumes it), and the tracker moves its points by each
// pair's forward and backward flows in the in-order hand-on step.
#ifndef VORT_COMMAND_TRACKSTEPS_H
#define VORT_COMMAND_TRACKSTEPS_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "sequenceRunner.h"
#include "vort/CTensor.h"
#include "vort/Tracks.h"

namespace NCommand {

class CTrackSteps {
 public:
  // `refine`: the tracker refines every step (vort/Tracks.h).
  CTrackSteps(int spacing, bool refine) : mSpacing(spacing), mRefine(refine) {}

  // Wraps steps.prepare (set by flowSteps before). `seen(i, last, raw)`, when
  // given, sees each frame as read, on any worker, one call at a time.
  void attach(SequenceSteps& steps,
              std::function<void(std::size_t i, bool last, const CTensor<float>& raw)> seen = {});
  // Pair p (in order, from the hand-on step): at pair 0 the tracker is made,
  // for frames of the flow's size, handing finished tracks to
  // `sinkFor(width, height)`, and frame 0 seeded; then every live track moved.
  void advance(std::size_t p,
               const PairFlows& flows,
               const std::function<NTracks::CTrackSink&(int width, int height)>& sinkFor);
  // The tracker; null before pair 0.
  NTracks::CTracker* tracker() const { return mTracker.get(); }

 private:
  int mSpacing;
  bool mRefine;
  std::mutex mMutex;  // the seed grids, made by any worker
  std::map<std::size_t, NTracks::SeedGrid> mSeeds;
  std::unique_ptr<NTracks::CTracker> mTracker;
};

}  // namespace NCommand

#endif  // VORT_COMMAND_TRACKSTEPS_H
