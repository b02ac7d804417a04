// SPDX-License-Identifier: MIT
// Preflight: whether this machine can separate, and on which backend, in one
// answer line, without separating anything.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// PyObject_IsTrue returns -1 when the object's own truth test raises, so that case is rethrown as
// the pending Python error instead of being read as true.
bool truthy(const py::handle& value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

// Whatever type the attribute has, the event gets a real Python bool, which JSON writes as true or
// false.
py::object flag(const py::handle& info, const char* field) { return py::bool_(truthy(info.attr(field))); }

// Both files of a model are regular files in the models folder; the second is
// not looked at when the first is missing.
bool model_ready(const py::object& models_dir, const py::object& first, const py::object& second) {
  // Joins the folder and the name as models_dir / name; is_file is false both for a missing entry
  // and for a folder of that name.
  auto present = [&](const py::object& name) {
    return truthy(models_dir.attr("__truediv__")(name).attr("is_file")());
  };
  return present(first) && present(second);
}

// Any ordinary exception raised while importing counts as "not importable", whether it is an
// ImportError or an error inside the package itself.
bool audio_separator_importable() {
  try {
    import("audio_separator");
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests go on
    return false;
  }
}

// The full answer carries pct 100. A device refusal gives a shorter answer with pct 0 and the
// refusal text. Both failure returns go through fail, which emits an error event after the
// preflight event and returns its code.
int preflight(const py::object& device) {
  py::module_ torch = import("torch");
  py::module_ hwpicker = import("hwpicker");
  py::object probe_backends = hwpicker.attr("probe_backends");
  py::object detect_device = hwpicker.attr("detect_device");
  py::object device_label = hwpicker.attr("device_label");
  py::object device_display_name = hwpicker.attr("device_display_name");
  py::object backends_as_json = hwpicker.attr("backends_as_json");

  const bool ffmpeg_ok = !op("ffmpeg_path")().is_none();
  py::object backends = probe_backends();
  // A PyTorch build without __version__ reports torch as null rather than raising.
  py::object torch_version = py::getattr(torch, "__version__", py::none());

  // The keys every answer starts with.
  auto answer_head = [&](int pct) {
    py::dict event;
    event["stage"] = "preflight";
    event["pct"] = pct;
    event["ffmpeg"] = ffmpeg_ok;
    event["torch"] = torch_version;
    event["cuda_available"] = flag(backends["cuda"], "ok");
    event["directml_available"] = flag(backends["directml"], "ok");
    return event;
  };

  py::object resolved;
  try {
    // Only a RuntimeError from detect_device is taken as a refusal to pick a device; any other
    // error leaves preflight unanswered.
    resolved = detect_device(device);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) throw;
    py::str refusal(e.value());
    py::dict event = answer_head(0);
    event["device"] = "none";
    event["gpu_name"] = py::none();
    event["backends"] = backends_as_json(backends);
    event["error"] = refusal;
    event["offline"] = true;
    emit(event);
    return op("fail")(refusal).cast<int>();
  }

  py::object label = device_label(resolved, backends);
  py::object info = backends.attr("get")(resolved);
  py::object gpu_name = py::none();
  // gpu_name stays null when the backends mapping has no entry for the resolved device.
  if (!info.is_none()) gpu_name = info.attr("name");

  py::object models_dir = import("pathlib").attr("Path")(op("MODELS_DIR"));
  py::object roformer_ckpt = op("ROFORMER_CKPT");
  // The YAML name is the checkpoint's name with its last suffix swapped, as in "x.ckpt" to
  // "x.yaml".
  py::object roformer_yaml = import("pathlib").attr("Path")(roformer_ckpt).attr("with_suffix")(".yaml").attr("name");
  const bool roformer_ready = model_ready(models_dir, roformer_ckpt, roformer_yaml);
  const bool karaoke_ready = model_ready(models_dir, op("KARAOKE_CKPT"), op("KARAOKE_YAML"));
  const bool drumsep_ready = model_ready(models_dir, op("DRUMSEP_CKPT"), op("DRUMSEP_YAML"));
  const bool as_ok = audio_separator_importable();

  py::dict event = answer_head(100);
  event["device"] = resolved;
  event["device_label"] = label;
  event["device_name"] = device_display_name(resolved);
  event["directml_dedicated"] = flag(backends["directml"], "dedicated");
  event["gpu_name"] = gpu_name;
  event["backends"] = backends_as_json(backends);
  event["audio_separator"] = as_ok;
  event["roformer_model"] = roformer_ready;
  event["karaoke_model"] = karaoke_ready;
  event["drumsep_model"] = drumsep_ready;
  event["offline"] = true;
  emit(event);

  // The full event is emitted before this check, so a machine without FFmpeg still reports its
  // backends and models.
  if (!ffmpeg_ok) return op("fail")("ffmpeg not found in PATH").cast<int>();
  return 0;
}

}  // namespace

void init_preflight(py::module_& m) {
  m.def("preflight", &preflight, py::arg("device"),
        "Report tools, compute backends and local model files in one 'preflight' event; returns the exit status.");
}

}  // namespace unmixer
