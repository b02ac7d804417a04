// SPDX-License-Identifier: MIT
// One Demucs stage: ONNX Runtime or PyTorch, with the fallback to PyTorch and,
// on DirectML and the Apple GPU, one redo on the CPU.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

constexpr int kStagePct = 30;

// The value of `key` in a progress report, 0 when missing, empty or zero.
py::object report_value(const py::dict& info, const char* key) {
  py::object value = info.attr("get")(key);
  return py::bool_(value) ? value : py::int_(0);
}

// A count in a progress report, `fallback` when the report has none; at least 1.
long long report_count(const py::dict& info, const char* key, long long fallback) {
  long long count = py::cast<long long>(py::int_(report_value(info, key)));
  if (count == 0) count = fallback;
  return count < 1 ? 1 : count;
}

// The stage's arguments, passed on unchanged to each runtime and attempt.
struct Stage {
  py::object device, model, shifts, audio_path, label, live, callback;

  py::object run(const char* operation) const {
    return op(operation)(device, model, shifts, audio_path, py::arg("label") = label, py::arg("live") = live,
                         py::arg("callback") = callback);
  }

  // Where a notice sits: the start of the heartbeat range, else the stage's start.
  py::object notice_pct() const {
    if (!live.is_none() && py::len(live) > 0) return live[py::int_(0)];
    return py::int_(kStagePct);
  }
};

void emit_notice(const Stage& stage, const char* message, const char* notice, const char* target_key,
                 const char* target, const py::object& detail) {
  py::dict event;
  event["stage"] = "separate";
  event["pct"] = stage.notice_pct();
  event["message"] = message;
  event["notice"] = notice;
  event[target_key] = target;
  event["detail"] = detail;
  emit(event);
}

// Sources of NaN or infinite values are no sound: written, they would be
// silent stems (or noise at full scale) of a job told finished.
py::object require_sound(const py::object& model, py::object pair) {
  py::module_ torch = import("torch");
  std::string broken;
  for (auto item : py::dict(py::tuple(pair)[1])) {
    // Its least and greatest sample (NaN when one is): finite exactly when
    // every sample is, and no copy of an hour-long source is made.
    py::object extremes = torch.attr("stack")(torch.attr("aminmax")(item.second));
    if (py::cast<bool>(torch.attr("isfinite")(extremes).attr("all")())) continue;
    broken += (broken.empty() ? "" : ", ") + py::cast<std::string>(py::str(item.first));
  }
  if (broken.empty()) return pair;
  throw std::runtime_error("Demucs " + py::cast<std::string>(py::str(model)) + " computed no sound for " + broken +
                           ": its output holds NaN or infinite values");
}

py::object run_demucs(py::object device, py::object model, py::object shifts, py::object audio_path, py::object label,
                      py::object live, py::object callback) {
  const Stage stage{device, model, shifts, audio_path, label, live, callback};
  py::dict job = op("_JOB");
  py::object requested = job.attr("get")("inference_engine");
  if (!py::bool_(requested)) requested = py::str("torch");
  py::object engine = op("resolve_inference_engine")(requested, device, model);

  py::object detail = py::none();
  if (engine.equal(py::str("onnx"))) {
    try {
      py::object result = call_py([&] {
        py::object pair = stage.run("run_onnx_demucs");
        job["engine_used"] = "onnx";
        return pair;
      });
      return require_sound(model, result);
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      detail = failure_detail(e);
    }  // the failed run's objects go with the exception, before the fallback starts
  } else if (requested.equal(py::str("onnx"))) {
    detail = py::str("ValueError: ") + py::str(model) + py::str(" has no ONNX network");
  }

  if (!detail.is_none()) {
    op("free_gpu_memory")();
    emit_notice(stage, "El motor ONNX fall\u00f3; sigo con PyTorch", "engine_fallback", "engine", "torch", detail);
    job["engine_fallback"] = true;
  }
  py::object result = stage.run("run_torch_demucs");
  job["engine_used"] = "torch";
  return require_sound(model, result);
}

// The model-hub cache entry of a Demucs model name: its repository, its bare
// name and the path of its bag file (none when the cache does not hold it).
struct HubEntry {
  py::str repo;
  std::string bare;
  py::object yaml_path;
};

HubEntry hub_entry(const std::string& name) {
  py::module_ hf = import("demucs.hf");
  std::string ns = py::str(hf.attr("DEFAULT_NAMESPACE"));
  std::string bare = name;
  if (const auto slash = name.find('/'); slash != std::string::npos) {
    ns = name.substr(0, slash);
    bare = name.substr(slash + 1);
  }
  py::str repo(ns + "/" + py::str(hf.attr("hf_repo_name")(bare)).cast<std::string>());
  py::object yaml_path = import("huggingface_hub").attr("try_to_load_from_cache")(repo, bare + ".yaml");
  if (!py::isinstance<py::str>(yaml_path)) yaml_path = py::none();
  return {repo, bare, yaml_path};
}

