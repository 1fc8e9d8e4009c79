// The preview videos' part of _vort: which container this build writes and
// the joining of a run's preview parts into one file (vort.extract --preview).
// Paths come as bytes (os.fsencode), so that any file name works.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "Image.h"
#include "Video.h"

namespace py = pybind11;

void registerPreview(py::module_& m) {
  m.def(
      "preview_container",
      []() {
        try {
          return std::string(NVideo::writesH264("preview") ? "mp4" : "webm");
        } catch (const NImage::EImageFile& e) {
          throw py::value_error(e.reason());
        }
      },
      "'mp4' (H.264) where this build's FFmpeg has libx264, else 'webm' (VP9)");
  m.def(
      "join_videos",
      [](const std::vector<py::bytes>& parts, const py::bytes& path, const std::string& container) {
        std::vector<std::string> names;
        for (const py::bytes& part : parts) names.push_back(part);
        const std::string output = path;
        try {
          py::gil_scoped_release unlocked;
          NVideo::joinVideos(names, output, container);
        } catch (const NImage::EImageFile& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("parts"), py::arg("path"), py::arg("container"),
      "the videos `parts` one after another in `path`, packets copied");
}
