// vort.flows: every consecutive pair of a frame source (frameSources.h)
// through the sequence runner of `vort flow --sequence/--video`
// (src/command/sequenceRunner.h) with the command's own preparation and
// flow steps (NCommand::flowSteps), so the flows and masks have the bytes of
// the command's files: each frame prepared once, up to `threads` pairs in
// flight, at most 2N + 2 frames held.
//
// The runner works on a thread of its own, without the GIL. Its hand-on step
// passes one pair at a time to the Python iterator and waits until that pair
// is taken, so a consumer that stops taking stops the engine within its
// window of pairs. The iterator waits for the next pair with the GIL
// released in slices of 50 ms and asks Python between slices whether a
// signal came (Ctrl-C). Closing (close(), the iterator collected, a signal)
// sets the engine's cancellation flag, stops the source and the hand-on, and
// joins the runner, whose workers stop at their next step: no thread and no
// frame outlives it.
#include "flowsBinding.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/command/command.h"
#include "../src/command/frameSource.h"
#include "../src/command/sequenceRunner.h"
#include "Driver.h"
#include "Execution.h"
#include "FlowFormats.h"
#include "Image.h"

namespace py = pybind11;

namespace {

constexpr long long kMaxThreads = 1024;  // as vort.flow
constexpr auto kSignalSlice = std::chrono::milliseconds(50);

// The settings of vort.flows by keyword, each checked as vort.flow checks it,
// into the options the command's steps read. A new setting of the flow is
// one more line here.
NCommand::FlowOptions flowOptions(const py::dict& settings, const BindingChecks& checks) {
  NCommand::FlowOptions o;
  for (const auto& item : settings) {
    const std::string key = py::str(item.first);
    const py::handle value = item.second;
    if (key == "sigma") {
      o.sigma = checks.setting(value, "sigma");
    } else if (key == "alpha") {
      o.alpha = checks.setting(value, "alpha");
    } else if (key == "gamma") {
      o.gamma = checks.setting(value, "gamma");
    } else if (key == "threads") {
      const long long threads = checks.integer(value, "threads");
      if (threads < 0 || threads > kMaxThreads)
        throw py::value_error("threads: expected 0 (one per processor) to " +
                              std::to_string(kMaxThreads) + ", got " + std::to_string(threads));
      o.threads = static_cast<int>(threads);
    } else if (key == "reach") {
      o.reach = checks.reach(value);
    } else if (key == "preset") {
      o.preset = checks.preset(value);
    } else if (key == "backward") {
      o.backward = py::cast<bool>(value);
    } else if (key == "consistency") {
      o.formats.consistency = py::cast<bool>(value);
    } else if (key == "camera") {
      const std::string word = py::isinstance<py::str>(value) ? py::cast<std::string>(value) : "";
      if (word != "keep" && word != "remove")
        throw py::value_error("camera: expected 'keep' or 'remove', got " +
                              py::cast<std::string>(py::repr(value)));
      o.formats.removeCamera = word == "remove";
    } else if (key == "normalize") {
      o.normalize = py::cast<bool>(value);
    } else {
      throw py::type_error("vort.flows: unknown setting '" + key + "'");
    }
  }
  if (o.formats.consistency) o.backward = true;  // as --consistency
  return o;
}

// One pair as handed to Python, made ready on the workers: flows (H, W, 2)
// with u and v side by side, masks 0 or 1 per pixel.
struct PairResult {
  long long number = 0, secondNumber = 0;  // of the pair's frames
  int width = 0, height = 0;
  std::vector<float> forward, backward;
  std::vector<std::uint8_t> forwardMask, backwardMask;
  NFlowFormats::CameraMotion camera, backwardCamera;
  bool firstLowContrast = false, secondLowContrast = false;
};

std::vector<float> interleaved(const CTensor<float>& flow) {
  const int W = flow.xSize(), H = flow.ySize();
  std::vector<float> values(static_cast<std::size_t>(W) * H * 2);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 2; ++c)
        values[(static_cast<std::size_t>(y) * W + x) * 2 + c] = flow(x, y, c);
  return values;
}

std::vector<std::uint8_t> maskOf(const CTensor<float>& flow, const CTensor<float>& other) {
  NFlowFormats::GreyImage mask = NFlowFormats::consistency(flow, other);
  for (std::uint8_t& sample : mask.samples) sample = sample != 0 ? 1 : 0;
  return std::move(mask.samples);
}

