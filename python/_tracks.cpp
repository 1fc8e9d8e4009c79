// _vort's track files: the writer of `vort tracks` on arrays, so that
// vort.write_tracks gives the command's bytes (vort/Tracks.h).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "Image.h"
#include "Tracks.h"

namespace py = pybind11;

namespace {

using Int64s = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Int32s = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Writes the tracks to `path` (the package renames it into place). The arrays
// are checked by the package: track_start rising from 0 to len(frame), xy of
// len(frame) rows, label of one per track. `options`: None, or (spacing,
// sigma, alpha, gamma, normalize).
void writeTracks(const std::string& path, const std::string& format, Int64s trackStart,
                 Int32s frame, Floats xy, Int32s label, long long frameCount, int width,
                 int height, const py::object& options) {
  NTracks::TrackFileInfo info;
  info.xSize = width;
  info.ySize = height;
  info.hasOptions = !options.is_none();
  if (info.hasOptions) {
    const py::tuple o = options.cast<py::tuple>();
    info.spacing = o[0].cast<int>();
    info.sigma = o[1].cast<float>();
    info.alpha = o[2].cast<float>();
    info.gamma = o[3].cast<float>();
    info.normalize = o[4].cast<bool>();
  }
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

}  // namespace

void registerTracks(py::module_& m) {
  m.def("write_tracks", &writeTracks, py::arg("path"), py::arg("format"), py::arg("track_start"),
        py::arg("frame"), py::arg("xy"), py::arg("label"), py::arg("frame_count"),
        py::arg("width"), py::arg("height"), py::arg("options"));
}
