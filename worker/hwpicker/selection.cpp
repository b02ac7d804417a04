// SPDX-License-Identifier: MIT
// Backend selection and device mapping: the --device value to a backend id,
// the automatic choice, and a backend id to the device of each model family.
// An explicit request never falls back: an unusable backend is an error.
#include <stdexcept>
#include <string>

#include "hwpicker/backend_info.h"
#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

// CUDA, then DirectML on a dedicated card only, then the Apple GPU, then the CPU.
py::object pick_auto_backend(py::object backends) {
  if (backends.is_none() || !truthy(backends)) backends = op("probe_backends")();
  if (truthy(backends[op("BACKEND_CUDA")].attr("ok"))) return op("BACKEND_CUDA");
  py::object directml = backends[op("BACKEND_DIRECTML")];
  if (truthy(directml.attr("ok")) && truthy(directml.attr("dedicated"))) return op("BACKEND_DIRECTML");
  py::object mps = op("BACKEND_MPS");
  if (backends.contains(mps) && truthy(backends[mps].attr("ok"))) return mps;
  return op("BACKEND_CPU");
}

py::object detect_device(const py::object& requested) {
  py::object request = py::str("auto");
  if (truthy(requested)) request = requested;
  request = request.attr("strip")().attr("lower")();
  py::object backends = op("probe_backends")();
  if (request.equal(py::str("auto")) || request.equal(py::str(""))) return op("pick_auto_backend")(backends);
  if (!op("ALL_BACKENDS").contains(request)) {
    throw std::runtime_error("Dispositivo no soportado: " + text(py::repr(requested)) +
                             ". Usa auto|cuda|directml|mps|cpu.");
  }
  py::object info;
  if (backends.contains(request)) {
    info = backends[request];
  } else {
    // Only the Apple GPU is missing from a probe, away from macOS.
    info = py::cast(BackendInfo{.id = text(request),
                                .ok = false,
                                .label = text(op("MPS_LABEL")),
                                .detail = "Solo en Mac con chip Apple (M1 o posterior)."});
  }
  if (truthy(info.attr("ok"))) return request;
  py::object detail = info.attr("detail");
  throw std::runtime_error("Motor " + text(info.attr("label")) + " no disponible: " +
                           (truthy(detail) ? text(detail) : std::string("sin detalle")));
}

py::object torch_device_for(const py::object& backend) {
  if (backend.equal(op("BACKEND_CUDA"))) {
    py::module_ torch = import("torch");
    if (!truthy(torch.attr("cuda").attr("is_available")())) {
      throw std::runtime_error("CUDA solicitado pero no disponible");
    }
    return py::str("cuda");
  }
  if (backend.equal(op("BACKEND_DIRECTML"))) {
    py::module_ dml = import("torch_directml");
    if (!truthy(dml.attr("is_available")())) throw std::runtime_error("DirectML solicitado pero no disponible");
    // DirectML has no complex tensors; Demucs must keep its spectrograms off
    // the card. Installed before the adapter choice, and it stays installed.
    import("gpushim").attr("enable_directml_demucs")();
    py::object index = op("choose_directml_adapter")(op("list_directml_adapters")(), py::arg("explicit") = true);
    if (index.is_none()) throw std::runtime_error("DirectML no encontró una placa de video utilizable");
    return dml.attr("device")(index);
  }
  if (backend.equal(op("BACKEND_MPS"))) {
    op("enable_mps_fallback")();
    py::module_ torch = import("torch");
    if (!truthy(op("is_apple_silicon")()) || !truthy(torch.attr("backends").attr("mps").attr("is_available")())) {
      throw std::runtime_error("MPS solicitado pero no disponible");
    }
    return torch.attr("device")("mps");
  }
  return py::str("cpu");
}

// RoFormer-family stages stay off DirectML: their complex STFT and attention
// are not verified there.
py::object roformer_device_for(const py::object& backend) {
  if (backend.equal(py::str("cuda")) || backend.equal(py::str("mps"))) return backend;
  return py::str("cpu");
}

// Half precision on MPS is a necessity: in float32 a RoFormer stage exceeds
// the MPS memory limit of a 16 GB Mac.
bool roformer_autocast_for(const py::object& device) {
  return device.equal(py::str("cuda")) || device.equal(py::str("mps"));
}

}  // namespace

void init_selection(py::module_& m) {
  m.def("pick_auto_backend", &pick_auto_backend, py::arg("backends") = py::none(),
        "The backend of --device auto: CUDA, DirectML on a dedicated card, the Apple GPU, else the CPU.");
  m.def("detect_device", &detect_device, py::arg("requested") = "auto",
        "Backend id for a --device value; raises RuntimeError for an unknown or unusable backend.");
  m.def("torch_device_for", &torch_device_for, py::arg("backend"),
        "The device PyTorch and Demucs take for a backend id.");
  m.def("roformer_device_for", &roformer_device_for, py::arg("backend"),
        "The device of the RoFormer-family stages: 'cuda', 'mps' or 'cpu'.");
  m.def("roformer_autocast_for", &roformer_autocast_for, py::arg("device"),
        "Whether a RoFormer-family stage runs under half-precision autocast.");
}

}  // namespace hwpicker