// A numpy array over `values`, which it then owns.
template <class T>
py::object arrayOf(std::vector<T>& values, std::vector<py::ssize_t> shape, py::dtype type) {
  if (values.empty()) return py::none();
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule free(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  std::vector<py::ssize_t> strides(shape.size(), static_cast<py::ssize_t>(sizeof(T)));
  for (std::size_t d = shape.size() - 1; d > 0; --d) strides[d - 1] = strides[d] * shape[d];
  return py::array(type, shape, strides, owned->data(), free);
}

class CFlows {
 public:
  CFlows(std::shared_ptr<CPythonFrames> source,
         const py::dict& settings,
         const BindingChecks& checks)
      : mSource(std::move(source)), mOptions(flowOptions(settings, checks)), mChecks(checks) {
    if (!mSource) throw py::type_error("vort.flows: no frame source");
    NCommand::flowSteps(mOptions, mSteps);
    mSteps.plan = [this](long long framePixels) {
      const std::size_t known = mSource->knownCount();
      return NCommand::planSequence(NExecution::activeThreads(), framePixels,
                                    known > 0 ? known - 1 : 0);
    };
    mSteps.read = [this](std::size_t i, CTensor<float>& raw) {
      return mSource->take(i, raw) == CPythonFrames::Taken::frame
                 ? NCommand::CFrameSource::Taken::frame
                 : NCommand::CFrameSource::Taken::end;
    };
    const auto compute = mSteps.compute;
    mSteps.compute = [this, compute](std::size_t p, NCommand::SequenceFrame& first,
                                     NCommand::SequenceFrame& second, NCommand::PairFlows& flows) {
      compute(p, first, second, flows);
      if (flows.failure.empty()) keep(p, flows);
    };
    mSteps.deliver = [this](std::size_t p, NCommand::PairFlows& flows) {
      return deliver(p, flows);
    };
  }

  ~CFlows() { close(); }
  CFlows(const CFlows&) = delete;
  CFlows& operator=(const CFlows&) = delete;

  // The next pair as (number, second frame's number, forward, backward,
  // forward mask, backward mask, first frame's contrast too low, second's);
  // StopIteration after the last; the failure of the pair that failed.
  py::tuple next() {
    if (mState == State::idle) start();
    if (mState == State::closed) throw py::stop_iteration();
    for (;;) {
      std::unique_ptr<PairResult> result;
      bool done = false;
      {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, kSignalSlice, [&] { return mReady || mDone; });
        if (mReady) {
          result = std::move(mReady);
          mChanged.notify_all();
        }
        done = mDone;
      }
      if (result) return toPython(*result);
      if (done) finish();  // raises
      if (PyErr_CheckSignals() != 0) {
        py::error_already_set signal;  // taken out while the engine stops
        close();
        throw signal;
      }
    }
  }

  // Stops the engine at its next step and frees its threads and frames.
  void close() {
    if (mState == State::running) {
      {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosing = true;
        mChanged.notify_all();
      }
      mCancel = true;
      mSource->stop();
      py::gil_scoped_release unlocked;
      mEngine.join();
    }
    mState = State::closed;
    mReady.reset();
    mKept.clear();
    mSource->release();
  }

 private:
  enum class State { idle, running, closed };

  void start() {
    mState = State::running;
    NExecution::Settings settings = NExecution::settings();
    settings.threads = mOptions.threads;
    settings.reach = mOptions.reach;
    settings.preset = mOptions.preset;
    settings.cancel = &mCancel;
    mEngine = std::thread([this, settings] {
      NExecution::settings() = settings;
      bool finished = false;
      std::exception_ptr error;
      try {
        finished = NCommand::runSequence(mSteps);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mMutex);
      mDone = true;
      mFinished = finished;
      mError = error;
      mChanged.notify_all();
    });
  }

  // The pair's arrays, made on the worker that computed it.
  void keep(std::size_t p, NCommand::PairFlows& flows) {
    auto result = std::make_unique<PairResult>();
    result->width = flows.flow.xSize();
    result->height = flows.flow.ySize();
    result->forward = interleaved(flows.flow);
    if (mOptions.backward) result->backward = interleaved(flows.backward);
    if (mOptions.formats.consistency && mOptions.formats.removeCamera) {
      // The masks of the flows as computed, taken before the camera's motion.
      for (auto* mask : {&flows.camera.mask, &flows.camera.backwardMask})
        for (std::uint8_t& sample : mask->samples) sample = sample != 0 ? 1 : 0;
      result->forwardMask = std::move(flows.camera.mask.samples);
      result->backwardMask = std::move(flows.camera.backwardMask.samples);
    } else if (mOptions.formats.consistency) {
      result->forwardMask = maskOf(flows.flow, flows.backward);
      result->backwardMask = maskOf(flows.backward, flows.flow);
    }
    result->camera = flows.camera.forward;
    result->backwardCamera = flows.camera.backward;
    result->firstLowContrast = flows.firstLowContrast;
    result->secondLowContrast = flows.secondLowContrast;
    flows.flow = CTensor<float>();
    flows.backward = CTensor<float>();
    std::lock_guard<std::mutex> lock(mMutex);
    mKept[p] = std::move(result);
  }

  // Pair p to the iterator, once it has taken the one before.
  bool deliver(std::size_t p, NCommand::PairFlows& flows) {
    const long long number = mSource->number(p), secondNumber = mSource->number(p + 1);
    mSource->forget(p);
    std::unique_lock<std::mutex> lock(mMutex);
    if (!flows.failure.empty()) {
      mFailure = "vort.flows: pair " + std::to_string(number) + ": " + flows.failure;
      return false;
    }
    std::unique_ptr<PairResult> result = std::move(mKept.at(p));
    mKept.erase(p);
    result->number = number;
    result->secondNumber = secondNumber;
    mChanged.wait(lock, [&] { return !mReady || mClosing; });
    if (mClosing) return false;
    mReady = std::move(result);
    mChanged.notify_all();
    return true;
  }

  py::tuple toPython(PairResult& r) {
    const py::ssize_t H = r.height, W = r.width;
    const py::dtype f32 = py::dtype::of<float>(), boolean = py::dtype::of<bool>();
    return py::make_tuple(
        r.number, r.secondNumber, arrayOf(r.forward, {H, W, 2}, f32),
        arrayOf(r.backward, {H, W, 2}, f32), arrayOf(r.forwardMask, {H, W}, boolean),
        arrayOf(r.backwardMask, {H, W}, boolean), r.firstLowContrast, r.secondLowContrast,
        mOptions.formats.removeCamera ? py::object(cameraOf(r.camera)) : py::object(py::none()),
        mOptions.formats.removeCamera && mOptions.backward ? py::object(cameraOf(r.backwardCamera))
                                                           : py::object(py::none()));
  }

  // The engine has stopped: StopIteration, or its failure as the package's
  // exception.
  [[noreturn]] void finish() {
    {
      py::gil_scoped_release unlocked;
      mEngine.join();
    }
    mState = State::closed;
    mKept.clear();
    mSource->release();
    if (mError) {
      try {
        std::rethrow_exception(mError);
      } catch (const EFrameSourceFailure&) {
        mSource->raise();
      } catch (const NImage::EImageFile& e) {
        mChecks.valueError(e.what());
      } catch (const NExecution::ECancelled&) {
        throw py::stop_iteration();
      }
    }
    if (!mFinished) mChecks.valueError(mFailure);
    throw py::stop_iteration();
  }

  std::shared_ptr<CPythonFrames> mSource;
  const NCommand::FlowOptions mOptions;
  const BindingChecks mChecks;
  NCommand::SequenceSteps mSteps;
  State mState = State::idle;
  std::thread mEngine;
  std::atomic<bool> mCancel{false};

  std::mutex mMutex;  // everything below
  std::condition_variable mChanged;
  std::map<std::size_t, std::unique_ptr<PairResult>> mKept;  // computed, not yet handed on
  std::unique_ptr<PairResult> mReady;                        // handed on, not yet taken
  bool mClosing = false, mDone = false, mFinished = false;
  std::exception_ptr mError;
  std::string mFailure;
};

}  // namespace

