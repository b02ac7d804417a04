// SPDX-License-Identifier: MIT
// Backend probing: one record per backend, from what PyTorch and
// torch-directml report now. A missing package or a build without a backend is
// an ordinary outcome, reported in the record, never raised.
#include <string>
#include <utility>

#include "hwpicker/backend_info.h"
#include "hwpicker/cpu_threads.h"
#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {

// A backend's records use the same label whether it is usable or not, so device_label and
// detect_device's messages name it the same way.
constexpr const char* kCudaLabel = "NVIDIA CUDA";
constexpr const char* kDirectmlLabel = "DirectML (AMD/Intel)";

// str() of any Python object, an exception included, as a C++ string for the detail texts.
std::string text(const py::handle& value) { return py::cast<std::string>(py::str(value)); }

bool is_darwin() { return py::str(import("sys").attr("platform")).equal(py::str("darwin")); }

std::string mps_label() { return text(op("MPS_LABEL")); }

// "torch " and PyTorch's version, "?" when the package has none.
std::string torch_detail(const py::object& torch) {
  return "torch " + text(py::getattr(torch, "__version__", py::str("?")));
}

// Hands the record to Python as a BackendInfo instance.
py::object record(BackendInfo info) { return py::cast(std::move(info)); }

// Builds an unusable record: name and adapter_index stay None, dedicated is false and adapters is
// empty.
py::object not_ok(const char* id, std::string label, std::string detail) {
  return record(BackendInfo{.id = id, .ok = false, .label = std::move(label), .detail = std::move(detail)});
}

bool is_apple_silicon() {
  if (!is_darwin()) return false;
  // Lower-cased before comparing, so ARM64 also matches.
  py::object machine = import("platform").attr("machine")().attr("lower")();
  return machine.equal(py::str("arm64")) || machine.equal(py::str("aarch64"));
}

// The import-time default only sets the variable when it is absent; this call overwrites any value
// with 1.
void enable_mps_fallback() { import("os").attr("environ")[op("MPS_FALLBACK_ENV")] = "1"; }

py::object probe_cuda() {
  py::object torch;
  // Each failing step becomes an unusable record whose detail carries the error text; nothing is
  // raised.
  if (auto exc = caught([&] { torch = import("torch"); })) {
    return not_ok("cuda", kCudaLabel, "PyTorch no importable: " + text(*exc));
  }
  bool available = false;
  if (auto exc = caught([&] { available = truthy(torch.attr("cuda").attr("is_available")()); })) {
    return not_ok("cuda", kCudaLabel, text(*exc));
  }
  if (!available) return not_ok("cuda", kCudaLabel, "No hay GPU NVIDIA con CUDA (drivers o build CPU/DirectML).");

  std::string name = "cuda:0";
  (void)caught([&] { name = text(torch.attr("cuda").attr("get_device_name")(0)); });
  return record(
      BackendInfo{.id = "cuda", .ok = true, .label = kCudaLabel, .detail = torch_detail(torch), .name = name});
}

// The steps after the import; any ordinary error of theirs that no step
// handles becomes the other-failure record.
py::object probe_directml_adapters(const py::object& dml) {
  // Checked before listing, so an unavailable torch-directml gives a record without adapter names.
  if (!truthy(dml.attr("is_available")())) {
    return not_ok("directml", kDirectmlLabel, "torch-directml reporta no disponible en este sistema.");
  }
  py::object names;
  if (auto exc = caught([&] { names = op("list_directml_adapters")(); })) {
    return not_ok("directml", kDirectmlLabel, "No se pudo leer las placas de DirectML: " + text(*exc));
  }
  // This copy goes into both the usable record and the no-usable-adapter record below, so the
  // adapter list is reported either way.
  std::vector<std::string> all;
  for (py::handle name : names) all.push_back(text(name));

  // explicit=True lets an integrated adapter be chosen when there is no dedicated card. None then
  // means the list is empty or every adapter is the basic render driver.
  py::object index = op("choose_directml_adapter")(names, py::arg("explicit") = true);
  if (index.is_none()) {
    return record(BackendInfo{.id = "directml",
                              .ok = false,
                              .label = kDirectmlLabel,
                              .detail = "DirectML no encontró una placa de video utilizable.",
                              .adapters = std::move(all)});
  }
  py::object chosen = names[index];
  // Only ADAPTER_DEDICATED counts. A name containing nvidia classifies as ADAPTER_NVIDIA, so its
  // record is not dedicated and pick_auto_backend passes DirectML over.
  const bool dedicated = op("classify_adapter")(chosen).equal(op("ADAPTER_DEDICATED"));
  return record(BackendInfo{
      .id = "directml",
      .ok = true,
      .label = kDirectmlLabel,
      .detail = dedicated ? "Placa dedicada vía DirectX 12."
                          : "Placa integrada: solo con --device directml; en automático se usa el procesador.",
      .name = text(chosen),
      .adapter_index = py::cast<int64_t>(index),
      .dedicated = dedicated,
      .adapters = std::move(all)});
}

