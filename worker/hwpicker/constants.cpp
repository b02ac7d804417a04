// SPDX-License-Identifier: MIT
// Module constants: backend ids, labels, adapter classes and the name and
// message markers of the adapter rule and the CPU retry policy.
#include <initializer_list>

#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {

py::tuple tuple_of(std::initializer_list<const char*> items) {
  py::tuple t(items.size());
  size_t i = 0;
  for (const char* item : items) t[i++] = py::str(item);
  return t;
}

}  // namespace

void init_constants(py::module_& m) {
  m.attr("BACKEND_CUDA") = "cuda";
  m.attr("BACKEND_DIRECTML") = "directml";
  m.attr("BACKEND_MPS") = "mps";
  m.attr("BACKEND_CPU") = "cpu";
  m.attr("ALL_BACKENDS") = tuple_of({"cuda", "directml", "mps", "cpu"});
  m.attr("MPS_LABEL") = "Apple GPU (MPS)";
  m.attr("MPS_FALLBACK_ENV") = "PYTORCH_ENABLE_MPS_FALLBACK";

  m.attr("ADAPTER_DEDICATED") = "dedicated";
  m.attr("ADAPTER_INTEGRATED") = "integrated";
  m.attr("ADAPTER_NVIDIA") = "nvidia";
  // Adapter names are matched after normalising to lower case, with the
  // interpreter's own regular expressions (Unicode \b and \d).
  m.attr("_DEDICATED_MARKERS") = tuple_of({"radeon rx", "radeon pro", "firepro"});
  py::object compile = py::module_::import("re").attr("compile");
  m.attr("_DEDICATED_ARC") = compile(R"(\barc [ab](?![a-z]))");
  m.attr("_INTEGRATED_VEGA") = compile(R"(\bvega \d+ graphics\b)");

  m.attr("_BAD_INPUT_MARKERS") = tuple_of({"error opening", "format not recognised", "no such file",
                                           "pytorchstreamreader failed", "invalid load key", "expects non-empty"});
}

void set_mps_fallback_default() {
  if (py::str(py::module_::import("sys").attr("platform")).equal(py::str("darwin"))) {
    py::module_::import("os").attr("environ").attr("setdefault")("PYTORCH_ENABLE_MPS_FALLBACK", "1");
  }
}

}  // namespace hwpicker