py::tuple cameraOf(const NFlowFormats::CameraMotion& camera) {
  if (!camera.fitted) return py::make_tuple(py::none(), camera.reason);
  py::array_t<double> h({3, 3});
  std::copy(camera.H, camera.H + 9, h.mutable_data());
  return py::make_tuple(h, "");
}

void registerFlows(py::module_& m, const BindingChecks& checks) {
  py::class_<CPythonFrames, std::shared_ptr<CPythonFrames>>(m, "FrameSource")
      .def_static(
          "video",
          [checks](const std::string& path, long long start, long long count, long long step,
                   int width, int height, int shortSide) {
            return std::make_shared<CPythonFrames>(
                path, videoRange(start, count, step, width, height, shortSide), checks);
          },
          py::arg("path"), py::arg("start"), py::arg("count"), py::arg("step"), py::arg("width"),
          py::arg("height"), py::arg("short_side"))
      .def_static(
          "images",
          [checks](const std::vector<std::string>& paths) {
            return std::make_shared<CPythonFrames>(paths, checks);
          },
          py::arg("paths"))
      .def_static(
          "arrays",
          [checks](py::object iterable) {
            return std::make_shared<CPythonFrames>(py::iter(iterable), checks);
          },
          py::arg("iterable"));
  py::class_<CFlows>(m, "Flows")
      .def(py::init([checks](std::shared_ptr<CPythonFrames> source, const py::dict& settings) {
             return new CFlows(std::move(source), settings, checks);
           }),
           py::arg("source"), py::arg("settings"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &CFlows::next)
      .def("close", &CFlows::close);
}
