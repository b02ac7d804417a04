// SPDX-License-Identifier: MIT
// Shared declarations of the clearvoice module's files: each file defines the
// operations of one concern in its init_* function, and the bindings file calls
// them in the module's definition order.
#pragma once

#include <pybind11/pybind11.h>

#include "common/py_support.h"

namespace clearvoice {

namespace py = pybind11;

// The loaded module. The separation reaches the renderer through its attribute
// at call time, as module-level Python code would, so a replaced attribute is
// what runs.
py::module_ module();
py::object op(const char* name);

using worker::import;

// A Python context manager, entered on construction. close() exits it and lets
// an error of __exit__ through; a manager still open when the scope unwinds is
// exited quietly, so the error already on its way is the one that leaves.
class Entered {
 public:
  explicit Entered(py::object manager);
  ~Entered();
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

  const py::object& value() const { return value_; }
  void close();

 private:
  py::object manager_;
  py::object value_;
};

void init_render(py::module_& m);
void init_separate(py::module_& m);

}  // namespace clearvoice
