// _vort: the engine on numpy arrays, for the Python package vort.
//
// Each function checks its arguments completely (type, dtype, shape, size,
// finite values, parameter ranges) before the engine sees them, so that the
// engine never meets input it would refuse: its failure types print on
// standard error, and a Python caller gets a TypeError or ValueError naming
// the argument instead. Arrays are copied element by element through their
// strides into the planar CTensor layout, element (x, y, c) at
// (c * H + y) * W + x, so slices, transposed views and unaligned buffers all
// work, and the caller's arrays are never written. The GIL is released while
// the engine runs; results come back as fresh arrays. The flow runs on a
// thread of its own while the calling thread watches for Ctrl-C.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/command/command.h"
#include "COpticFlowPart.h"
#include "CTensor.h"
#include "Command.h"
#include "Driver.h"
#include "Exceptions.h"
#include "Execution.h"
#include "FlowFormats.h"
#include "Image.h"
#include "Reach.h"
#include "Video.h"
#include "flowsBinding.h"
#include "vortmiddlebury.h"

namespace py = pybind11;

// The reader's range from the arguments of read_video and the frame sources.
NVideo::VideoRange videoRange(
    long long start, long long count, long long step, int width, int height, int shortSide) {
  NVideo::VideoRange range;
  range.start = start;
  range.count = count;
  range.step = step;
  range.width = width;
  range.height = height;
  range.shortSide = shortSide;
  return range;
}

namespace {

// The engine's tensors are addressed with 32-bit ints and its largest per-pixel
// tensors are the 15 planes of oriented-gradient histograms.
constexpr long long kMaxFramePixels = INT_MAX / 15;
constexpr long long kMaxFlowPixels = INT_MAX / 2;
// A frame needs a neighbour across every row and column for its derivatives.
constexpr long long kMinFrameSide = 2;
// More workers than this only cost thread starts.
constexpr long long kMaxThreads = 1024;
// Ground-truth components beyond this magnitude mark an unknown flow (as in
// the angular error).
constexpr float kUnknown = 1e9f;
constexpr float kUnknownMarker = 2e9f;
// KITTI's outlier: endpoint error above 3 pixels and above 5 % of the truth's length.
constexpr double kOutlierPixels = 3.0;
constexpr double kOutlierShare = 0.05;

std::string typeName(const py::handle& object) {
  return py::str(py::type::of(object).attr("__name__"));
}

std::string shapeText(const py::array& a) {
  std::string text = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(a.shape(d));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
}

py::array asArray(const py::handle& object, const std::string& name, const char* expected) {
  if (!py::isinstance<py::array>(object))
    throw py::type_error(name + ": expected a numpy array (" + expected + "), got " +
                         typeName(object));
  return py::reinterpret_borrow<py::array>(object);
}

// Raises ValueError with `message` decoded as os.fsdecode decodes file names:
// a name that is not valid UTF-8 (passed in as bytes) comes back as the
// surrogate-escaped str Python itself uses for it. Called with the GIL.
[[noreturn]] void raiseValueError(const std::string& message) {
  PyObject* text =
      PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) throw py::error_already_set();
  PyErr_SetObject(PyExc_ValueError, text);
  Py_DECREF(text);
  throw py::error_already_set();
}

