// SPDX-License-Identifier: MIT
// live_progress: a context manager that keeps progress moving while a library
// call blocks without reporting any of its own.
#include <cmath>
#include <memory>

#include "unmixer/heartbeat_curve.h"
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// Values fixed at entry; the heartbeat thread reads them and writes nothing shared.
struct Beat {
  // start is the percentage emitted on entry; end is the bound that heartbeat_pct rises toward.
  int64_t start;
  int64_t end;
  py::object message;
  // interval is the number of seconds between beats; tau is handed to heartbeat_pct with the
  // elapsed time.
  double interval;
  double tau;
  // began is set by enter from the monotonic clock, just before the thread starts.
  double began = 0.0;
  // stop is the threading.Event that exit sets; it stays an empty object until enter.
  py::object stop;
};

double monotonic() { return py::cast<double>(py::module_::import("time").attr("monotonic")()); }

void beat(const std::shared_ptr<Beat>& b) {
  int64_t last = b->start;
  py::object wait = b->stop.attr("wait");
  // wait returns false on timeout, so each interval that passes emits one event; it returns true
  // once stop is set, which ends the loop. last is fed back into heartbeat_pct on every beat.
  while (!py::cast<bool>(wait(b->interval))) {
    const double elapsed = monotonic() - b->began;
    last = heartbeat_pct(b->start, b->end, elapsed, b->tau, last);
    // Elapsed seconds are truncated to whole seconds, so 125.7 is reported as 125.
    const auto whole = static_cast<int64_t>(std::trunc(elapsed));
    py::dict event;
    event["stage"] = "separate";
    event["pct"] = last;
    event["message"] = b->message + py::str(" \u00b7 " + elapsed_text(whole));
    event["elapsed_s"] = whole;
    emit(event);
  }
}

class LiveProgress {
 public:
  LiveProgress(int64_t start, int64_t end, py::object message, double interval, double tau)
      : beat_(std::make_shared<Beat>(Beat{start, end, std::move(message), interval, tau, 0.0, py::object()})) {}

  void enter() {
    py::dict event;
    event["stage"] = "separate";
    event["pct"] = beat_->start;
    event["message"] = beat_->message;
    emit(event);

    py::module_ threading = py::module_::import("threading");
    beat_->stop = threading.attr("Event")();
    beat_->began = monotonic();
    // The lambda holds its own copy of the shared_ptr, so Beat stays alive for as long as the
    // thread runs.
    auto state = beat_;
    py::cpp_function loop([state]() { beat(state); });
    // A daemon thread does not keep the interpreter alive at exit.
    thread_ = threading.attr("Thread")(py::arg("target") = loop, py::arg("name") = "live-progress",
                                       py::arg("daemon") = true);
    thread_.attr("start")();
  }

  // Stops and joins the thread before the body's exception (if any) goes on.
  bool exit(const py::args&) {
    // thread_ is empty before enter and after the first exit, so a second exit does nothing.
    // Returning false lets the body's exception propagate.
    if (thread_) {
      beat_->stop.attr("set")();
      thread_.attr("join")();
      thread_ = py::object();
    }
    return false;
  }

 private:
  std::shared_ptr<Beat> beat_;
  py::object thread_;
};

}  // namespace

void init_heartbeat(py::module_& m) {
  py::class_<LiveProgress>(m, "live_progress",
                           "Heartbeat progress around a blocking call: emits `start` at once, then a\n"
                           "slowly rising percentage below `end` with the elapsed time.")
      .def(py::init<int64_t, int64_t, py::object, double, double>(), py::arg("start"), py::arg("end"),
           py::arg("message"), py::kw_only(), py::arg("interval") = 2.0, py::arg("tau") = 90.0)
      .def("__enter__", [](LiveProgress& self) { self.enter(); })
      .def("__exit__", &LiveProgress::exit);
}

}  // namespace unmixer
