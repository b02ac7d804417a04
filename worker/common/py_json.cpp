// SPDX-License-Identifier: MIT
#include "common/py_json.h"

#include <cmath>
#include <unordered_set>

#include <pybind11/pybind11.h>

#include "common/json_text.h"

namespace py = pybind11;

namespace worker {
namespace {

class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  // None, True and False are checked by identity before PyLong_Check, because bool is an int
  // subclass and would otherwise be written as 1. level is the nesting depth that newline()
  // indents by.
  void value(py::handle v, int level) {
    PyObject* o = v.ptr();
    if (o == Py_None) {
      out_ += "null";
    } else if (o == Py_True) {
      out_ += "true";
    } else if (o == Py_False) {
      out_ += "false";
    } else if (PyUnicode_Check(o)) {
      string(o);
    } else if (PyLong_Check(o)) {
      integer(o);
    } else if (PyFloat_Check(o)) {
      floating(PyFloat_AS_DOUBLE(o));
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
      array(v, level);
    } else if (PyDict_Check(o)) {
      object(v, level);
    } else {
      throw py::type_error("Object of type " + type_name(o) + " is not JSON serializable");
    }
  }

  // Moves the buffer out and leaves the writer empty, so each Writer serves one dump.
  std::string take() { return std::move(out_); }

 private:
  static std::string type_name(PyObject* o) {
    return py::cast<std::string>(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(o))).attr("__name__"));
  }

  void string(PyObject* s) {
    // Reads the string's code points straight from its 1, 2 or 4 byte storage, one index at a
    // time.
    if (PyUnicode_READY(s) != 0) throw py::error_already_set();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    out_ += '"';
    for (Py_ssize_t i = 0; i < n; ++i) {
      append_json_escaped(out_, static_cast<char32_t>(PyUnicode_READ(kind, data, i)));
    }
    out_ += '"';
  }

  // int subclasses (IntEnum) are written as their plain number.
  void integer(PyObject* o) {
    // Calls int's own tp_repr directly, so a __repr__ defined by a subclass is never used.
    py::object text = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(o));
    if (!text) throw py::error_already_set();
    out_ += py::cast<std::string>(text);
  }

  void floating(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    out_ += float_repr(d);
  }

  static std::string float_repr(double d) {
    // The 'r' mode gives the shortest text that reads back as the same double, and
    // Py_DTSF_ADD_DOT_0 keeps 1.0 as "1.0" rather than "1". The buffer belongs to the caller and
    // is freed once copied.
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) throw py::error_already_set();
    std::string result(text);
    PyMem_Free(text);
    return result;
  }

  void newline(int level) {
    out_ += '\n';
    // With indent 2 at level 3 this adds a newline and 6 spaces.
    out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(level), ' ');
  }

  // Compact form puts ", " between members and no newline; indented form puts "," and then starts
  // each member on its own line at the member's level.
  void separator(bool first, int level) {
    if (!first) out_ += indent_ < 0 ? ", " : ",";
    if (indent_ >= 0) newline(level);
  }

  class Guard {
   public:
    // The set holds only the containers on the path currently being written, so a list holding
    // itself fails here, while the same list appearing twice side by side does not. The destructor
    // removes the entry even when writing throws.
    Guard(std::unordered_set<PyObject*>& open, PyObject* o) : open_(open), o_(o) {
      if (!open_.insert(o_).second) throw py::value_error("Circular reference detected");
    }
    ~Guard() { open_.erase(o_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    std::unordered_set<PyObject*>& open_;
    PyObject* o_;
  };

  void array(py::handle v, int level) {
    py::sequence seq = py::reinterpret_borrow<py::sequence>(v);
    // Empty containers return before the guard and before any newline, so they stay "[]" in both
    // layouts.
    if (py::len(seq) == 0) {
      out_ += "[]";
      return;
    }
    Guard guard(open_, v.ptr());
    out_ += '[';
    bool first = true;
    for (py::handle item : seq) {
      separator(first, level + 1);
      first = false;
      value(item, level + 1);
    }
    // The closing bracket goes on its own line at the container's level.
    if (indent_ >= 0) newline(level);
    out_ += ']';
  }

  void object(py::handle v, int level) {
    PyObject* d = v.ptr();
    if (PyDict_GET_SIZE(d) == 0) {
      out_ += "{}";
      return;
    }
    Guard guard(open_, d);
    out_ += '{';
    // A snapshot of the items, so a value's own code cannot change the dict under us.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(d));
    if (!items) throw py::error_already_set();
    bool first = true;
    for (py::handle item : items) {
      separator(first, level + 1);
      first = false;
      // Each item from PyDict_Items is a (key, value) tuple.
      key(PyTuple_GET_ITEM(item.ptr(), 0));
      out_ += ": ";
      value(PyTuple_GET_ITEM(item.ptr(), 1), level + 1);
    }
    if (indent_ >= 0) newline(level);
    out_ += '}';
  }

  // Keys that are not text become text as the standard library converts them.
  void key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      string(k);
    } else if (k == Py_True || k == Py_False || k == Py_None) {
      // Bools and None are checked before PyLong_Check, for the same reason as in value().
      out_ += k == Py_True ? "\"true\"" : k == Py_False ? "\"false\"" : "\"null\"";
    } else if (PyLong_Check(k)) {
      out_ += '"';
      integer(k);
      out_ += '"';
    } else if (PyFloat_Check(k)) {
      const double d = PyFloat_AS_DOUBLE(k);
      out_ += '"';
      // Unlike float values, which become null, a non-finite float key is written as the text NaN,
      // Infinity or -Infinity inside quotes.
      out_ += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : float_repr(d);
      out_ += '"';
    } else {
      throw py::type_error("keys must be str, int, float, bool or None, not " + type_name(k));
    }
  }

  int indent_;
  std::string out_;
  std::unordered_set<PyObject*> open_;
};

}  // namespace

// Nesting starts at level 0, so a top-level container's closing bracket gets no indentation.
std::string dump_json(py::handle value, int indent) {
  Writer writer(indent);
  writer.value(value, 0);
  return writer.take();
}

}  // namespace worker