// A model whose files are all on disk and still do not load is damaged, not
// missing: the error names the file and the cause.
[[noreturn]] void raise_load_failure(const py::object& model, const py::object& file, py::error_already_set& cause) {
  py::str text = py::str("Demucs model {} could not be loaded from {}: {}").format(model, file, failure_detail(cause));
  // A path that is not UTF-8 keeps its other characters.
  const std::string message = py::bytes(text.attr("encode")("utf-8", "replace"));
  py::raise_from(cause, PyExc_RuntimeError, message.c_str());
  throw py::error_already_set();
}

// The failure of the last model-hub load, which Demucs swallows before it
// turns to its legacy checkpoint store.
py::object& last_hub_failure() {
  static py::object* failure = new py::object(py::none());  // lives as long as the interpreter
  return *failure;
}

// Demucs loads a model from the model-hub cache and, when that fails for any
// reason, falls back to its legacy checkpoint store, whose refusal would hide
// why: a damaged file would read as a missing one. Each load failure is
// noted here, with the file that was being read.
void keep_hub_failures() {
  py::module_ hf = import("demucs.hf");
  if (py::hasattr(hf, "_failures_kept")) return;
  py::object load_file = hf.attr("load_safetensors_model");
  py::object load_bag = hf.attr("get_hf_model");
  // get_hf_model finds load_safetensors_model in its module at call time.
  py::setattr(hf, "load_safetensors_model", py::cpp_function([load_file](py::object path) -> py::object {
                try {
                  return load_file(path);
                } catch (py::error_already_set& e) {
                  if (!is_ordinary(e)) throw;
                  // Noted on the error itself; an error type without room for it goes unnoted.
                  if (PyObject_SetAttrString(e.value().ptr(), "_trako_file", path.ptr()) != 0) PyErr_Clear();
                  throw;
                }
              }));
  py::setattr(hf, "get_hf_model", py::cpp_function([load_bag](py::object name) -> py::object {
                last_hub_failure() = py::none();
                try {
                  return load_bag(name);
                } catch (py::error_already_set& e) {
                  if (!is_ordinary(e)) throw;
                  py::object file = py::getattr(e.value(), "_trako_file", py::none());
                  if (file.is_none()) file = hub_entry(py::str(name)).yaml_path;  // the bag itself
                  if (file.is_none()) throw;  // not in the cache: missing, which the model check reports
                  // raise_load_failure consumes `e`; the annotated error goes on instead.
                  try {
                    raise_load_failure(name, file, e);
                  } catch (py::error_already_set& annotated) {
                    last_hub_failure() = annotated.value();
                    throw;
                  }
                }
              }));
  py::setattr(hf, "_failures_kept", py::bool_(true));
}

// Demucs falls back to its remote checkpoint store when the model hub copy
// cannot be loaded, and that store downloads what it lacks. Make it load only
// checkpoints already on disk.
void keep_remote_store_local() {
  py::object store = import("demucs.repo").attr("RemoteRepo");
  if (py::hasattr(store, "_local_only")) return;
  py::object original = store.attr("get_model");
  py::object error_type = import("demucs.repo").attr("ModelLoadingError");
  py::cpp_function local_only(
      [original, error_type](py::object self, py::object sig) -> py::object {
        py::dict urls = self.attr("_models");
        if (urls.contains(sig)) {
          py::object file_name = import("os.path").attr("basename")(urls[sig]);
          py::object checkpoints = import("pathlib").attr("Path")(import("torch.hub").attr("get_dir")());
          py::object path = checkpoints.attr("__truediv__")("checkpoints").attr("__truediv__")(file_name);
          if (!py::cast<bool>(path.attr("is_file")())) {
            // The model-hub copy was there (the model check found it) and
            // did not load: that is the error to report, not this store's.
            py::object hub_failure = last_hub_failure();
            if (!hub_failure.is_none()) {
              PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(hub_failure.ptr())), hub_failure.ptr());
              throw py::error_already_set();
            }
            PyErr_SetObject(error_type.ptr(),
                            py::str("Demucs model file is not installed: {}").format(file_name).ptr());
            throw py::error_already_set();
          }
        }
        return original(self, sig);
      },
      py::is_method(store));
  py::setattr(store, "get_model", local_only);
  py::setattr(store, "_local_only", py::bool_(true));
}

