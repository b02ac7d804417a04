// SPDX-License-Identifier: MIT
// The progress protocol: one JSON object per line on standard output.
#include <string>

#include "common/py_json.h"
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

void emit_event(py::handle payload) {
  // Serialise before taking the lock; a value that cannot be written fails here.
  const std::string line = worker::dump_json(payload) + "\n";
  py::str text(line);
  py::object lock = op("_EMIT_LOCK");
  lock.attr("acquire")();
  try {
    // Looked up at every call: a redirected stream receives the next event.
    py::object out = py::module_::import("sys").attr("stdout");
    out.attr("write")(text);
    out.attr("flush")();
  } catch (...) {
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
}

int fail_event(py::object message, int code) {
  py::dict event;
  event["stage"] = "error";
  event["pct"] = 0;
  event["error"] = std::move(message);
  emit(event);
  return code;
}

}  // namespace

void init_progress(py::module_& m) {
  m.def("emit", &emit_event, py::arg("payload"),
        "Write one progress event as a line of JSON on standard output.");
  m.def("fail", &fail_event, py::arg("message"), py::arg("code") = 1,
        "Emit the error event for `message` and return `code`.");
}

}  // namespace unmixer