// Reads one element at a byte address that may be unaligned.
float floatAt(const char* p) {
  float value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// A frame: (H, W, 3) or (H, W) of uint8 or float32, at least 2 x 2, finite.
// Grey frames are copied to all three planes.
CTensor<float> frameTensor(const py::handle& object, const std::string& name) {
  const char* expected = "uint8 or float32, shape (H, W, 3) or (H, W)";
  const py::array a = asArray(object, name, expected);
  const bool bytes = py::isinstance<py::array_t<std::uint8_t>>(a);
  if (!bytes && !py::isinstance<py::array_t<float>>(a))
    throw py::type_error(name + ": expected dtype uint8 or float32, got " +
                         std::string(py::str(a.dtype())));
  if (!(a.ndim() == 2 || (a.ndim() == 3 && a.shape(2) == 3)))
    throw py::value_error(name + ": expected shape (H, W, 3) or (H, W), got " + shapeText(a));
  const long long H = a.shape(0), W = a.shape(1);
  if (H < kMinFrameSide || W < kMinFrameSide)
    throw py::value_error(name + ": frames must be at least 2 x 2 pixels, got shape " +
                          shapeText(a));
  if (W > kMaxFramePixels / H)
    throw py::value_error(name + ": " + std::to_string(W) + " x " + std::to_string(H) +
                          " pixels is too large (at most " + std::to_string(kMaxFramePixels) +
                          " pixels)");

  const char* base = static_cast<const char*>(a.data());
  const py::ssize_t sy = a.strides(0), sx = a.strides(1), sc = a.ndim() == 3 ? a.strides(2) : 0;
  CTensor<float> frame(static_cast<int>(W), static_cast<int>(H), 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const char* p = base + y * sy + x * sx + c * sc;
        if (bytes) {
          frame(x, y, c) = static_cast<float>(*reinterpret_cast<const std::uint8_t*>(p));
          continue;
        }
        const float value = floatAt(p);
        if (!std::isfinite(value))
          throw py::value_error(name + ": value " + std::string(py::str(py::float_(value))) +
                                " at row " + std::to_string(y) + ", column " + std::to_string(x) +
                                (a.ndim() == 3 ? ", channel " + std::to_string(c) : "") +
                                "; frame values must be finite");
        frame(x, y, c) = value;
      }
  return frame;
}

// A flow field: float32 (H, W, 2), u then v, any values.
CTensor<float> flowTensor(const py::handle& object, const std::string& name) {
  const py::array a = asArray(object, name, "float32, shape (H, W, 2)");
  if (!py::isinstance<py::array_t<float>>(a))
    throw py::type_error(name + ": expected dtype float32, got " + std::string(py::str(a.dtype())));
  if (a.ndim() != 3 || a.shape(2) != 2)
    throw py::value_error(name + ": expected shape (H, W, 2), got " + shapeText(a));
  const long long H = a.shape(0), W = a.shape(1);
  if (H < 1 || W < 1)
    throw py::value_error(name + ": expected at least one pixel, got shape " + shapeText(a));
  if (W > kMaxFlowPixels / H)
    throw py::value_error(name + ": " + std::to_string(W) + " x " + std::to_string(H) +
                          " pixels is too large");
  const char* base = static_cast<const char*>(a.data());
  const py::ssize_t sy = a.strides(0), sx = a.strides(1), sc = a.strides(2);
  CTensor<float> flow(static_cast<int>(W), static_cast<int>(H), 2);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) flow(x, y, c) = floatAt(base + y * sy + x * sx + c * sc);
  return flow;
}

// (H, W, planes) array of a tensor, planes last, in type T.
template <class T>
py::array_t<T> toArray(const CTensor<float>& t) {
  py::array_t<T> out({static_cast<py::ssize_t>(t.ySize()), static_cast<py::ssize_t>(t.xSize()),
                      static_cast<py::ssize_t>(t.zSize())});
  auto r = out.template mutable_unchecked<3>();
  for (int c = 0; c < t.zSize(); ++c)
    for (int y = 0; y < t.ySize(); ++y)
      for (int x = 0; x < t.xSize(); ++x) r(y, x, c) = static_cast<T>(t(x, y, c));
  return out;
}

// A real number (int, float, numpy scalar; not bool) as a double; a
// TypeError naming `expected` otherwise.
double realNumber(const py::handle& value, const char* name, const std::string& expected) {
  double number = -1.0;
  if (!PyBool_Check(value.ptr())) number = PyFloat_AsDouble(value.ptr());
  if (PyBool_Check(value.ptr()) || (number == -1.0 && PyErr_Occurred())) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + ": expected " + expected + ", got " + typeName(value));
  }
  return number;
}

// A real number, finite and >= 0 (> 0 unless `zeroAllowed`, also after
// rounding), as float: the double rounds once, so 0.6 becomes the program's
// 0.6f.
float realArgument(const py::handle& value, const char* name, bool zeroAllowed) {
  const std::string expected = zeroAllowed ? "a finite number >= 0" : "a finite number > 0";
  const double number = realNumber(value, name, expected);
  if (!std::isfinite(number) || number < 0.0 || number > FLT_MAX ||
      (!zeroAllowed && static_cast<float>(number) == 0.0f))
    throw py::value_error(std::string(name) + ": expected " + expected + ", got " +
                          std::string(py::repr(value)));
  return static_cast<float>(number);
}

