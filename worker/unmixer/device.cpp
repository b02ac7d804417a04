// SPDX-License-Identifier: MIT
// The job's compute backend: the --device value resolved by hwpicker.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// Refusals (unknown or unusable backend) and import failures go on unchanged.
py::object detect_device(const py::object& requested) { return import("hwpicker").attr("detect_device")(requested); }

}  // namespace

void init_device(py::module_& m) {
  m.def("detect_device", &detect_device, py::arg("requested"),
        "Backend id for a --device value; raises hwpicker's Spanish refusal for an unusable one.");
}

}  // namespace unmixer
