// SPDX-License-Identifier: MIT
// The CPU retry policy after a GPU failure, and PyTorch's CPU thread counts.
#include "hwpicker/cpu_threads.h"
#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {

// Bad input fails the same way on the CPU: retrying would only add a slow
// second pass and blame the graphics card. Everything else may be a GPU limit
// (the MPS allocator's buffer size, MPSGraph, float64 on MPS) and is retried.
bool cpu_retry_can_help(const py::object& exc) {
  py::module_ builtins = import("builtins");
  py::tuple input_errors = py::make_tuple(builtins.attr("OSError"), builtins.attr("KeyError"),
                                          import("pickle").attr("UnpicklingError"));
  if (py::isinstance(exc, input_errors)) return false;

  py::object origin = py::getattr(py::type::handle_of(exc), "__module__", py::str(""));
  if (py::isinstance<py::str>(origin) && truthy(origin.attr("startswith")("soundfile"))) return false;

  py::object message = py::str(exc).attr("lower")();
  for (py::handle marker : op("_BAD_INPUT_MARKERS")) {
    if (message.contains(marker)) return false;
  }
  return true;
}

void configure_cpu_threads() {
  py::object torch;
  if (caught([&] { torch = import("torch"); })) return;
  py::object count = import("os").attr("cpu_count")();
  const ThreadCounts counts =
      cpu_thread_counts(count.is_none() ? 0 : py::int_(count).cast<long long>());
  // The inter-op count can be set only once per process; a later refusal is
  // swallowed like any other setter failure.
  (void)caught([&] {
    torch.attr("set_num_threads")(counts.intra_op);
    torch.attr("set_num_interop_threads")(counts.inter_op);
  });
}

}  // namespace

void init_cpu_policy(py::module_& m) {
  m.def("cpu_retry_can_help", &cpu_retry_can_help, py::arg("exc"),
        "Whether a stage that failed on a GPU with this error may succeed on the CPU.");
  m.def("configure_cpu_threads", &configure_cpu_threads,
        "Size PyTorch's CPU thread pools: all logical processors but one, at most 4 inter-op threads.");
}

}  // namespace hwpicker
