// SPDX-License-Identifier: MIT
// Runtime and device helpers shared by the stages: ONNX Runtime or PyTorch for
// a Demucs stage, the exported network's path, the DirectML adapter, the device
// that produced a job's stems, and releasing GPU memory between model runs.
// hwpicker is imported inside each call, never when the module loads.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

py::object onnx_model_path(const py::object& model) {
  return op("MODELS_DIR").attr("__truediv__")("onnx").attr("__truediv__")(py::str(model) + py::str(".onnx"));
}

py::str resolve_inference_engine(const py::object& requested, const py::object& device, const py::object& model) {
  py::object directml = import_from("hwpicker", "BACKEND_DIRECTML");  // an import failure reaches the caller
  if (requested.equal(py::str("torch")) || !op("ONNX_SOURCES").contains(model)) return py::str("torch");
  if (requested.equal(py::str("onnx"))) return py::str("onnx");
  // auto (or any other text): ONNX Runtime only on DirectML, and only when the
  // exported network is there; PyTorch is faster on CUDA, MPS and the CPU.
  if (device.equal(directml) && py::cast<bool>(op("onnx_model_path")(model).attr("is_file")())) {
    return py::str("onnx");
  }
  return py::str("torch");
}

py::object directml_device_id() {
  try {
    py::object choose = import_from("hwpicker", "choose_directml_adapter");
    py::object list = import_from("hwpicker", "list_directml_adapters");
    return choose(list(), py::arg("explicit") = true);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return py::none();
  }
}

py::tuple resolve_device_used(const py::object& device, const py::object& device_used) {
  py::object used = device_used;
  if (used.is_none() || !truthy(used)) used = op("_JOB")["device_used"];
  if (used.is_none() || !truthy(used)) used = py::str(device.equal(py::str("cuda")) ? "cuda" : "cpu");

  py::object name = used;
  try {
    name = import_from("hwpicker", "device_display_name")(used);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
  return py::make_tuple(used, name);
}

void free_gpu_memory() {
  // Dropped models and tensors go first, so that the caches can release them.
  import("gc").attr("collect")();
  try {
    py::module_ torch = import("torch");
    if (truthy(torch.attr("cuda").attr("is_available")())) torch.attr("cuda").attr("empty_cache")();
    if (py::cast<std::string>(import("sys").attr("platform")) == "darwin" &&
        truthy(torch.attr("backends").attr("mps").attr("is_available")())) {
      torch.attr("mps").attr("empty_cache")();
    }
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
  }
}

}  // namespace

void init_demucs_runtime(py::module_& m) {
  m.def("free_gpu_memory", &free_gpu_memory,
        "Collect garbage, then empty the CUDA and Apple MPS caches when PyTorch has them; never fails on PyTorch.");
  m.def("resolve_device_used", &resolve_device_used, py::arg("device"), py::arg("device_used") = py::none(),
        "(device that produced the stems, its display name): `device_used`, else the job's recorded device, else\n"
        "\"cuda\" for a CUDA job and \"cpu\" otherwise.");
  m.def("onnx_model_path", &onnx_model_path, py::arg("model"),
        "MODELS_DIR / \"onnx\" / (model + \".onnx\"); nothing is tested.");
  m.def("resolve_inference_engine", &resolve_inference_engine, py::arg("requested"), py::arg("device"),
        py::arg("model"), "\"onnx\" or \"torch\": the runtime of one Demucs stage.");
  m.def("_directml_device_id", &directml_device_id,
        "The DirectML adapter index for ONNX Runtime (the explicit choice), or None.");
}

}  // namespace unmixer