// The bound of the xy images: finite and > 0, kept in double as the command
// keeps --bound.
double boundArgument(const py::handle& value) {
  const double number = realNumber(value, "bound", "a finite number > 0");
  if (!std::isfinite(number) || !(number > 0.0))
    throw py::value_error("bound: expected a finite number > 0, got " +
                          std::string(py::repr(value)));
  return number;
}

// An integer (int, numpy integer; not bool); beyond the range of long long it
// saturates, which every range check then refuses.
long long integerArgument(const py::handle& value, const char* name) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
    throw py::type_error(std::string(name) + ": expected an integer, got " + typeName(value));
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return number;
}

// The reach as every door takes it: an integer >= 1 (saturated at INT_MAX: a
// reach beyond the frame is clipped to it) or "auto" (kReachAuto).
int reachArgument(const py::handle& value) {
  if (py::isinstance<py::str>(value)) {
    const std::string word = py::cast<std::string>(value);
    if (word == "auto") return kReachAuto;
    throw py::value_error("reach: expected an integer >= 1 or 'auto', got " +
                          std::string(py::repr(value)));
  }
  const long long reach = std::min<long long>(integerArgument(value, "reach"), INT_MAX);
  if (reach < 1) throw py::value_error("reach: expected 1 or more, got " + std::to_string(reach));
  return static_cast<int>(reach);
}

Preset presetArgument(const py::handle& value) {
  if (!py::isinstance<py::str>(value))
    throw py::type_error(std::string("preset: expected 'faithful' or 'fast', got ") +
                         Py_TYPE(value.ptr())->tp_name);
  const std::string word = py::cast<std::string>(value);
  Preset preset = Preset::faithful;
  if (!parsePreset(word, preset))
    throw py::value_error("preset: expected 'faithful' or 'fast', got '" + word + "'");
  return preset;
}

std::string numberText(float value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A setting of the flow within the range every door accepts (Driver.h).
float settingArgument(const py::handle& value, const char* name) {
  const std::string key = name;
  const float number = realArgument(value, name, true);
  if (key == "alpha" && !(number >= NDriver::kMinAlpha))
    throw py::value_error("alpha: expected a finite number >= " + numberText(NDriver::kMinAlpha) +
                          ", got " + std::string(py::repr(value)));
  if (key == "gamma" && number > NDriver::kMaxGammaBase)
    throw py::value_error("gamma: expected a finite number from 0 to " +
                          numberText(NDriver::kMaxGammaBase) + ", got " +
                          std::string(py::repr(value)));
  return number;
}

}  // namespace

// Declared in frameSources.h (vort.tracks runs on it too).
void runCancellable(int threads,
                    const std::function<void()>& work,
                    const std::function<void()>& onSignal) {
  const NExecution::Settings caller = NExecution::settings();
  std::atomic<bool> cancel{false};
  std::exception_ptr failure;
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread engine([&] {
    NExecution::settings() = caller;
    NExecution::settings().threads = threads;
    NExecution::settings().cancel = &cancel;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    finished.set_value();
  });
  bool signalled = false;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (signalled) continue;
    py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
      signalled = true;
      cancel = true;
      if (onSignal) onSignal();
    }
  }
  engine.join();
  if (signalled) {
    py::gil_scoped_acquire locked;
    throw py::error_already_set();
  }
  if (failure) std::rethrow_exception(failure);
}

