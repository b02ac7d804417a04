// SPDX-License-Identifier: MIT
// The hwpicker module: compute backends of the worker. Its attributes in
// definition order; PyTorch and torch-directml are imported by the operations.
#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {
PyObject* g_module = nullptr;  // borrowed: the module lives until the process ends
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object op(const char* name) { return module().attr(name); }

}  // namespace hwpicker

PYBIND11_MODULE(hwpicker, m) {
  hwpicker::g_module = m.ptr();
  m.doc() =
      "TRAKO KOVI worker: compute backends (CUDA, DirectML, Apple MPS, CPU).\n"
      "\n"
      "Probes the backends, picks one for --device auto and maps it to a device.\n";
  hwpicker::init_constants(m);
  hwpicker::init_backend_info(m);
  hwpicker::init_probing(m);
  hwpicker::init_names(m);
  hwpicker::init_adapters(m);
  hwpicker::init_selection(m);
  hwpicker::init_cpu_policy(m);
  hwpicker::set_mps_fallback_default();
}
