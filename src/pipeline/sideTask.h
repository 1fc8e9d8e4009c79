// A task run beside the caller's own work: on a thread of its own (with the
// caller's execution settings) when one is wanted and can be started, else on
// the caller's thread when it calls finish(). finish() rethrows the task's
// failure. Destroyed unfinished (the caller's own work failed), it waits for
// the thread and drops the task's failure.
#ifndef VORT_PIPELINE_SIDETASK_H
#define VORT_PIPELINE_SIDETASK_H

#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "vort/Execution.h"

namespace NPipeline {

class CSideTask {
 public:
  CSideTask(bool threaded, std::function<void()> task) : mTask(std::move(task)) {
    if (!threaded) return;
    const NExecution::Settings settings = NExecution::settings();
    try {
      mThread = std::thread([this, settings] {
        try {
          NExecution::settings() = settings;
          mTask();
        } catch (...) {
          mFailure = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the task runs in finish().
    }
  }
  CSideTask(const CSideTask&) = delete;
  CSideTask& operator=(const CSideTask&) = delete;
  ~CSideTask() {
    if (mThread.joinable()) mThread.join();
  }

  void finish() {
    if (mThread.joinable()) {
      mThread.join();
      if (mFailure) std::rethrow_exception(mFailure);
    } else {
      mTask();
    }
  }

 private:
  std::function<void()> mTask;
  std::thread mThread;
  std::exception_ptr mFailure;
};

}  // namespace NPipeline

#endif  // VORT_PIPELINE_SIDETASK_H
