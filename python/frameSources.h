// The frames of a sequence engine of the package, whatever the caller hands
// in: a video file (decoded by the library's reader), image files (read as
// vort.read_image reads them) or any Python iterable of numpy frames (taken
// one at a time, never all held). The engine takes frames 0, 1, 2, ... in
// order, one call at a time, from a thread of its own without the GIL; only
// the iterable takes the GIL, for as long as it takes the next frame and
// copies it.
//
// A failure is thrown as EFrameSourceFailure and turned into the Python
// exception it stands for by raise(), on the calling thread with the GIL: a
// ValueError with the reader's line, the OSError of a file that cannot be
// opened, or the very exception the iterable raised.
#ifndef VORT_PYTHON_FRAMESOURCES_H
#define VORT_PYTHON_FRAMESOURCES_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CTensor.h"
#include "Preset.h"
#include "Video.h"

// What _vort.cpp lends the bindings of other files: its argument checks, so
// every function of the package checks and names an argument the same way.
struct BindingChecks {
  // A frame as vort.flow takes it; TypeError or ValueError naming `name`.
  CTensor<float> (*frame)(const pybind11::handle& object, const std::string& name);
  // A flow setting in the range every door accepts (sigma, alpha, gamma).
  float (*setting)(const pybind11::handle& value, const char* name);
  // An integer (not bool), saturated beyond long long.
  long long (*integer)(const pybind11::handle& value, const char* name);
  // The reach: an integer >= 1 or "auto" (kReachAuto); TypeError or ValueError.
  int (*reach)(const pybind11::handle& value);
  // The preset: 'faithful' or 'fast'; TypeError or ValueError.
  Preset (*preset)(const pybind11::handle& value);
  // Raises ValueError with a message that may hold file names of any bytes
  // (decoded as os.fsdecode decodes them).
  [[noreturn]] void (*valueError)(const std::string& message);
};

// Runs `work` on a thread of its own with `threads` workers while the calling
// thread, which holds the GIL only for that, asks Python every 50 ms whether
// a signal came (Ctrl-C). A signal sets the engine's cancellation flag (and
// calls `onSignal`, to stop a frame source); the engine stops at its next step
// and the signal's exception (KeyboardInterrupt) is raised once it has, so
// nothing keeps running. Called without the GIL (defined in _vort.cpp).
void runCancellable(int threads,
                    const std::function<void()>& work,
                    const std::function<void()>& onSignal = {});

// The reader's range from the arguments of read_video (defined in _vort.cpp).
NVideo::VideoRange videoRange(
    long long start, long long count, long long step, int width, int height, int shortSide);

// A failure of the source; the details wait in the source until raised.
struct EFrameSourceFailure : std::exception {
  const char* what() const noexcept override { return "vort: frame source failure"; }
};

class CPythonFrames {
 public:
  enum class Kind { video, images, arrays };
  enum class Taken { frame, end };

  // A video: opened here (ValueError or OSError now when it cannot be).
  CPythonFrames(const std::string& path,
                const NVideo::VideoRange& range,
                const BindingChecks& checks);
  // Image files, or an iterator of numpy frames.
  CPythonFrames(const std::vector<std::string>& paths, const BindingChecks& checks);
  CPythonFrames(pybind11::object iterator, const BindingChecks& checks);
  ~CPythonFrames();
  CPythonFrames(const CPythonFrames&) = delete;
  CPythonFrames& operator=(const CPythonFrames&) = delete;

  Kind kind() const { return mKind; }
  // The number of frames when known before the end, else 0.
  std::size_t knownCount() const;
  // Frame i (0, then one more than the previous call), checked: at least
  // 2 x 2, within the flow's limit, of frame 0's size. Called without the
  // GIL. Throws EFrameSourceFailure.
  Taken take(std::size_t i, CTensor<float>& frame);
  // The number the caller knows frame i by: its frame number in the video,
  // else its position counted from 1. Only for frames taken and not yet
  // forgotten.
  long long number(std::size_t i);
  // Frames before i will not be asked about again.
  void forget(std::size_t i);
  // No more frames: take() reports the end from now on. Any thread.
  void stop() { mStopped = true; }
  // Frees the decoder and its thread and drops the iterator. Called with
  // the GIL once the engine no longer takes frames.
  void release();
  // Raises the pending failure as a Python exception (with the GIL).
  [[noreturn]] void raise();

 private:
  Taken fail(const std::string& message);
  void check(std::size_t i, const CTensor<float>& frame);
  void takeImage(std::size_t i, CTensor<float>& frame);
  bool takeArray(std::size_t i, CTensor<float>& frame);

  Kind mKind;
  std::unique_ptr<NVideo::CVideoReader> mReader;
  std::string mPath;
  NVideo::VideoRange mRange;
  std::vector<std::string> mPaths;
  pybind11::object mIterator;
  BindingChecks mChecks{};
  std::atomic<bool> mStopped{false};
  int mXSize = 0, mYSize = 0;  // of frame 0

  std::mutex mMutex;  // the two below
  std::map<std::size_t, long long> mNumbers;

  // The failure to raise: a Python exception taken from the interpreter, or
  // an errno of opening `mFailurePath`, or a ValueError's text.
  pybind11::object mErrorType, mErrorValue, mErrorTrace;
  int mErrno = 0;
  std::string mFailurePath, mFailureText;
};

#endif  // VORT_PYTHON_FRAMESOURCES_H