namespace {

// Forward flow, the backward flow when asked, and whether the frames as given
// have too little contrast (None with normalize, which stretches first), for
// the warning the package raises.
py::tuple flow(const py::object& frame1,
               const py::object& frame2,
               const py::object& sigmaObject,
               const py::object& alphaObject,
               const py::object& gammaObject,
               const py::object& threadsObject,
               bool backward,
               bool normalize,
               const py::object& reachObject,
               const std::string& presetName,
               bool removeCamera) {
  Preset preset = Preset::faithful;
  if (!parsePreset(presetName, preset))
    throw py::value_error("preset: expected 'faithful' or 'fast', got '" + presetName + "'");
  const float sigma = settingArgument(sigmaObject, "sigma");
  const float alpha = settingArgument(alphaObject, "alpha");
  const float gamma = settingArgument(gammaObject, "gamma");
  const long long threads = integerArgument(threadsObject, "threads");
  if (threads < 0 || threads > kMaxThreads)
    throw py::value_error("threads: expected 0 (one per processor) to " +
                          std::to_string(kMaxThreads) + ", got " + std::to_string(threads));
  const int reach = reachArgument(reachObject);
  CTensor<float> first = frameTensor(frame1, "frame1");
  CTensor<float> second = frameTensor(frame2, "frame2");
  if (first.xSize() != second.xSize() || first.ySize() != second.ySize())
    throw py::value_error("frame2: frames differ in size: frame1 is " +
                          std::to_string(first.ySize()) + " x " + std::to_string(first.xSize()) +
                          " (H x W), frame2 is " + std::to_string(second.ySize()) + " x " +
                          std::to_string(second.xSize()));

  CTensor<float> forward, reverse;
  NCommand::CameraRemoval camera;
  std::optional<bool> low1, low2;
  try {
    py::gil_scoped_release unlocked;
    runCancellable(static_cast<int>(threads), [&] {
      NExecution::settings().reach = reach;
      NExecution::settings().preset = preset;
      if (normalize) {
        NDriver::stretchContrast(first, second);
      } else {
        low1 = NDriver::contrastTooLow(first);
        if (backward) low2 = NDriver::contrastTooLow(second);
      }
      // The frames are this call's own copies: the engine smooths them in place.
      NDriver::computeFlowsInPlace(first, second, forward, backward ? &reverse : nullptr, sigma,
                                   alpha, gamma);
      if (removeCamera) {
        NCommand::FlowOptions o;  // as `vort flow --camera remove` takes the pair's flows
        o.backward = backward;
        o.formats.removeCamera = true;
        NCommand::removeCamera(o, forward, reverse, camera);
      }
    });
  } catch (const NDriver::ENonFiniteFlow& e) {
    throw py::value_error(std::string("vort.flow: ") + e.what());
  }
  py::object lowFirst = py::none(), lowSecond = py::none();
  if (low1) lowFirst = py::bool_(*low1);
  if (low2) lowSecond = py::bool_(*low2);
  return py::make_tuple(
      toArray<float>(forward),
      backward ? py::object(toArray<float>(reverse)) : py::object(py::none()), lowFirst, lowSecond,
      removeCamera ? py::object(cameraOf(camera.forward)) : py::object(py::none()),
      removeCamera && backward ? py::object(cameraOf(camera.backward)) : py::object(py::none()));
}

py::array_t<std::uint8_t> flowToColor(const py::object& flowObject, const py::object& scaleObject) {
  const float scale = realArgument(scaleObject, "scale", false);
  CTensor<float> flow = flowTensor(flowObject, "flow");
  CTensor<float> picture;
  {
    py::gil_scoped_release unlocked;
    COpticFlow::flowToImage(flow, picture, scale);
  }
  // Colour channels are whole numbers in 0..255.
  return toArray<std::uint8_t>(picture);
}

// The ground truth is addressed at the flow's pixels; a larger one is read in
// its top-left part, a smaller one cannot be rated. A component that is not a
// finite number carries no known flow: it becomes the marker of unknown
// pixels (the batch mode itself, whose numbers are fixed, counts NaN).
std::pair<CTensor<float>, CTensor<float>> flowAndTruth(const py::object& flowObject,
                                                       const py::object& truthObject) {
  CTensor<float> flow = flowTensor(flowObject, "flow");
  CTensor<float> truth = flowTensor(truthObject, "ground_truth");
  if (truth.xSize() < flow.xSize() || truth.ySize() < flow.ySize())
    throw py::value_error("ground_truth: " + std::to_string(truth.ySize()) + " x " +
                          std::to_string(truth.xSize()) + " (H x W) is smaller than flow's " +
                          std::to_string(flow.ySize()) + " x " + std::to_string(flow.xSize()));
  float* data = truth.data();
  for (int i = 0; i < truth.size(); ++i)
    if (!std::isfinite(data[i])) data[i] = kUnknownMarker;
  return {std::move(flow), std::move(truth)};
}

float angularError(const py::object& flowObject, const py::object& truthObject) {
  auto [flow, truth] = flowAndTruth(flowObject, truthObject);
  py::gil_scoped_release unlocked;
  return COpticFlow::angularError(flow, truth);
}

// Calls visit(du, dv, gu, gv) for every pixel whose ground truth is known,
// with du, dv the flow's difference from (gu, gv) in double, row by row;
// returns how many there were.
template <class Visit>
long long forKnownPixels(const CTensor<float>& flow, const CTensor<float>& truth, Visit visit) {
  long long n = 0;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      const float gu = truth(x, y, 0), gv = truth(x, y, 1);
      if (std::fabs(gu) > kUnknown || std::fabs(gv) > kUnknown) continue;
      visit(static_cast<double>(flow(x, y, 0)) - gu, static_cast<double>(flow(x, y, 1)) - gv,
            double(gu), double(gv));
      ++n;
    }
  return n;
}