// The model hub library reads its cache folders from HF_HOME and
// HF_HUB_CACHE (or HUGGINGFACE_HUB_CACHE) and expands "$NAME" in them, so a
// home whose name holds a "$" and a variable's name (".../mi $HOME") sent it
// to another folder, where no model was. Each of those folders that holds a
// "$", exists as written, and that the library read as another is taken as
// written (with "~" expanded, as the library does; the defaults as well).
void take_hub_folders_as_written() {
  py::object os = import("os");
  py::object environ = os.attr("environ");
  py::object path = os.attr("path");
  py::object constants = import("huggingface_hub.constants");
  auto as_written = [&](const char* attr, py::object raw) {
    if (raw.is_none()) return;
    py::object folder = path.attr("expanduser")(raw);
    const std::string text = py::str(folder);
    if (text.find('$') == std::string::npos || !py::cast<bool>(path.attr("isdir")(folder))) return;
    py::object read = constants.attr(attr);
    if (!read.equal(folder)) constants.attr(attr) = folder;
  };
  // The library's defaults: the user's cache folder, then its "hub".
  py::object cache = environ.attr("get")("XDG_CACHE_HOME", path.attr("join")(path.attr("expanduser")("~"), ".cache"));
  py::object home = environ.attr("get")("HF_HOME", path.attr("join")(cache, "huggingface"));
  as_written("HF_HOME", home);
  py::object hub = environ.attr("get")(
      "HF_HUB_CACHE", environ.attr("get")("HUGGINGFACE_HUB_CACHE", path.attr("join")(path.attr("expanduser")(home), "hub")));
  as_written("HF_HUB_CACHE", hub);
}

// Demucs fetches a missing model from the network; the worker never does.
// Downloads are switched off for the model hub, and a model whose files are
// in neither local cache (model hub or the legacy checkpoint folder) is refused.
void ensure_demucs_model(py::object model) {
  py::object environ = import("os").attr("environ");
  environ["HF_HUB_OFFLINE"] = "1";
  py::dict modules = import("sys").attr("modules");
  if (modules.contains("huggingface_hub.constants")) modules["huggingface_hub.constants"].attr("HF_HUB_OFFLINE") = true;
  take_hub_folders_as_written();

  keep_remote_store_local();
  keep_hub_failures();
  std::string name = py::str(model);
  if (name == "demucs_unittest") return;  // built in, no files
  py::object Path = import("pathlib").attr("Path");
  py::object yaml_load = import("yaml").attr("safe_load");
  auto bag_signatures = [&](const py::object& yaml_path) {
    py::object bag = yaml_load(Path(yaml_path).attr("read_text")());
    return py::list(bag["models"]);
  };

  const HubEntry entry = hub_entry(name);
  const std::string& bare = entry.bare;
  py::object cached = import("huggingface_hub").attr("try_to_load_from_cache");
  if (!entry.yaml_path.is_none()) {
    // The bag file is there: one that cannot be read is damaged, not missing.
    py::list sigs;
    try {
      sigs = py::list(call_py([&] { return bag_signatures(entry.yaml_path); }));
    } catch (py::error_already_set& e) {
      if (!is_ordinary(e)) throw;
      raise_load_failure(model, entry.yaml_path, e);
    }
    bool complete = true;
    for (py::handle sig : sigs) {
      complete = complete && py::isinstance<py::str>(cached(entry.repo, py::str(sig) + py::str(".safetensors")));
    }
    if (complete) return;
  }

  py::module_ pretrained = import("demucs.pretrained");
  py::object remote_root = pretrained.attr("REMOTE_ROOT");
  py::dict urls = pretrained.attr("_parse_remote_files")(remote_root.attr("__truediv__")("files.txt"));
  py::object local_bag = remote_root.attr("__truediv__")(bare + ".yaml");
  py::list sigs = py::cast<bool>(local_bag.attr("is_file")()) ? bag_signatures(local_bag) : py::list();
  if (py::len(sigs) == 0) sigs.append(py::str(bare));
  py::object checkpoints = Path(import("torch.hub").attr("get_dir")()).attr("__truediv__")("checkpoints");
  bool complete = true;
  for (py::handle sig : sigs) {
    if (!urls.contains(sig)) {
      complete = false;
      break;
    }
    py::object file_name = import("os.path").attr("basename")(urls[sig]);
    complete = complete && py::cast<bool>(checkpoints.attr("__truediv__")(file_name).attr("is_file")());
  }
  if (complete) return;
  throw std::runtime_error("Demucs model " + name +
                           " is not installed: its files are missing from the local model cache");
}