py::object probe_directml() {
  py::object dml;
  if (auto exc = caught([&] { dml = import("torch_directml"); })) {
    // Only the error's type: a missing package's message says nothing more.
    return not_ok("directml", kDirectmlLabel,
                  "No instalado. En PCs sin NVIDIA ejecuta worker/setup-directml.ps1 (" +
                      text(py::type::handle_of(*exc).attr("__name__")) + ").");
  }
  py::object result;
  if (auto exc = caught([&] { result = probe_directml_adapters(dml); })) {
    return not_ok("directml", kDirectmlLabel, text(*exc));
  }
  return result;
}

py::object probe_mps() {
  // The platform test comes first, so this probe imports no PyTorch on other machines.
  if (!truthy(op("is_apple_silicon")())) {
    return not_ok("mps", mps_label(), "Solo en Mac con chip Apple (M1 o posterior).");
  }
  py::object torch;
  bool available = false;
  // The import and the availability query share one handler, so either failure yields the same
  // detail prefix.
  if (auto exc = caught([&] {
        torch = import("torch");
        available = truthy(torch.attr("backends").attr("mps").attr("is_available")());
      })) {
    return not_ok("mps", mps_label(), "PyTorch no ofrece MPS: " + text(*exc));
  }
  if (!available) return not_ok("mps", mps_label(), "PyTorch reporta MPS no disponible en este Mac.");
  // The MPS label serves as both the label and the device name.
  return record(BackendInfo{
      .id = "mps", .ok = true, .label = mps_label(), .detail = torch_detail(torch), .name = mps_label()});
}

py::object probe_cpu() {
  py::object count = import("os").attr("cpu_count")();
  // os.cpu_count() may return None. That, like 0, becomes 1, so the name then reads 1 hilos
  // lógicos.
  const long long n = logical_cpus(count.is_none() ? std::nullopt : std::optional<long long>(count.cast<long long>()));
  return record(BackendInfo{
      .id = "cpu", .ok = true, .label = "CPU", .detail = "Siempre disponible. Más lento que GPU.", .name = cpu_name(n)});
}

py::object absent_on_mac(const std::string& backend, const std::string& label) {
  // Built directly, without probing, for the backends that are not looked at on macOS.
  return record(BackendInfo{.id = backend, .ok = false, .label = label, .detail = "No existe en macOS."});
}

py::dict probe_backends() {
  py::dict backends;
  // Insertion order is the priority order: cuda, directml, mps, cpu on macOS, and cuda, directml,
  // cpu elsewhere. Only macOS has an mps key, which pick_auto_backend and detect_device allow for.
  if (is_darwin()) {
    // Probes are reached through the module attributes, so a replaced _probe_* or _absent_on_mac
    // is what runs.
    backends[op("BACKEND_CUDA")] = op("_absent_on_mac")(op("BACKEND_CUDA"), kCudaLabel);
    backends[op("BACKEND_DIRECTML")] = op("_absent_on_mac")(op("BACKEND_DIRECTML"), kDirectmlLabel);
    backends[op("BACKEND_MPS")] = op("_probe_mps")();
  } else {
    backends[op("BACKEND_CUDA")] = op("_probe_cuda")();
    backends[op("BACKEND_DIRECTML")] = op("_probe_directml")();
  }
  backends[op("BACKEND_CPU")] = op("_probe_cpu")();
  return backends;
}

py::dict backends_as_json(py::object backends) {
  // A None or empty mapping is replaced by a fresh probe.
  if (backends.is_none() || !truthy(backends)) backends = op("probe_backends")();
  py::object directml = op("BACKEND_DIRECTML");
  py::dict result;
  for (py::handle key : backends) {
    py::object info = backends[key];
    py::dict entry;
    // Each entry keeps ok, label, name and detail. The id and adapter_index are left out, and None
    // fields stay None.
    entry["ok"] = info.attr("ok");
    entry["label"] = info.attr("label");
    entry["name"] = info.attr("name");
    entry["detail"] = info.attr("detail");
    // Only the DirectML entry carries dedicated and the adapter names, with the tuple turned into
    // a list.
    if (key.equal(directml)) {
      entry["dedicated"] = info.attr("dedicated");
      entry["adapters"] = py::list(info.attr("adapters"));
    }
    result[key] = entry;
  }
  return result;
}

}  // namespace

// The underscored probes are still module attributes, because probe_backends looks them up by name
// at call time.
void init_probing(py::module_& m) {
  m.def("is_apple_silicon", &is_apple_silicon, "True on macOS with an Apple chip (arm64 or aarch64).");
  m.def("enable_mps_fallback", &enable_mps_fallback,
        "Send operations that MPS lacks to the CPU (sets PYTORCH_ENABLE_MPS_FALLBACK to 1).");
  m.def("_probe_cuda", &probe_cuda, "Probe NVIDIA CUDA through PyTorch.");
  m.def("_probe_directml", &probe_directml, "Probe DirectML through torch-directml.");
  m.def("_probe_mps", &probe_mps, "Probe the Apple GPU (MPS) through PyTorch.");
  m.def("_probe_cpu", &probe_cpu, "The CPU record: always usable.");
  m.def("_absent_on_mac", &absent_on_mac, py::arg("backend"), py::arg("label"),
        "The record of a backend that macOS does not have.");
  m.def("probe_backends", &probe_backends,
        "Probe every backend of this platform: backend id -> BackendInfo, in priority order.");
  m.def("backends_as_json", &backends_as_json, py::arg("backends") = py::none(),
        "The JSON-ready form of a probe (probing when it is missing or empty).");
}

}  // namespace hwpicker