// Mean of |(u, v) - (gu, gv)| over the pixels whose ground truth is known, in
// double throughout; NaN when none is.
double endpointError(const py::object& flowObject, const py::object& truthObject) {
  auto [flow, truth] = flowAndTruth(flowObject, truthObject);
  py::gil_scoped_release unlocked;
  double sum = 0.0;
  const long long n = forKnownPixels(flow, truth, [&](double du, double dv, double, double) {
    sum += std::sqrt(du * du + dv * dv);
  });
  return n > 0 ? sum / static_cast<double>(n) : NAN;
}

// KITTI's outliers among the pixels whose ground truth is known: endpoint
// error above both 3 pixels and 5 % of the true flow's length, in double. A
// NaN error counts as an outlier. Returns (outliers, known pixels).
py::tuple outliers(const py::object& flowObject, const py::object& truthObject) {
  auto [flow, truth] = flowAndTruth(flowObject, truthObject);
  long long count = 0, n = 0;
  {
    py::gil_scoped_release unlocked;
    n = forKnownPixels(flow, truth, [&](double du, double dv, double gu, double gv) {
      const double error = std::sqrt(du * du + dv * dv);
      const double length = std::sqrt(gu * gu + gv * gv);
      if (!(error <= kOutlierPixels || error <= kOutlierShare * length)) ++count;
    });
  }
  return py::make_tuple(count, n);
}

// The consistency mask of `forward` against `backward` (vort/FlowFormats.h).
py::array_t<bool> consistency(const py::object& forwardObject, const py::object& backwardObject) {
  CTensor<float> forward = flowTensor(forwardObject, "forward");
  CTensor<float> backward = flowTensor(backwardObject, "backward");
  if (forward.xSize() != backward.xSize() || forward.ySize() != backward.ySize())
    throw py::value_error("backward: " + std::to_string(backward.ySize()) + " x " +
                          std::to_string(backward.xSize()) + " (H x W) differs from forward's " +
                          std::to_string(forward.ySize()) + " x " +
                          std::to_string(forward.xSize()));
  NFlowFormats::GreyImage mask;
  {
    py::gil_scoped_release unlocked;
    mask = NFlowFormats::consistency(forward, backward);
  }
  py::array_t<bool> out({static_cast<py::ssize_t>(mask.height), static_cast<py::ssize_t>(mask.width)});
  bool* o = out.mutable_data();
  for (std::size_t k = 0; k < mask.samples.size(); ++k) o[k] = mask.samples[k] != 0;
  return out;
}

// The x and y images of the command's xy formats, uint8 (H, W) each.
py::tuple flowToXY(const py::object& flowObject, const py::object& boundObject) {
  const double bound = boundArgument(boundObject);
  CTensor<float> flow = flowTensor(flowObject, "flow");
  py::list images;
  for (int plane = 0; plane < 2; ++plane) {
    const NFlowFormats::GreyImage image = NFlowFormats::xyImage(flow, plane, bound);
    py::array_t<std::uint8_t> out(
        {static_cast<py::ssize_t>(image.height), static_cast<py::ssize_t>(image.width)});
    std::memcpy(out.mutable_data(), image.samples.data(), image.samples.size());
    images.append(out);
  }
  return py::tuple(images);
}

