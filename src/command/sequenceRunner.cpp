#include "sequenceRunner.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vort/Execution.h"

namespace NCommand {

SequencePlan planSequence(int threads, long long framePixels, std::size_t pairs) {
  SequencePlan plan;
  const long long perPair = std::max(1LL, framePixels) * kPairBytesPerPixel;
  long long inFlight = std::min<long long>(threads, std::max(1LL, kPairsInFlightBytes / perPair));
  if (pairs > 0) inFlight = std::min<long long>(inFlight, static_cast<long long>(pairs));
  plan.pairsInFlight = static_cast<int>(std::max(1LL, inFlight));
  plan.threadsPerPair = std::max(1, threads / plan.pairsInFlight);
  return plan;
}

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

class CRunner {
 public:
  explicit CRunner(const SequenceSteps& steps) : mSteps(steps) {}

  // Reads the first two frames and returns the plan for the first one's size
  // (any plan when there is none: the run then stops at once).
  SequencePlan start() {
    SequencePlan plan;
    if (readThrough(0)) {
      const CTensor<float>& first = mSlots.at(0).frame->raw;
      plan = mSteps.plan(static_cast<long long>(first.xSize()) * first.ySize());
    }
    plan.pairsInFlight = std::max(1, plan.pairsInFlight);
    mWindow = 2 * static_cast<std::size_t>(plan.pairsInFlight);
    return plan;
  }

