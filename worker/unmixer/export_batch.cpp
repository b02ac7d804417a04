// SPDX-License-Identifier: MIT
// Several stem exports at once: each FFmpeg encode runs in its own child
// process, so a pipeline's stems encode side by side instead of one after
// another.
#include <algorithm>

#include "unmixer/unmixer.h"

namespace unmixer {

void export_stems(const py::list& exports, const py::object& fmt,
                  const std::function<void(py::size_t, const py::object&)>& on_written, bool premium) {
  const auto count = py::len(exports);
  py::object export_stem = op("export_stem");
  py::dict options;
  if (premium) options["premium"] = true;
  const bool copies_only = !premium && py::str(fmt).attr("lower")().equal(py::str("wav"));
  if (count <= 1 || copies_only) {  // a copy at most: nothing to overlap
    for (py::size_t i = 0; i < count; ++i) {
      py::object pair = exports[i];
      on_written(i, export_stem(pair[py::int_(0)], pair[py::int_(1)], fmt, **options));
    }
    return;
  }
  py::object cpu_count = import("os").attr("cpu_count")();
  const auto workers = std::min<py::size_t>(count, cpu_count.is_none() ? 1 : cpu_count.cast<py::size_t>());
  py::module_ futures_module = import("concurrent.futures");
  py::object pool = futures_module.attr("ThreadPoolExecutor")(py::arg("max_workers") = workers,
                                                              py::arg("thread_name_prefix") = "export");
  py::list futures;
  try {
    for (py::handle pair : exports) {
      futures.append(pool.attr("submit")(export_stem, pair[py::int_(0)], pair[py::int_(1)], fmt, **options));
    }
  } catch (...) {
    pool.attr("shutdown")(py::arg("wait") = true, py::arg("cancel_futures") = true);
    throw;
  }
  // Every export ends before anything is reported, so no child process
  // outlives the call.
  pool.attr("shutdown")(py::arg("wait") = true);
  py::object failed = py::none();
  for (py::size_t i = 0; i < count; ++i) {
    py::object future = futures[i];
    if (!future.attr("exception")().is_none()) {
      if (failed.is_none()) failed = future;
      continue;
    }
    on_written(i, future.attr("result")());
  }
  if (!failed.is_none()) failed.attr("result")();  // raises the first failure, in order
}

}  // namespace unmixer
