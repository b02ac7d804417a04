// SPDX-License-Identifier: MIT
// The runner of every audio-separator stage (RoFormer, karaoke, DrumSep): one
// attempt on the stage's device and, on the Apple GPU, one redo pinned to the
// CPU. Also the output-name helpers and the local-only model loading that the
// stages share.
#include <string>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

constexpr int kDetailChars = 300;
constexpr const char* kNoOutputs = "the Apple GPU run produced no output files (usually out of memory)";

py::object Path(const py::handle& p) { return import("pathlib").attr("Path")(p); }

// audio-separator writes its outputs into its output folder and names them
// relative to it. A relative name is therefore looked up there and never in the
// current folder, where an unrelated file of the same name may lie.
py::list resolve_output_paths(const py::list& files, const py::object& raw_dir) {
  py::list resolved;
  for (py::handle entry : files) {
    py::object path = Path(entry);
    if (!truthy(path.attr("is_absolute")()) || !truthy(path.attr("is_file")())) {
      path = Path(raw_dir).attr("__truediv__")(path.attr("name"));
    }
    // Made absolute without resolving links: the scratch folder is reached
    // through its descriptor (/proc/<pid>/fd/<n>), which a resolved path
    // would trade for the folder's name.
    resolved.append(import("os").attr("path").attr("abspath")(py::str(path)));
  }
  return resolved;
}

py::object find_output(const py::list& files, const py::object& needle) {
  py::object wanted = needle.attr("lower")();
  for (py::handle entry : files) {
    py::object path = Path(entry);
    if (path.attr("name").attr("lower")().contains(wanted)) return path;
  }
  return py::none();
}

py::object pick_roformer_output(const py::list& files, const py::object& kind) {
  py::object found = op("_find_output")(files, kind);
  if (found.is_none()) {
    throw std::runtime_error("RoFormer did not produce a " + py::str(kind).cast<std::string>() +
                             " stem. Got: " + py::str(files).cast<std::string>());
  }
  return found;
}

// One attempt: a new separator, optionally pinned to the CPU, then `run`. The
// separator is dropped before GPU memory is freed, whether `run` returned or
// raised.
py::object attempt(const py::object& build, const py::object& run, const py::object& dev, bool pin_cpu) {
  py::object result;
  try {
    py::object separator = build(dev);
    if (pin_cpu) separator.attr("torch_device") = import("torch").attr("device")("cpu");
    result = run(separator);
  } catch (py::error_already_set& e) {
    // The failed frames' locals (the separator, the model, a chunk's tensors)
    // would live as long as the exception; the traceback keeps its lines.
    if (e.trace()) import("traceback").attr("clear_frames")(e.trace());
    op("free_gpu_memory")();
    throw;
  } catch (...) {
    op("free_gpu_memory")();
    throw;
  }
  op("free_gpu_memory")();
  return result;
}

py::object run_separator_stage(const py::object& device, const py::object& build, const py::object& run,
                               const py::object& produced, const py::object& pct) {
  import("torch");  // a missing PyTorch fails here, before any separator is built
  py::object cpu = import_from("hwpicker", "BACKEND_CPU");
  py::object mps = import_from("hwpicker", "BACKEND_MPS");
  py::object cpu_retry_can_help = import_from("hwpicker", "cpu_retry_can_help");
  if (!device.equal(mps)) return attempt(build, run, device, false);

  py::dict job = op("_JOB");
  py::object files;
  bool complete = false;
  py::object detail;
  try {
    call_py([&] {
      files = attempt(build, run, device, false);
      complete = truthy(produced(files));
      if (complete && !truthy(job.attr("get")("device_fallback", false))) job["device_used"] = mps;
      return py::none();
    });
    if (complete) return files;
    detail = py::str(kNoOutputs);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    if (!truthy(cpu_retry_can_help(e.value()))) throw;
    detail = failure_detail(e);
  }
  files = py::object();

  py::dict notice;
  notice["stage"] = "separate";
  notice["pct"] = pct;
  notice["message"] = "La placa de video fall\u00f3; sigo con el procesador (tarda m\u00e1s)";
  notice["notice"] = "device_fallback";
  notice["device"] = "cpu";
  notice["detail"] = detail;
  emit(notice);

  py::object retried = attempt(build, run, cpu, true);
  job.attr("update")(py::arg("device_used") = "cpu", py::arg("device_fallback") = true);
  return retried;
}

