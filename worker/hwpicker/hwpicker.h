// SPDX-License-Identifier: MIT
// Shared declarations of the hwpicker module's files: each file defines the
// operations of one concern in its init_* function, and the bindings file calls
// them in the module's definition order.
#pragma once

#include <functional>
#include <optional>

#include <pybind11/pybind11.h>

#include "common/py_support.h"

namespace hwpicker {

namespace py = pybind11;

// The loaded module. Operations reach each other and the module constants
// through its attributes at call time, so a replaced probe is what runs.
py::module_ module();
py::object op(const char* name);

using worker::caught;
using worker::import;
using worker::truthy;

void init_constants(py::module_& m);
void init_backend_info(py::module_& m);
void init_probing(py::module_& m);
void init_names(py::module_& m);
void init_adapters(py::module_& m);
void init_selection(py::module_& m);
void init_cpu_policy(py::module_& m);

// Import-time default of PyTorch's MPS fallback on macOS.
void set_mps_fallback_default();

}  // namespace hwpicker
