// Internal to the solver: a small team of threads that runs one task on every
// member at once, and the spin wait of the pipelined SOR sweeps.
//
// Memory ordering: run() publishes the task with a release increment of the
// generation counter, which every worker reads with acquire before it starts;
// each worker ends with an acq_rel decrement of the count of running workers,
// which the caller reads with acquire before it returns. Everything written
// before run() is therefore visible to the task on every thread, and everything
// the task wrote is visible to the caller after run() returns.
#ifndef VORT_SOLVER_SOLVERTHREADS_H
#define VORT_SOLVER_SOLVERTHREADS_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace COpticFlow {

class CThreadTeam {
 public:
  // A team of `threads` members: the calling thread and threads - 1 workers.
  // Workers that cannot be started leave a smaller team.
  explicit CThreadTeam(int threads);
  ~CThreadTeam();
  CThreadTeam(const CThreadTeam&) = delete;
  CThreadTeam& operator=(const CThreadTeam&) = delete;

  int size() const { return static_cast<int>(mWorkers.size()) + 1; }

  // Calls task(t) for t = 0 ... size() - 1, t = 0 on the calling thread, and
  // returns when every call has returned. The task must not throw.
  template <class F>
  void run(F& task) {
    runRaw(&invoke<F>, &task);
  }

 private:
  template <class F>
  static void invoke(void* task, int t) {
    (*static_cast<F*>(task))(t);
  }
  void runRaw(void (*function)(void*, int), void* task);
  void workerLoop(int t);

  std::vector<std::thread> mWorkers;
  std::mutex mMutex;
  std::condition_variable mStart;
  std::condition_variable mDone;
  std::atomic<unsigned long long> mGeneration{0};
  std::atomic<int> mRunning{0};
  bool mStop = false;
  void (*mFunction)(void*, int) = nullptr;
  void* mTask = nullptr;
};

// Rows [0, H) split evenly among the team (on the calling thread alone
// without one), at multiples of `align`; body(t, y0, y1) on member t.
template <class F>
void forRows(CThreadTeam* team, int H, F&& body, int align = 1) {
  if (team == nullptr) {
    body(0, 0, H);
    return;
  }
  const int T = team->size();
  const auto cut = [&](int t) {
    const long long y = static_cast<long long>(H) * t / T;
    return t == T ? H : static_cast<int>(std::min<long long>(H, (y + align / 2) / align * align));
  };
  auto task = [&](int t) {
    const int y0 = cut(t), y1 = cut(t + 1);
    if (y0 < y1) body(t, y0, y1);
  };
  team->run(task);
}

// A pause for busy-wait loops (no-op where the processor has none).
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `counter` >= target. The acquire load pairs with the release
// store that published the value: whatever the publisher wrote before it is
// visible here afterwards. Spins a few microseconds (a pause takes some 10 to
// 250 cycles, depending on the processor), then yields the processor, so that
// a wait on a thread that lost its processor does not burn it. Returns whether
// it had to yield.
inline bool waitAtLeast(const std::atomic<long long>& counter, long long target) {
  constexpr int kSpinsBeforeYield = 128;
  int spins = 0;
  bool yielded = false;
  while (counter.load(std::memory_order_acquire) < target) {
    if (spins < kSpinsBeforeYield) {
      ++spins;
      cpuRelax();
    } else {
      std::this_thread::yield();
      yielded = true;
    }
  }
  return yielded;
}

}  // namespace COpticFlow

#endif  // VORT_SOLVER_SOLVERTHREADS_H
