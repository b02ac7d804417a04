// SPDX-License-Identifier: MIT
// separate_clearvoice: loads the local BS-RoFormer checkpoint through
// audio-separator (local files only), renders vocals and instrumental, and
// redoes the render on the CPU after a GPU memory failure.
#include <stdexcept>
#include <string>

#include "clearvoice/clearvoice.h"
#include "clearvoice/overlap_add.h"

namespace clearvoice {
namespace {

using namespace pybind11::literals;

constexpr const char* kMissingModel =
    "Voz + Instrumental Premium necesita el modelo BS-RoFormer y su configuraci\u00f3n locales.";
constexpr const char* kUnexpectedCheckpoint = "Unexpected Premium checkpoint";
constexpr const char* kFriendlyName = "BS-RoFormer Premium";
constexpr const char* kRetryMessage = "Memoria GPU insuficiente. Continuando Premium en CPU.";
constexpr int kLoadPct = 18;
constexpr int kRetryPct = 30;
constexpr int kSampleRateHz = 44100;
constexpr int kCauseChars = 300;  // the length of a failure detail elsewhere in the worker

void emit_event(const py::object& emit, const char* stage, int pct, const py::object& message) {
  py::dict event;
  event["stage"] = stage;
  event["pct"] = pct;
  event["message"] = message;
  emit(event);
}

// audio-separator's Separator, told to take exactly our checkpoint from the
// local folder: its download_model_files hands back the local paths and never
// fetches anything. A new class per call, holding that call's files.
py::object local_separator_class(const py::object& separator_base, const py::object& checkpoint,
                                 const py::str& checkpoint_path, const py::str& config_path) {
  py::cpp_function download(
      [checkpoint, checkpoint_path, config_path](const py::object& self, const py::object& model_filename) {
        if (!model_filename.equal(checkpoint)) throw std::runtime_error(kUnexpectedCheckpoint);
        self.attr("model_friendly_name") = kFriendlyName;
        return py::make_tuple(model_filename, "MDXC", self.attr("model_friendly_name"), checkpoint_path, config_path);
      },
      py::name("download_model_files"), py::arg("self"), py::arg("model_filename"),
      "Hand audio-separator the local checkpoint and its configuration; refuse any other model.");
  py::dict body;
  body["__module__"] = "clearvoice";
  body["__doc__"] = "audio-separator's Separator limited to the local Premium checkpoint.";
  // A plain builtin function does not bind to instances; an instance method does.
  body["download_model_files"] = py::reinterpret_steal<py::object>(PyInstanceMethod_New(download.ptr()));
  const py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type("LocalRoformerSeparator", py::make_tuple(separator_base), body);
}

// The model's native context: STFT hop times (dim_t - 1) samples, which the
// model's STFT and inverse STFT map onto each other exactly.
int64_t native_chunk_size(const py::object& config) {
  const auto hop = py::int_(config["model"]["stft_hop_length"]).cast<int64_t>();
  const auto dim_t = py::int_(config["inference"]["dim_t"]).cast<int64_t>();
  return hop * (dim_t - 1);
}

py::tuple separate_clearvoice(const py::object& wav_path, const py::object& models_dir, const py::object& checkpoint,
                              const py::object& device, const py::object& emit) {
  // Every dependency first, so that a missing one fails before anything happens.
  const py::object separator_base = import("audio_separator.separator").attr("Separator");
  const py::module_ hwpicker = import("hwpicker");
  const py::object configure_cpu_threads = hwpicker.attr("configure_cpu_threads");
  const py::object cpu_retry_can_help = hwpicker.attr("cpu_retry_can_help");
  const py::object roformer_autocast_for = hwpicker.attr("roformer_autocast_for");
  const py::object roformer_device_for = hwpicker.attr("roformer_device_for");
  const py::module_ torch = import("torch");

  const py::object checkpoint_path = import("pathlib").attr("Path")(models_dir).attr("joinpath")(checkpoint);
  const py::object config_path = checkpoint_path.attr("with_suffix")(".yaml");
  if (!py::cast<bool>(checkpoint_path.attr("is_file")()) || !py::cast<bool>(config_path.attr("is_file")())) {
    throw std::runtime_error(kMissingModel);
  }

  auto actual_device = py::str(roformer_device_for(device)).cast<std::string>();
  if (actual_device == "cpu") configure_cpu_threads();
  std::string precision = py::cast<bool>(roformer_autocast_for(actual_device)) ? "fp16 autocast" : "float32";

  emit_event(emit, "load", kLoadPct,
             py::str("Cargando BS-RoFormer Premium \u00b7 " + actual_device + " \u00b7 " + precision));

  const py::object local_separator =
      local_separator_class(separator_base, checkpoint, py::str(checkpoint_path), py::str(config_path));
  const py::object separator =
      local_separator("log_level"_a = import("logging").attr("ERROR"), "model_file_dir"_a = py::str(models_dir),
                      "output_dir"_a = py::str(import("pathlib").attr("Path")(wav_path).attr("parent")),
                      "use_autocast"_a = false);
  separator.attr("torch_device") = torch.attr("device")(actual_device);
  try {
    separator.attr("load_model")("model_filename"_a = checkpoint);
  } catch (py::error_already_set& failure) {
    // audio-separator ends the process on some checkpoints it cannot load; that
    // is a failed load, which the job must report, not a request to exit.
    if (!failure.matches(PyExc_SystemExit)) throw;
    // The loader exits while handling the real error (a damaged file, weights
    // that do not fit the configuration): that error is the cause to show.
    const py::object cause = failure.value().attr("__context__");
    const py::str why =
        cause.is_none()
            ? py::str("audio-separator gave up (exit status {})").format(failure.value().attr("code"))
            : py::str(py::str("{}: {}").format(py::type::handle_of(cause).attr("__name__"), cause).attr("strip")()
                          [py::slice(0, kCauseChars, 1)]);
    const std::string text = py::bytes(
        py::str("Could not load the checkpoint {}: {}").format(checkpoint, why).attr("encode")("utf-8", "replace"));
    py::raise_from(failure, PyExc_RuntimeError, text.c_str());
    throw py::error_already_set();
  }

  const py::object instance = separator.attr("model_instance");
  const int64_t chunk_size = native_chunk_size(instance.attr("model_data_cfgdict"));
  const py::object model = instance.attr("model_run");

  py::object rendered;
  bool retry = false;
  try {
    rendered = op("render_pair")(model, wav_path, actual_device, chunk_size, emit);
  } catch (py::error_already_set& failure) {
    // Interrupts and exit requests are not render failures.
    if (!failure.matches(PyExc_Exception)) throw;
    const bool cuda_oom =
        actual_device == "cuda" && py::isinstance(failure.value(), torch.attr("cuda").attr("OutOfMemoryError"));
    retry = cuda_oom || (actual_device == "mps" && py::cast<bool>(cpu_retry_can_help(failure.value())));
    if (!retry) throw;
    // The failure (and the GPU tensors its traceback holds) is released here,
    // before the cache is emptied.
  }
  if (retry) {
    model.attr("cpu")();
    if (actual_device == "cuda") {
      torch.attr("cuda").attr("empty_cache")();
    } else {
      torch.attr("mps").attr("empty_cache")();
    }
    actual_device = "cpu";
    configure_cpu_threads();
    precision = "float32";
    emit_event(emit, "separate", kRetryPct, py::str(kRetryMessage));
    rendered = op("render_pair")(model, wav_path, actual_device, chunk_size, emit);
  }

  py::tuple result(rendered);
  py::dict settings;
  settings["profile"] = "clearvoice";
  settings["checkpoint"] = checkpoint;
  settings["precision"] = precision;
  settings["overlap_windows"] = kOverlap;
  settings["chunk_samples"] = chunk_size;
  settings["sample_rate"] = kSampleRateHz;
  settings["device"] = actual_device;
  settings["shared_gain"] = result[1];
  return py::make_tuple(result[0], settings);
}

}  // namespace

void init_separate(py::module_& m) {
  m.def("separate_clearvoice", &separate_clearvoice, py::arg("wav_path"), py::arg("models_dir"),
        py::arg("checkpoint"), py::arg("device"), py::arg("emit"),
        R"(Split the stereo 44.1 kHz WAV `wav_path` into vocals and instrumental with the
BS-RoFormer `checkpoint` (and the .yaml beside it) in `models_dir`, on the
RoFormer device of the backend id `device`, reporting progress through `emit`.

Returns (paths, settings): paths maps "vocals" and "instrumental" to float WAV
files beside `wav_path`; settings is the record of the run (profile, checkpoint,
precision, overlap_windows, chunk_samples, sample_rate, device, shared_gain).)");
}

}  // namespace clearvoice