py::object unpack_stems(const py::object& returned) {
  py::tuple values(returned);
  const auto n = py::len(values);
  if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
  if (n < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
  return values[1];
}

py::object run_torch_demucs(py::object device, py::object model, py::object shifts, py::object audio_path,
                            py::object label, py::object live, py::object callback) {
  const Stage stage{device, model, shifts, audio_path, label, live, callback};
  op("_ensure_demucs_model")(model);
  py::object Separator = import("demucs.api").attr("Separator");
  py::module_ hw = import("hwpicker");
  py::object cpu = hw.attr("BACKEND_CPU");
  py::object configure_cpu_threads = hw.attr("configure_cpu_threads");
  py::object torch_device_for = hw.attr("torch_device_for");
  const long long passes_per_model = std::max(1LL, py::cast<long long>(py::int_(shifts)));

  auto attempt = [&](const py::object& dev) {
    if (dev.equal(cpu)) configure_cpu_threads();
    py::dict kwargs;
    kwargs["model"] = model;
    kwargs["device"] = torch_device_for(dev);
    kwargs["shifts"] = shifts;
    kwargs["split"] = true;
    kwargs["overlap"] = 0.25;
    kwargs["progress"] = false;
    // The caller's callback gets whole-run positions, as on ONNX Runtime,
    // rather than Demucs's own reports, which restart at every pass. Demucs
    // runs each model max(1, shifts) times and does not report the count.
    if (!callback.is_none()) kwargs["callback"] = whole_run_progress(callback, passes_per_model);
    py::object separator = Separator(**kwargs);
    py::object message = label + py::str(" \u00b7 motor ") + py::str(dev);
    auto separate = [&]() { return separator.attr("separate_audio_file")(audio_path); };
    py::object returned;
    if (live.is_none()) {
      py::dict start;
      start["stage"] = "separate";
      start["pct"] = kStagePct;
      start["message"] = message;
      emit(start);
      returned = separate();
    } else {
      returned = with_context(op("live_progress")(live[py::int_(0)], live[py::int_(1)], message), separate);
    }
    return py::make_tuple(separator, unpack_stems(returned));
  };

  py::dict job = op("_JOB");
  py::object detail;
  try {
    py::object pair = call_py([&] { return attempt(device); });
    job["device_used"] = device;
    return pair;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    if (!device.equal(hw.attr("BACKEND_DIRECTML")) && !device.equal(hw.attr("BACKEND_MPS"))) throw;
    detail = failure_detail(e);
  }
  op("free_gpu_memory")();
  emit_notice(stage, "La placa de video fall\u00f3; sigo con el procesador (tarda m\u00e1s)", "device_fallback", "device",
              "cpu", detail);
  py::object pair = attempt(cpu);
  job.attr("update")(py::arg("device_used") = "cpu", py::arg("device_fallback") = true);
  return pair;
}

}  // namespace

// Demucs reports each pass from its own start: a bag runs each model in turn
// and each model each shift, so `htdemucs_ft` with 2 shifts reports 0 to the
// song's length eight times over, and a percentage taken from one report went
// from 30 to 75 eight times. Spread over the whole run it rises once.
py::cpp_function whole_run_progress(py::object callback, long long default_shifts) {
  return py::cpp_function(
      [callback, default_shifts](py::dict info) {
        const double length = py::cast<double>(py::float_(report_value(info, "audio_length")));
        if (callback.is_none() || length <= 0) return;
        const long long models = report_count(info, "models", 1);
        const long long shifts = report_count(info, "shifts", default_shifts);
        const long long model = py::cast<long long>(py::int_(report_value(info, "model_idx_in_bag")));
        const long long shift = py::cast<long long>(py::int_(report_value(info, "shift_idx")));
        double fraction = py::cast<double>(py::float_(report_value(info, "segment_offset"))) / length;
        if (fraction > 1.0) fraction = 1.0;  // a shifted pass runs a little past the song's end
        const double pass = static_cast<double>(model * shifts + shift);
        py::dict copy(info);
        copy["segment_offset"] = py::module_::import("builtins")
                                     .attr("round")((pass + fraction) / static_cast<double>(models * shifts) * length, 3);
        callback(copy);
      },
      py::arg("info"));
}

void init_demucs_stage(py::module_& m) {
  m.def("_ensure_demucs_model", &ensure_demucs_model, py::arg("model"),
        "Refuse a Demucs model whose files are not in a local cache; switch model-hub downloads off.");
  m.def("run_demucs", &run_demucs, py::arg("device"), py::arg("model"), py::arg("shifts"), py::arg("audio_path"),
        py::kw_only(), py::arg("label"), py::arg("live") = py::none(), py::arg("callback") = py::none(),
        "Run one Demucs stage on the runtime chosen for the job, falling back to PyTorch; sources of NaN or infinite\n"
        "values are an error.");
  m.def("run_torch_demucs", &run_torch_demucs, py::arg("device"), py::arg("model"), py::arg("shifts"),
        py::arg("audio_path"), py::kw_only(), py::arg("label"), py::arg("live") = py::none(),
        py::arg("callback") = py::none(),
        "Run one Demucs stage on PyTorch; a DirectML or Apple GPU failure is redone once on the CPU.");
}

}  // namespace unmixer