// Writes KITTI's flow PNG to `path` (the package renames it into place).
// `valid`: None, or uint8 (H, W) C-ordered, 0 marking invalid pixels.
void writeKitti(const std::string& path, const py::object& flowObject, const py::object& validObject) {
  CTensor<float> flow = flowTensor(flowObject, "flow");
  const std::uint8_t* valid = nullptr;
  py::array_t<std::uint8_t, py::array::c_style> validArray;
  if (!validObject.is_none()) {
    validArray = py::cast<py::array_t<std::uint8_t, py::array::c_style>>(validObject);
    if (validArray.ndim() != 2 || validArray.shape(0) != flow.ySize() ||
        validArray.shape(1) != flow.xSize())
      throw py::value_error("valid: expected shape (H, W) of the flow");
    valid = validArray.data();
  }
  try {
    py::gil_scoped_release unlocked;
    NFlowFormats::writeKitti(flow, path, valid);
  } catch (const NImage::EImageFile& e) {
    raiseValueError(e.reason());  // the package names its own file
  }
}

// A KITTI flow PNG by path, or (`data` not None) from its bytes, named `path` in messages.
py::tuple readKitti(const std::string& path, const py::object& data) {
  CTensor<float> flow;
  std::vector<std::uint8_t> valid;
  std::vector<unsigned char> bytes;
  if (!data.is_none()) {
    const std::string text = py::bytes(data);
    bytes.assign(text.begin(), text.end());
  }
  try {
    py::gil_scoped_release unlocked;
    if (data.is_none())
      NFlowFormats::readKitti(path, flow, valid);
    else
      NFlowFormats::decodeKitti(bytes, path, flow, valid);
  } catch (const NImage::EImageFile& e) {
    raiseValueError(e.what());
  }
  py::array_t<bool> validArray({static_cast<py::ssize_t>(flow.ySize()),
                                static_cast<py::ssize_t>(flow.xSize())});
  bool* v = validArray.mutable_data();
  for (std::size_t k = 0; k < valid.size(); ++k) v[k] = valid[k] != 0;
  return py::make_tuple(toArray<float>(flow), validArray);
}

float edgeStrengthOf(const py::object& frameObject) {
  CTensor<float> frame = frameTensor(frameObject, "frame");
  py::gil_scoped_release unlocked;
  return edgeStrength(frame);
}

// A frame file as the vort command reads it (PNG, JPEG, PPM by content):
// uint8 (H, W, 3). Reader failures become ValueError("PATH: REASON").
py::array_t<std::uint8_t> readImage(const std::string& path) {
  CTensor<float> image;
  try {
    py::gil_scoped_release unlocked;
    NImage::readImage(path, image);
  } catch (const NImage::EImageFile& e) {
    raiseValueError(e.what());
  }
  return toArray<std::uint8_t>(image);
}

// The same for the bytes of a frame file already read; `name` is used in messages.
py::array_t<std::uint8_t> decodeImage(const py::bytes& data, const std::string& name) {
  const std::string bytes = data;
  CTensor<float> image;
  try {
    py::gil_scoped_release unlocked;
    NImage::decodeImage(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), name,
                        image);
  } catch (const NImage::EImageFile& e) {
    raiseValueError(e.what());
  }
  return toArray<std::uint8_t>(image);
}

// Standard error (file descriptor 2) sent to an unnamed file for a while, and
// what was written meanwhile read back: the command's lines, whichever of
// std::cerr and stdio wrote them, come back as text instead of reaching a
// terminal or a worker's log.
class CapturedErrors {
 public:
  CapturedErrors() : mFile(std::tmpfile()), mSaved(-1) {
    if (mFile == nullptr) return;
    std::cerr.flush();
    std::fflush(stderr);
    mSaved = dup(STDERR_FILENO);
    if (mSaved < 0 || dup2(fileno(mFile), STDERR_FILENO) < 0) restore();
  }
  ~CapturedErrors() {
    restore();
    if (mFile != nullptr) std::fclose(mFile);
  }
  CapturedErrors(const CapturedErrors&) = delete;
  CapturedErrors& operator=(const CapturedErrors&) = delete;