  // Takes pairs until none is left or the run stops.
  void work() {
    for (;;) {
      std::size_t p;
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mNextClaim >= mStop || mNextClaim < mNextDeliver + mWindow; });
        if (mNextClaim >= mStop) return;
        p = mNextClaim++;
      }
      runPair(p);
      deliverReady();
    }
  }

  bool finish(SequenceStats* stats) {
    if (stats) {
      stats->pairs = mNextDeliver;
      stats->peakFrames = mPeakFrames;
    }
    if (mError) std::rethrow_exception(mError);
    return !mFailed;
  }

 private:
  enum class State { read, preparing, ready, broken };
  struct Slot {
    std::unique_ptr<SequenceFrame> frame;
    State state = State::read;
    int uses = 2;  // the pair before and the pair after
  };

  // Stops claiming and handing on at pair `p` (under mMutex).
  void stopAt(std::size_t p) {
    mStop = std::min(mStop, p);
    mChanged.notify_all();
  }

  void fail(std::size_t p, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (error && !mError) mError = error;
    if (!error) mFailed = true;
    stopAt(p);
  }

  // Reads every frame up to k + 1 (one ahead, so that frame k knows whether it
  // is the last). Returns whether frame k exists.
  bool readThrough(std::size_t k) {
    std::lock_guard<std::mutex> reading(mReadMutex);
    while (!mSourceDone && mReadCount <= k + 1) {
      const std::size_t i = mReadCount;
      auto frame = std::make_unique<SequenceFrame>();
      CFrameSource::Taken result;
      try {
        result = mSteps.read(i, frame->raw);
      } catch (...) {
        mSourceDone = true;
        fail(i == 0 ? 0 : i - 1, std::current_exception());
        break;
      }
      std::lock_guard<std::mutex> lock(mMutex);
      if (result != CFrameSource::Taken::frame) {
        mSourceDone = true;
        if (result == CFrameSource::Taken::failed) {
          mFailed = true;
        } else {
          mFrameCount = i;
          auto before = mSlots.find(i - 1);
          if (i > 0 && before != mSlots.end()) --before->second.uses;  // no pair after it
        }
        stopAt(i == 0 ? 0 : i - 1);  // the pair that needs frame i, and later ones
        break;
      }
      Slot& slot = mSlots[i];
      slot.frame = std::move(frame);
      if (i == 0) slot.uses = 1;
      mPeakFrames = std::max(mPeakFrames, mSlots.size());
      ++mReadCount;
    }
    return mReadCount > k;
  }

  // Frames p and p + 1 prepared (each by whoever claims it first), then the
  // pair's flows kept for hand-on. An abandoned pair keeps nothing.
  void runPair(std::size_t p) {
    if (!readThrough(p + 1)) return;
    SequenceFrame *first, *second;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (p >= mStop) return;
      first = mSlots.at(p).frame.get();
      second = mSlots.at(p + 1).frame.get();
    }
    bool usable = true;
    for (int pass = 0; pass < 2 && usable; ++pass) {
      for (std::size_t i = p; i <= p + 1 && usable; ++i) {
        std::unique_lock<std::mutex> lock(mMutex);
        Slot& slot = mSlots.at(i);
        if (slot.state == State::read) {
          slot.state = State::preparing;
          const bool last = mFrameCount != kNone && i + 1 == mFrameCount;
          SequenceFrame& frame = *slot.frame;
          lock.unlock();
          std::exception_ptr error;
          try {
            mSteps.prepare(i, last, frame);
          } catch (...) {
            error = std::current_exception();
          }
          lock.lock();
          slot.state = error ? State::broken : State::ready;
          mChanged.notify_all();
          if (error) {
            lock.unlock();
            fail(i == 0 ? 0 : i - 1, error);
            usable = false;
          }
        } else if (pass == 1) {
          // Frames being prepared by another pair: waited for only after
          // this pair's own frame is done.
          mChanged.wait(lock, [&] { return slot.state == State::ready || slot.state == State::broken; });
          usable = slot.state == State::ready;
        }
      }
    }
    auto flows = std::make_unique<PairFlows>();
    if (usable) {
      try {
        mSteps.compute(p, *first, *second, *flows);
      } catch (...) {
        fail(p, std::current_exception());
        usable = false;
      }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t i : {p, p + 1}) {
      auto slot = mSlots.find(i);
      if (slot != mSlots.end() && --slot->second.uses <= 0) mSlots.erase(slot);
    }
    if (usable) mResults.emplace(p, std::move(flows));
  }

  // Hands on the finished pairs that are next in order; one thread at a time.
  void deliverReady() {
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mDelivering && mNextDeliver < mStop) {
      auto next = mResults.find(mNextDeliver);
      if (next == mResults.end()) break;
      const std::unique_ptr<PairFlows> flows = std::move(next->second);
      mResults.erase(next);
      const std::size_t p = mNextDeliver;
      mDelivering = true;
      lock.unlock();
      bool delivered = false;
      std::exception_ptr error;
      try {
        delivered = mSteps.deliver(p, *flows);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      mDelivering = false;
      if (delivered) {
        ++mNextDeliver;
      } else {
        if (error && !mError) mError = error;
        if (!error) mFailed = true;
        mStop = std::min(mStop, p);
      }
      mChanged.notify_all();
    }
  }

  const SequenceSteps& mSteps;
  std::size_t mWindow = 2;

  std::mutex mReadMutex;  // the source, one read at a time, in order
  std::size_t mReadCount = 0;
  bool mSourceDone = false;

  std::mutex mMutex;  // everything below
  std::condition_variable mChanged;
  std::map<std::size_t, Slot> mSlots;
  std::map<std::size_t, std::unique_ptr<PairFlows>> mResults;
  std::size_t mFrameCount = kNone;
  std::size_t mNextClaim = 0, mNextDeliver = 0, mStop = kNone;
  std::size_t mPeakFrames = 0;
  bool mDelivering = false, mFailed = false;
  std::exception_ptr mError;
};

}  // namespace

bool runSequence(const SequenceSteps& steps, SequenceStats* stats) {
  CRunner runner(steps);
  const SequencePlan plan = runner.start();
  NExecution::Settings settings = NExecution::settings();
  settings.threads = std::max(1, plan.threadsPerPair);
  std::vector<std::thread> workers;
  for (int w = 1; w < plan.pairsInFlight; ++w) {
    try {
      workers.emplace_back([&runner, settings] {
        NExecution::settings() = settings;
        runner.work();
      });
    } catch (const std::system_error&) {
      break;  // fewer workers: same files, later
    }
  }
  const NExecution::Settings own = NExecution::settings();
  NExecution::settings() = settings;
  runner.work();
  NExecution::settings() = own;
  for (std::thread& worker : workers) worker.join();
  return runner.finish(stats);
}

}  // namespace NCommand