// The configuration file of a checkpoint: the two named ones from the tables,
// else the checkpoint's name with ".yaml" for its last suffix.
py::object config_name(const py::object& ckpt) {
  if (ckpt.equal(op("KARAOKE_CKPT"))) return op("KARAOKE_YAML");
  if (ckpt.equal(op("DRUMSEP_CKPT"))) return op("DRUMSEP_YAML");
  return Path(ckpt).attr("with_suffix")(".yaml").attr("name");
}

[[noreturn]] void raise_missing(const py::object& name, const py::object& folder) {
  py::str text = py::str("Falta el archivo de modelo local {} en {}").format(name, folder);
  PyErr_SetObject(PyExc_FileNotFoundError, text.ptr());
  throw py::error_already_set();
}

// What audio-separator's download_model_files returns, made from the local
// models folder alone: the stock method fetches a model list and any missing
// file from the network, and pairs the karaoke checkpoint with another
// configuration name than the one installed here.
py::tuple local_model_files(const py::object& model_filename) {
  py::object folder = Path(op("MODELS_DIR"));
  py::object checkpoint = folder.attr("__truediv__")(model_filename);
  py::object config = folder.attr("__truediv__")(config_name(model_filename));
  if (!truthy(checkpoint.attr("is_file")())) raise_missing(model_filename, folder);
  if (!truthy(config.attr("is_file")())) raise_missing(config.attr("name"), folder);
  // RoFormer and MDX23C checkpoints both run on audio-separator's MDXC architecture.
  return py::make_tuple(model_filename, "MDXC", model_filename, py::str(checkpoint), py::str(config));
}

}  // namespace

py::object new_separator(const py::object& separator_class, const py::object& dev, const py::object& output_dir,
                         bool process_all_stems) {
  py::dict mdxc;
  mdxc["segment_size"] = 256;
  mdxc["batch_size"] = 1;
  mdxc["overlap"] = 8;
  mdxc["pitch_shift"] = 0;
  mdxc["override_model_segment_size"] = false;
  if (process_all_stems) mdxc["process_all_stems"] = true;
  return separator_class(py::arg("log_level") = import("logging").attr("ERROR"),
                         py::arg("model_file_dir") = py::str(op("MODELS_DIR")),
                         py::arg("output_dir") = py::str(output_dir), py::arg("output_format") = "WAV",
                         py::arg("use_autocast") = import_from("hwpicker", "roformer_autocast_for")(dev),
                         py::arg("mdxc_params") = mdxc);
}

void load_local_model(const py::object& separator, const py::object& ckpt) {
  // An instance attribute: the stock method stays untouched for everyone else.
  separator.attr("download_model_files") = py::cpp_function(&local_model_files, py::arg("model_filename"));
  try {
    separator.attr("load_model")(py::arg("model_filename") = ckpt);
  } catch (py::error_already_set& e) {
    // audio-separator's MDXC loader ends the process (sys.exit) when a
    // checkpoint does not load; the job must still end with its error event.
    if (!e.matches(PyExc_SystemExit)) throw;
    py::object cause = e.value().attr("__context__");
    py::str why = cause.is_none() ? py::str("the loader asked the process to exit")
                                  : py::str(py::str("{}: {}").format(py::type::handle_of(cause).attr("__name__"), cause)
                                                .attr("strip")()[py::slice(0, kDetailChars, 1)]);
    py::str text = py::str("audio-separator could not load {}: {}").format(ckpt, why);
    py::raise_from(e, PyExc_RuntimeError, py::cast<std::string>(text).c_str());
    throw py::error_already_set();
  }
}

void init_separator_stage(py::module_& m) {
  m.def("_pick_roformer_output", &pick_roformer_output, py::arg("files"), py::arg("kind"),
        "kind: vocals | instrumental");
  m.def("_find_output", &find_output, py::arg("files"), py::arg("needle"),
        "Case-insensitive substring match over audio-separator output names.");
  m.def("_resolve_output_paths", &resolve_output_paths, py::arg("files"), py::arg("raw_dir"),
        "Normalize audio-separator output names to absolute paths under raw_dir.");
  m.def("run_separator_stage", &run_separator_stage, py::arg("device"), py::arg("build"), py::arg("run"),
        py::arg("produced"), py::kw_only(), py::arg("pct"),
        "Run one audio-separator stage (RoFormer, karaoke, DrumSep) on `device`.");
}

}  // namespace unmixer