  // Ends the capture; returns what was written.
  std::string text() {
    restore();
    std::string out;
    if (mFile == nullptr) return out;
    std::rewind(mFile);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, mFile)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (mSaved < 0) return;
    std::cerr.flush();
    std::fflush(stderr);
    dup2(mSaved, STDERR_FILENO);
    close(mSaved);
    mSaved = -1;
  }

  std::FILE* mFile;
  int mSaved;
};

// The vort command in this process: `arguments` as after the program name
// ("flow", "--sequence", ...). Returns (exit status, what it wrote on standard
// error). The caller's engine settings are restored afterwards; the command's own
// signal handlers are not installed (the interpreter keeps its own).
std::pair<int, std::string> runCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back("vort");
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  int status = 1;
  std::string failure;
  py::gil_scoped_release unlocked;
  const NExecution::Settings caller = NExecution::settings();
  CapturedErrors errors;
  try {
    status = NCommand::runVort(static_cast<int>(words.size()), argv.data());
  } catch (const std::exception& e) {
    failure = std::string("vort: ") + e.what() + "\n";
  } catch (...) {
    failure = "vort: unknown failure\n";
  }
  NExecution::settings() = caller;
  return {status, errors.text() + failure};
}

// The frames of a video, decoded ahead by the library's own thread; next()
// waits for one without the GIL. Reader failures become ValueError.
class CVideoFrames {
 public:
  CVideoFrames(const std::string& path, const NVideo::VideoRange& range) {
    try {
      py::gil_scoped_release unlocked;
      mReader = std::make_unique<NVideo::CVideoReader>(path, range);
    } catch (const NImage::EImageFile& e) {
      raiseValueError(e.what());
    }
  }

  py::tuple next() {
    long long number = 0;
    std::vector<std::uint8_t> rgb;
    bool got = false;
    try {
      py::gil_scoped_release unlocked;
      got = mReader && mReader->next(number, rgb);
    } catch (const NImage::EImageFile& e) {
      mReader.reset();
      raiseValueError(e.what());
    }
    if (!got) {
      mReader.reset();  // the decoding thread and its buffers go now
      throw py::stop_iteration();
    }
    const NVideo::VideoInfo& info = mReader->info();
    py::array_t<std::uint8_t> frame({static_cast<py::ssize_t>(info.height),
                                     static_cast<py::ssize_t>(info.width), py::ssize_t(3)});
    std::memcpy(frame.mutable_data(), rgb.data(), rgb.size());
    return py::make_tuple(number, frame);
  }

  void close() {
    py::gil_scoped_release unlocked;
    mReader.reset();
  }

 private:
  std::unique_ptr<NVideo::CVideoReader> mReader;
};

// (frames or -1, width, height, rotation, codec, mirrored) without decoding a frame.
py::tuple videoInfo(const std::string& path, int width, int height, int shortSide) {
  NVideo::VideoInfo info;
  try {
    py::gil_scoped_release unlocked;
    info = NVideo::videoInfo(path, videoRange(1, 0, 1, width, height, shortSide));
  } catch (const NImage::EImageFile& e) {
    raiseValueError(e.what());
  }
  return py::make_tuple(info.frames, info.width, info.height, info.rotation, info.codec,
                        info.mirrored);
}

}  // namespace

// _preview.cpp
void registerPreview(py::module_& m);
// _tracks.cpp
void registerTracks(py::module_& m, const BindingChecks& checks);

