// SPDX-License-Identifier: MIT
// Device names and labels: DirectML adapter names, the display name behind a
// backend id, and the "label · name" text of a probed backend.
#include <string>

#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {

// Names in device order; a NUL anywhere is dropped, so index i is device i.
py::list list_directml_adapters() {
  // Raises when torch-directml cannot be imported. This function passes that error on, and
  // directml_adapter_name turns it into None.
  py::module_ dml = import("torch_directml");
  const auto count = py::int_(dml.attr("device_count")()).cast<long long>();
  const py::str nul(std::string(1, '\0'));
  py::list names;
  for (long long i = 0; i < count; ++i) {
    // Every name is appended, even one left empty after stripping, so list positions keep matching
    // the device indexes.
    py::str name(dml.attr("device_name")(i));
    names.append(name.attr("replace")(nul, "").attr("strip")());
  }
  return names;
}

py::object directml_adapter_name() {
  py::object names;
  // Goes through the module attributes, so a replaced list_directml_adapters or
  // choose_directml_adapter is what runs. Any error while listing gives None.
  if (caught([&] { names = op("list_directml_adapters")(); })) return py::none();
  // explicit=True lets an integrated adapter be chosen when there is no dedicated card. Only the
  // basic render driver is skipped.
  py::object index = op("choose_directml_adapter")(names, py::arg("explicit") = true);
  if (index.is_none()) return py::none();
  return names[index];
}

bool non_empty_text(const py::handle& value) { return py::isinstance<py::str>(value) && truthy(value); }

py::object device_display_name(const py::object& backend) {
  if (backend.equal(op("BACKEND_CUDA"))) {
    py::object name = py::str("cuda:0");
    (void)caught([&] { name = py::str(import("torch").attr("cuda").attr("get_device_name")(0)); });
    return name;
  }
  if (backend.equal(op("BACKEND_DIRECTML"))) {
    py::object name = op("directml_adapter_name")();
    if (non_empty_text(name)) return name;
    return py::str("DirectML");
  }
  if (backend.equal(op("BACKEND_MPS"))) return op("MPS_LABEL");

  // Any other id, cpu included, is named as a CPU. It tries the platform's processor string first,
  // then the PROCESSOR_IDENTIFIER variable, then the plain text CPU.
  py::object processor = import("platform").attr("processor")();
  if (truthy(processor)) return processor;
  py::object identifier = import("os").attr("environ").attr("get")("PROCESSOR_IDENTIFIER");
  if (!identifier.is_none() && truthy(identifier)) return identifier;
  return py::str("CPU");
}

py::object device_label(const py::object& backend, py::object backends) {
  // A None or empty mapping makes it probe now.
  if (backends.is_none() || !truthy(backends)) backends = op("probe_backends")();
  if (!backends.contains(backend)) return backend;
  py::object info = backends[backend];
  py::object name = info.attr("name");
  // For example, label CPU and name 8 hilos lógicos give CPU · 8 hilos lógicos. A record without a
  // name gives its label alone.
  if (non_empty_text(name)) return py::object(info.attr("label")) + py::str(" \u00b7 ") + name;
  return info.attr("label");
}

}  // namespace

void init_names(py::module_& m) {
  m.def("list_directml_adapters", &list_directml_adapters,
        "Names of all DirectML adapters in torch-directml's device order.");
  m.def("directml_adapter_name", &directml_adapter_name,
        "Name of the adapter an explicit DirectML run uses, or None.");
  m.def("device_display_name", &device_display_name, py::arg("backend"),
        "Human name of the device behind a backend id.");
  m.def("device_label", &device_label, py::arg("backend"), py::arg("backends") = py::none(),
        "Label of a probed backend: 'label · name', the label alone, or the id when it was not probed.");
}

}  // namespace hwpicker
