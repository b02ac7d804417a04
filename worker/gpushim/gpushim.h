// SPDX-License-Identifier: MIT
// Shared declarations of the gpushim module's files: each file defines the
// operations of one concern in its init_* function, and the bindings file calls
// them in the module's definition order.
#pragma once

#include <pybind11/pybind11.h>

namespace gpushim {

namespace py = pybind11;

void init_directml_tensors(py::module_& m);
void init_demucs_patch(py::module_& m);

}  // namespace gpushim
