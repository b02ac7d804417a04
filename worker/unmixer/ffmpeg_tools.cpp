// SPDX-License-Identifier: MIT
// Finding the FFmpeg executable: the one the application names in TRAKO_FFMPEG,
// else the first on the search path. Looked up again at every call.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

py::object which_or_none(const py::object& name) { return import("shutil").attr("which")(name); }

py::object ffmpeg_path() {
  py::object named = import("os").attr("environ").attr("get")(op("FFMPEG_ENV"), "").attr("strip")();
  // A set but unusable value (relative, a folder, missing) is ignored.
  if (py::bool_(named) && py::bool_(import("os.path").attr("isabs")(named)) &&
      py::bool_(import("pathlib").attr("Path")(named).attr("is_file")())) {
    return named;
  }
  return op("which_or_none")("ffmpeg");
}

}  // namespace

void init_ffmpeg_tools(py::module_& m) {
  m.def("which_or_none", &which_or_none, py::arg("name"),
        "Path of the first executable called `name` on PATH, or None.");
  m.attr("FFMPEG_ENV") = "TRAKO_FFMPEG";
  m.def("ffmpeg_path", &ffmpeg_path, "The FFmpeg executable to use, or None when there is none.");
}

}  // namespace unmixer
