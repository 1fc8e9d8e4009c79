// The solver's thread team: workers wait for a new generation of the task,
// briefly spinning (phases of a pass follow each other within microseconds),
// then sleeping on a condition variable.
#include "solverThreads.h"

#include <system_error>

namespace COpticFlow {

namespace {

// Some 10 to 60 microseconds: the gap between two phases of a pass.
constexpr int kSpinsBeforeSleep = 1000;

}  // namespace

CThreadTeam::CThreadTeam(int threads) {
  for (int t = 1; t < threads; ++t) {
    try {
      mWorkers.emplace_back(&CThreadTeam::workerLoop, this, t);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: a smaller team does the same work
    }
  }
}

CThreadTeam::~CThreadTeam() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
    mGeneration.fetch_add(1, std::memory_order_release);
  }
  mStart.notify_all();
  for (std::thread& worker : mWorkers) worker.join();
}

void CThreadTeam::runRaw(void (*function)(void*, int), void* task) {
  if (mWorkers.empty()) {
    function(task, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFunction = function;
    mTask = task;
    mRunning.store(static_cast<int>(mWorkers.size()), std::memory_order_relaxed);
    mGeneration.fetch_add(1, std::memory_order_release);
  }
  mStart.notify_all();
  function(task, 0);
  for (int spins = 0; spins < kSpinsBeforeSleep; ++spins) {
    if (mRunning.load(std::memory_order_acquire) == 0) return;
    cpuRelax();
  }
  std::unique_lock<std::mutex> lock(mMutex);
  mDone.wait(lock, [this] { return mRunning.load(std::memory_order_acquire) == 0; });
}

void CThreadTeam::workerLoop(int t) {
  unsigned long long seen = 0;
  for (;;) {
    // Wait for the next generation: spin first, then sleep.
    unsigned long long generation = mGeneration.load(std::memory_order_acquire);
    for (int spins = 0; generation == seen && spins < kSpinsBeforeSleep; ++spins) {
      cpuRelax();
      generation = mGeneration.load(std::memory_order_acquire);
    }
    void (*function)(void*, int) = nullptr;
    void* task = nullptr;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mStart.wait(lock, [&] { return mGeneration.load(std::memory_order_acquire) != seen; });
      seen = mGeneration.load(std::memory_order_acquire);
      if (mStop) return;
      function = mFunction;
      task = mTask;
    }
    function(task, t);
    if (mRunning.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Taking the lock orders this notification after the caller's check of
      // the count under the same lock: the wake-up cannot be lost.
      std::lock_guard<std::mutex> lock(mMutex);
      mDone.notify_one();
    }
  }
}

}  // namespace COpticFlow