PYBIND11_MODULE(_vort, m) {
  m.doc() = "The vort engine on numpy arrays (use the package vort, which documents it).";
  // The arguments are checked before the engine sees them, so its own failure
  // types (which print their line) should never arrive; if one does, it is a
  // ValueError or MemoryError, not an unknown C++ exception.
  py::register_exception_translator([](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const ESizeTooLarge&) {
      PyErr_SetString(PyExc_MemoryError, "vort: the frames are too large for the engine");
    } catch (const EInvalidArgument&) {
      PyErr_SetString(PyExc_ValueError, "vort: the engine refused an argument");
    } catch (const EFilterIncompatibleSize&) {
      PyErr_SetString(PyExc_ValueError, "vort: arrays of incompatible sizes");
    } catch (const ETensorIncompatibleSize&) {
      PyErr_SetString(PyExc_ValueError, "vort: arrays of incompatible sizes");
    } catch (const NExecution::ECancelled&) {
      PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
  });
  // The ranges of the settings, for vort.evaluate's own checks.
  m.attr("MIN_ALPHA") = NDriver::kMinAlpha;
  m.attr("MAX_GAMMA") = NDriver::kMaxGammaBase;
  m.def("flow", &flow, py::arg("frame1"), py::arg("frame2"), py::arg("sigma"), py::arg("alpha"),
        py::arg("gamma"), py::arg("threads"), py::arg("backward"), py::arg("normalize"),
        py::arg("reach") = 80, py::arg("preset") = "faithful", py::arg("camera") = false,
        "(forward, backward or None, frame 1 contrast too low or None, frame 2 likewise, "
        "forward camera (homography or None, reason) or None, backward likewise)");
  m.def(
      "resolve_reach",
      [](const py::object& reach, int width, int height) {
        if (width < 1 || height < 1)
          throw py::value_error("resolve_reach: expected a frame size of at least 1 x 1");
        return resolveReach(reachArgument(reach), width, height);
      },
      py::arg("reach"), py::arg("width"), py::arg("height"),
      "the reach in pixels the engine takes for frames of width x height");
  m.def("flow_to_color", &flowToColor, py::arg("flow"), py::arg("scale"));
  m.def("angular_error", &angularError, py::arg("flow"), py::arg("ground_truth"));
  m.def("endpoint_error", &endpointError, py::arg("flow"), py::arg("ground_truth"));
  m.def("edge_strength", &edgeStrengthOf, py::arg("frame"));
  m.def("outliers", &outliers, py::arg("flow"), py::arg("ground_truth"));
  m.def("consistency", &consistency, py::arg("forward"), py::arg("backward"));
  m.def("flow_to_xy", &flowToXY, py::arg("flow"), py::arg("bound"));
  m.def("write_kitti", &writeKitti, py::arg("path"), py::arg("flow"), py::arg("valid"));
  m.def("read_kitti", &readKitti, py::arg("path"), py::arg("data") = py::none());
  m.def("read_image", &readImage, py::arg("path"));
  m.def("decode_image", &decodeImage, py::arg("data"), py::arg("name"));
  // The text may name files whose names are not UTF-8: decoded as Python decodes names.
  m.def("run_command",
        [](const std::vector<std::string>& arguments) {
          const std::pair<int, std::string> done = runCommand(arguments);
          PyObject* text = PyUnicode_DecodeUTF8(done.second.data(),
                                                static_cast<Py_ssize_t>(done.second.size()),
                                                "surrogateescape");
          if (text == nullptr) throw py::error_already_set();
          return py::make_tuple(done.first, py::reinterpret_steal<py::str>(text));
        },
        py::arg("arguments"),
        "(exit status, standard error text) of the vort command run in this process");
  m.def("video_available", &NVideo::available);
  py::class_<CVideoFrames>(m, "VideoFrames")
      .def(py::init([](const std::string& path, long long start, long long count, long long step,
                       int width, int height, int shortSide) {
             return new CVideoFrames(path,
                                     videoRange(start, count, step, width, height, shortSide));
           }),
           py::arg("path"), py::arg("start"), py::arg("count"), py::arg("step"), py::arg("width"),
           py::arg("height"), py::arg("short_side"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &CVideoFrames::next)
      .def("close", &CVideoFrames::close);
  m.def("video_info", &videoInfo, py::arg("path"), py::arg("width"), py::arg("height"),
        py::arg("short_side"));
  registerFlows(m, {frameTensor, settingArgument, integerArgument, reachArgument, presetArgument,
                  raiseValueError});
  registerPreview(m);
  registerTracks(m,
                 {frameTensor, settingArgument, integerArgument, reachArgument, presetArgument,
                  raiseValueError});
}
