// _vort's tracks: the writer of `vort tracks` on arrays, so that
// vort.write_tracks gives the command's bytes, and its checked reader
// (vort/Tracks.h); and vort.tracks on a frame source (frameSources.h) through
// the sequence runner with the command's flow steps and tracker, so its
// arrays are those of the command's file for the same frames. The run holds
// no GIL (a source of numpy frames takes it for each frame) and stops within
// 50 ms of a Ctrl-C. Finished tracks are gathered into the arrays as they
// end, in the order the file has them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../src/command/command.h"
#include "../src/command/frameSource.h"
#include "../src/command/sequenceRunner.h"
#include "../src/command/trackSteps.h"
#include "Execution.h"
#include "Image.h"
#include "Preset.h"
#include "Reach.h"
#include "Tracks.h"
#include "frameSources.h"

namespace py = pybind11;

namespace {

using Int64s = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Int32s = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Writes the tracks to `path` (the package renames it into place). The arrays
// and options are checked by the package (vort.Tracks): track_start rising
// from 0 to len(frame), xy of len(frame) rows, label of one per track, the
// options of their types. `options`: the recorded ones by name; spacing,
// sigma, alpha, gamma and normalize are written when all are there, refine,
// reach and preset each when there.
void writeTracks(const std::string& path,
                 const std::string& format,
                 Int64s trackStart,
                 Int32s frame,
                 Floats xy,
                 Int32s label,
                 long long frameCount,
                 int width,
                 int height,
                 const py::dict& options) {
  NTracks::TrackFileInfo info;
  info.xSize = width;
  info.ySize = height;
  info.hasOptions = true;
  for (const char* key : {"spacing", "sigma", "alpha", "gamma", "normalize"})
    info.hasOptions = info.hasOptions && options.contains(key);
  if (info.hasOptions) {
    info.spacing = options["spacing"].cast<int>();
    info.sigma = options["sigma"].cast<float>();
    info.alpha = options["alpha"].cast<float>();
    info.gamma = options["gamma"].cast<float>();
    info.normalize = options["normalize"].cast<bool>();
  }
  if (options.contains("refine")) info.refine = options["refine"].cast<bool>() ? 1 : 0;
  if (options.contains("reach")) info.reach = options["reach"].cast<int>();
  if (options.contains("preset")) info.preset = options["preset"].cast<std::string>();
  const py::ssize_t points = frame.size();
  if (trackStart.size() != label.size() + 1 || xy.size() != 2 * points)
    throw py::value_error("write_tracks: arrays of inconsistent lengths");
  for (py::ssize_t t = 0; t < label.size(); ++t)
    if (trackStart.data()[t] < 0 || trackStart.data()[t] > trackStart.data()[t + 1] ||
        trackStart.data()[t + 1] > points)
      throw py::value_error("write_tracks: track_start must rise from 0 to len(frame)");
  const std::int64_t* start = trackStart.data();
  const std::int32_t* frames = frame.data();
  const float* positions = xy.data();
  const std::int32_t* labels = label.data();
  const py::ssize_t tracks = label.size();
  try {
    py::gil_scoped_release unlocked;
    NTracks::CTrackWriter writer(format == "npz" ? NTracks::TrackFormat::npz
                                                 : NTracks::TrackFormat::text,
                                 info);
    NTracks::Track track;
    for (py::ssize_t t = 0; t < tracks; ++t) {
      track.label = labels[t];
      track.firstFrame = start[t + 1] > start[t] ? frames[start[t]] : 0;
      track.xy.assign(positions + 2 * start[t], positions + 2 * start[t + 1]);
      writer.add(track);
    }
    writer.write(path, frameCount);
  } catch (const NImage::EImageFile& e) {
    throw py::value_error(e.reason());
  } catch (const std::runtime_error& e) {
    throw py::value_error(e.what());
  }
}

// A numpy array over `values`, which it then owns (no copy).
template <class T>
py::array owned(std::vector<T>& values, std::vector<py::ssize_t> shape) {
  auto* kept = new std::vector<T>(std::move(values));
  py::capsule free(kept, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, kept->data(), free);
}

// vort.read_tracks: (track_start, frame, xy, label, frame_count, width,
// height, options) of a file checked whole by the reader (vort/Tracks.h).
py::tuple readTracks(const std::string& path,
                     const py::object& format,
                     const BindingChecks& checks) {
  NTracks::TrackFormat chosen = NTracks::TrackFormat::text;
  const bool given = !format.is_none();
  if (given)
    chosen = format.cast<std::string>() == "npz" ? NTracks::TrackFormat::npz
                                                 : NTracks::TrackFormat::text;
  NTracks::TrackFileContents c;
  std::string failure;
  {
    py::gil_scoped_release unlocked;
    try {
      c = NTracks::readTrackFile(path, given ? &chosen : nullptr);
    } catch (const NImage::EImageFile& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) checks.valueError(failure);
  py::dict options;
  for (const NTracks::TrackFileOption& o : c.options) {
    using Kind = NTracks::TrackFileOption::Kind;
    const char* name = o.name.c_str();
    if (o.kind == Kind::integer)
      options[name] = o.integer;
    else if (o.kind == Kind::real)
      options[name] = o.real;
    else if (o.kind == Kind::boolean)
      options[name] = o.integer != 0;
    else
      options[name] = o.word;
  }
  const py::ssize_t points = static_cast<py::ssize_t>(c.frame.size());
  const py::ssize_t count = static_cast<py::ssize_t>(c.label.size());
  return py::make_tuple(owned(c.trackStart, {count + 1}), owned(c.frame, {points}),
                        owned(c.xy, {points, 2}), owned(c.label, {count}), c.frameCount, c.xSize,
                        c.ySize, options);
}

// The finished tracks as the npz arrays.
class CTrackArrays : public NTracks::CTrackSink {
 public:
  void add(const NTracks::Track& track) override {
    const int n = track.length();
    for (int k = 0; k < n; ++k) frame.push_back(track.firstFrame + k);
    xy.insert(xy.end(), track.xy.begin(), track.xy.end());
    label.push_back(track.label);
    trackStart.push_back(static_cast<std::int64_t>(frame.size()));
  }
  std::vector<std::int64_t> trackStart{0};
  std::vector<std::int32_t> frame, label;
  std::vector<float> xy;
};

// vort.tracks: (track_start, frame, xy, label, frame_count, width, height,
// the reach the flows used).
// `settings`: sigma, alpha, gamma, normalize, threads, reach, preset as
// vort.flows takes them, and refine; spacing checked by the package.
py::tuple tracks(std::shared_ptr<CPythonFrames> source,
                 int spacing,
                 const py::dict& settings,
                 const BindingChecks& checks) {
  NCommand::FlowOptions o;
  bool refine = true;
  for (const auto& item : settings) {
    const std::string key = py::str(item.first);
    const py::handle value = item.second;
    if (key == "sigma" || key == "alpha" || key == "gamma") {
      (key == "sigma"   ? o.sigma
       : key == "alpha" ? o.alpha
                        : o.gamma) = checks.setting(value, key.c_str());
    } else if (key == "normalize") {
      o.normalize = py::cast<bool>(value);
    } else if (key == "refine") {
      refine = py::cast<bool>(value);
    } else if (key == "threads") {
      const long long threads = checks.integer(value, "threads");
      if (threads < 0 || threads > 1024)
        throw py::value_error("threads: expected 0 (one per processor) to 1024, got " +
                              std::to_string(threads));
      o.threads = static_cast<int>(threads);
    } else if (key == "reach") {
      o.reach = checks.reach(value);
    } else if (key == "preset") {
      o.preset = checks.preset(value);
    } else {
      throw py::type_error("vort.tracks: unknown setting '" + key + "'");
    }
  }
  o.backward = true;
  o.quiet = true;

  // The flow and tracking steps of `vort tracks` on this source.
  CTrackArrays arrays;
  NCommand::CTrackSteps tracking(spacing, refine);
  int width = 0, height = 0;
  std::string failure;
  NCommand::SequenceSteps steps;
  steps.plan = [&](long long framePixels) {
    const std::size_t known = source->knownCount();
    return NCommand::planSequence(NExecution::activeThreads(), framePixels,
                                  known > 0 ? known - 1 : 0);
  };
  steps.read = [&](std::size_t i, CTensor<float>& raw) {
    return source->take(i, raw) == CPythonFrames::Taken::frame
               ? NCommand::CFrameSource::Taken::frame
               : NCommand::CFrameSource::Taken::end;
  };
  NCommand::flowSteps(o, steps);
  tracking.attach(steps);
  steps.deliver = [&](std::size_t p, NCommand::PairFlows& flows) {
    const long long number = source->number(p);
    source->forget(p);
    if (!flows.failure.empty()) {
      failure = "vort.tracks: pair " + std::to_string(number) + ": " + flows.failure;
      return false;
    }
    tracking.advance(p, flows, [&](int w, int h) -> NTracks::CTrackSink& {
      width = w;
      height = h;
      return arrays;
    });
    return true;
  };

  // On an engine thread of its own while this one watches for Ctrl-C.
  bool finished = false;
  bool sourceFailed = false;
  std::string imageFailure;
  {
    py::gil_scoped_release unlocked;
    try {
      runCancellable(
          o.threads,
          [&] {
            NExecution::settings().reach = o.reach;
            NExecution::settings().preset = o.preset;
            try {
              finished = NCommand::runSequence(steps);
              if (finished && tracking.tracker()) tracking.tracker()->finish();
            } catch (const EFrameSourceFailure&) {
              sourceFailed = true;
            } catch (const NImage::EImageFile& e) {
              imageFailure = e.what();
            }
          },
          [&] { source->stop(); });
    } catch (...) {
      py::gil_scoped_acquire locked;
      source->release();
      throw;
    }
  }
  source->release();
  if (sourceFailed) source->raise();
  if (!imageFailure.empty()) checks.valueError(imageFailure);
  if (!finished) checks.valueError(failure.empty() ? "vort.tracks: the run failed" : failure);
  const NTracks::CTracker* tracker = tracking.tracker();
  if (!tracker) throw py::value_error("vort.tracks: two or more frames are needed");
  const py::ssize_t points = static_cast<py::ssize_t>(arrays.frame.size());
  const py::ssize_t count = static_cast<py::ssize_t>(arrays.label.size());
  return py::make_tuple(owned(arrays.trackStart, {count + 1}), owned(arrays.frame, {points}),
                        owned(arrays.xy, {points, 2}), owned(arrays.label, {count}),
                        static_cast<long long>(tracker->frames()), width, height,
                        resolveReach(o.reach, width, height));
}

}  // namespace

void registerTracks(py::module_& m, const BindingChecks& checks) {
  m.def(
      "tracks",
      [checks](std::shared_ptr<CPythonFrames> source, int spacing, const py::dict& settings) {
        return tracks(std::move(source), spacing, settings, checks);
      },
      py::arg("source"), py::arg("spacing"), py::arg("settings"));
  m.def(
      "read_tracks",
      [checks](const std::string& path, const py::object& format) {
        return readTracks(path, format, checks);
      },
      py::arg("path"), py::arg("format"));
  m.def("write_tracks", &writeTracks, py::arg("path"), py::arg("format"), py::arg("track_start"),
        py::arg("frame"), py::arg("xy"), py::arg("label"), py::arg("frame_count"), py::arg("width"),
        py::arg("height"), py::arg("options"));
}
