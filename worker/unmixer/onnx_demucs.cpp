// SPDX-License-Identifier: MIT
// A Demucs stage on ONNX Runtime, through the engine's graph executor: the same
// result pair as the PyTorch stage, so the rest of the job cannot tell them apart.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// Reads audio_path, runs the model's exported network on it and returns (separator, stems):
// separator.model carries samplerate and sources, and stems maps each source name to a torch
// tensor.
py::object run_onnx_demucs(py::object device, py::object model, py::object shifts, py::object audio_path,
                           py::object label, py::object live, py::object callback) {
  py::module_ np = import("numpy");
  py::module_ sf = import("soundfile");
  py::module_ torch = import("torch");
  py::module_ graphexec = import("graphexec");
  py::module_ hw = import("hwpicker");

  // Only models listed in ONNX_SOURCES have a network; their entry gives the source names in the
  // order of the network's outputs.
  py::dict onnx_sources = op("ONNX_SOURCES");
  if (!onnx_sources.contains(model)) throw py::value_error(py::str(model).cast<std::string>() + " has no ONNX network");
  py::object sources = onnx_sources[model];

  // With always_2d a mono file reads as shape (frames, 1), so the check below sees one channel
  // rather than a missing axis.
  py::tuple read = sf.attr("read")(py::str(audio_path), py::arg("dtype") = "float32", py::arg("always_2d") = true);
  py::object samples = read[0];
  py::object rate = read[1];
  py::object channels = samples.attr("shape")[py::int_(1)];
  // No resampling or remixing happens here: the rate must equal ONNX_SAMPLERATE and the channels
  // must be exactly two.
  if (!rate.equal(op("ONNX_SAMPLERATE")) || !channels.equal(py::int_(2))) {
    throw py::value_error(
        py::str("ONNX engine needs 44.1 kHz stereo audio, got {} Hz with {} channel(s)").format(rate, channels));
  }
  // soundfile gives (frames, channels); the network is given (channels, frames), made contiguous.
  py::object mix = np.attr("ascontiguousarray")(samples.attr("T"));

  // ran is the device recorded on the job and named in the message; provider is what the engine is
  // asked to use: MPS runs through CoreML, and any device but DirectML or MPS runs on the CPU.
  std::string ran = "cpu";
  std::string provider = "cpu";
  if (device.equal(hw.attr("BACKEND_DIRECTML"))) {
    ran = provider = "directml";
  } else if (device.equal(hw.attr("BACKEND_MPS"))) {
    ran = "mps";
    provider = "coreml";
  }
  py::dict options;
  // Only DirectML is given a device_id.
  if (ran == "directml") options["device_id"] = op("_directml_device_id")();

  py::object engine = graphexec.attr("OnnxDemucs")(op("onnx_model_path")(model), provider, py::tuple(sources), **options);
  py::object message = label + py::str(" \u00b7 motor ONNX " + ran);
  py::dict run_args;
  run_args["shifts"] = shifts;
  // The engine reports how many shifts it runs; one that does not says one.
  if (!callback.is_none()) run_args["callback"] = whole_run_progress(callback, 1);

  auto separate = [&]() { return engine.attr("separate")(mix, **run_args); };
  py::object out;
  // Without a live range, one "separate" event at 30 percent goes out before the run; with one,
  // the run happens inside live_progress between its two percentages.
  if (live.is_none()) {
    py::dict start;
    start["stage"] = "separate";
    start["pct"] = 30;
    start["message"] = message;
    emit(start);
    out = separate();
  } else {
    out = with_context(op("live_progress")(live[py::int_(0)], live[py::int_(1)], message), separate);
  }
  engine = py::none();  // drop the loaded network before building the result

  py::dict stems;
  py::ssize_t i = 0;
  // The i-th output of the network is the i-th source name's stem.
  for (py::handle name : sources) {
    stems[name] = torch.attr("from_numpy")(np.attr("ascontiguousarray")(out[py::int_(i++)]));
  }
  py::object Namespace = import("types").attr("SimpleNamespace");
  py::object separator = Namespace(py::arg("model") = Namespace(py::arg("samplerate") = op("ONNX_SAMPLERATE"),
                                                                 py::arg("sources") = py::list(sources)));
  // The job's record of the device used is set to ran, so an MPS run reads "mps" though CoreML ran
  // it.
  py::dict(op("_JOB"))["device_used"] = ran;
  return py::make_tuple(separator, stems);
}

}  // namespace

void init_onnx_demucs(py::module_& m) {
  m.def("run_onnx_demucs", &run_onnx_demucs, py::arg("device"), py::arg("model"), py::arg("shifts"),
        py::arg("audio_path"), py::kw_only(), py::arg("label"), py::arg("live") = py::none(),
        py::arg("callback") = py::none(),
        "Run one Demucs stage with the model's exported network on ONNX Runtime.");
}

}  // namespace unmixer
