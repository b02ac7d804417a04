// SPDX-License-Identifier: MIT
// Small helpers on Python objects that every worker module uses: call-time
// imports, truth values, and running C++ so that its failures take their
// Python form (one error type to handle, whatever raised).
#pragma once

#include <optional>
#include <utility>

#include <pybind11/pybind11.h>

namespace worker {

namespace py = pybind11;

// Imports a module at call time (never at load).
inline py::module_ import(const char* name) { return py::module_::import(name); }

// `from module import name` at call time: a missing module or name raises
// ImportError, as the statement does.
py::object import_from(const char* module, const char* name);

// Python truth value of an object; raises what its __bool__ raises.
bool truthy(py::handle value);

// An exception of the ordinary family (Exception), as opposed to interrupts
// and exit requests, which no handler of the worker catches.
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Calls `body` through Python, so that a C++ exception arrives as its Python
// form (an error_already_set) like every other failure; returns its result.
template <class F>
py::object call_py(F&& body) {
  return py::cpp_function(std::forward<F>(body))();
}

// Runs `body` and returns the ordinary exception it raised (a C++ error in its
// Python form), or nothing when it succeeded. Interrupts and exit requests
// pass through.
template <class F>
std::optional<py::object> caught(F&& body) {
  try {
    call_py([&body]() { body(); });
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return e.value();
  }
}

// The `with` statement: runs `body` inside the context manager `cm`.
template <class F>
py::object with_context(const py::object& cm, F&& body) {
  cm.attr("__enter__")();
  py::object result;
  try {
    result = call_py(std::forward<F>(body));
  } catch (py::error_already_set& e) {
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
    if (!truthy(cm.attr("__exit__")(e.type(), e.value(), trace))) throw;
    return py::none();
  }
  cm.attr("__exit__")(py::none(), py::none(), py::none());
  return result;
}

}  // namespace worker
