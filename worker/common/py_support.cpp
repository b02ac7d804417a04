// SPDX-License-Identifier: MIT
#include "common/py_support.h"

#include <string>

namespace worker {

py::object import_from(const char* module, const char* name) {
  py::module_ mod = import(module);
  // A module that imports but lacks the name still yields an ImportError, the same type as a
  // missing module.
  if (!py::hasattr(mod, name)) {
    PyErr_SetString(PyExc_ImportError,
                    (std::string("cannot import name '") + name + "' from '" + module + "'").c_str());
    throw py::error_already_set();
  }
  return mod.attr(name);
}

bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  // PyObject_IsTrue returns -1 when __bool__ or __len__ raises.
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

}  // namespace worker
