// SPDX-License-Identifier: MIT
// The worker's command line and its entry: one preflight check or one job.
#include "unmixer/unmixer.h"

#include "unmixer/parent_watch.h"

namespace unmixer {
namespace {

constexpr int kTraceEntries = 8;

py::object build_parser() {
  py::module_ argparse = import("argparse");
  py::object Path = import("pathlib").attr("Path");
  py::object builtins = import("builtins");
  py::object parser = argparse.attr("ArgumentParser")(py::arg("description") = "TRAKO KOVI offline separation worker");
  py::object add = parser.attr("add_argument");
  add("--input", py::arg("dest") = "input", py::arg("type") = Path, py::arg("help") = "Audio or video file path");
  add("--out", py::arg("dest") = "out", py::arg("type") = Path, py::arg("help") = "Output job directory");
  add("--profile", py::arg("dest") = "profile", py::arg("choices") = py::list(op("QUALITY_PROFILES")),
      py::arg("help") = "Quality profile (offline)");
  add("--model", py::arg("dest") = "model", py::arg("choices") = py::list(op("ALLOWED_MODELS")),
      py::arg("default") = py::none(), py::arg("help") = "Model override");
  add("--device", py::arg("dest") = "device",
      py::arg("choices") = py::make_tuple("auto", "cuda", "directml", "mps", "cpu"), py::arg("default") = "auto",
      py::arg("help") = "Inference backend: auto | cuda (NVIDIA) | directml (AMD/Intel) | mps (Apple GPU) | cpu");
  add("--engine", py::arg("dest") = "inference_engine", py::arg("choices") = py::list(op("INFERENCE_ENGINES")),
      py::arg("default") = "auto",
      py::arg("help") =
          "Demucs runtime: auto (ONNX Runtime on DirectML when its model exists, else PyTorch) | torch | "
          "onnx (DirectML, CoreML on mps, else CPU; falls back to PyTorch on any failure)");
  add("--format", py::arg("dest") = "format", py::arg("choices") = py::make_tuple("wav", "mp3", "flac"),
      py::arg("default") = "wav", py::arg("help") = "Stem export format");
  add("--shifts", py::arg("dest") = "shifts", py::arg("type") = builtins.attr("int"), py::arg("default") = py::none(),
      py::arg("help") = "Demucs random shifts override");
  add("--preflight", py::arg("dest") = "preflight", py::arg("action") = "store_true",
      py::arg("help") = "Only check tools/GPU and exit");
  return parser;
}

py::object parse_args(py::object argv) {
  py::object parser = build_parser();
  py::object args = parser.attr("parse_args")(argv);
  if (!py::cast<bool>(args.attr("preflight")) && (args.attr("input").is_none() || args.attr("out").is_none())) {
    parser.attr("error")("--input and --out are required unless --preflight is set");
  }

  py::dict profiles = op("QUALITY_PROFILES");
  py::object profile = args.attr("profile");
  py::object row = profiles["fast"];
  if (py::isinstance<py::str>(profile) && py::len(profile) > 0 && profiles.contains(profile)) row = profiles[profile];
  py::object get = row.attr("get");

  args.attr("engine") = get("engine", "demucs");
  if (args.attr("model").is_none()) args.attr("model") = row["model"];
  if (args.attr("shifts").is_none()) args.attr("shifts") = py::int_(get("shifts", 1));
  args.attr("demucs_model") = get("demucs_model", "htdemucs_ft");
  return args;
}

py::object resolved(py::handle path) { return path.attr("resolve")(); }

// The errnos of a write the folder refused, and of a drive that went away
// (a stick pulled out) or stopped answering, by the names the application
// reads them by; it names the folder to the user.
constexpr const char* kFolderErrnos[] = {"ENOSPC", "EDQUOT",   "EROFS",     "ENOTDIR", "EACCES", "EPERM",
                                         "ENOTCONN", "ENODEV", "ENXIO", "ESHUTDOWN", "EIO"};
constexpr const char* kDiskFullErrnos[] = {"ENOSPC", "EDQUOT"};
constexpr int kCauseDepth = 8;

// Adds "code" (the errno's symbolic name) and, when known, "path" (the file
// it concerns) to the error event of a failure the folder refused: an
// OSError among the exception and the ones it came from, or, for what keeps
// no errno (FFmpeg's own message of a full disk), the system's words for
// ENOSPC or EDQUOT in its text.
void add_folder_failure(py::dict& event, const py::handle& exc) {
  py::module_ errno_module = import("errno");
  py::dict names = errno_module.attr("errorcode");
  py::object os = import("os");
  py::handle oserror = PyExc_OSError;
  py::object e = py::reinterpret_borrow<py::object>(exc);
  for (int depth = 0; depth < kCauseDepth && !e.is_none(); ++depth) {
    if (py::isinstance(e, oserror)) {
      py::object number = e.attr("errno");
      if (!number.is_none() && names.contains(number)) {
        const std::string name = py::cast<std::string>(names[number]);
        for (const char* wanted : kFolderErrnos) {
          if (name != wanted) continue;
          event["code"] = name;
          py::object file = e.attr("filename");
          if (py::isinstance<py::bytes>(file)) file = os.attr("fsdecode")(file);
          // A file of the scratch folder is named by the folder's own path.
          if (py::isinstance<py::str>(file)) event["path"] = shown_path(os.attr("path").attr("abspath")(file));
          return;
        }
      }
    }
    py::object cause = e.attr("__cause__");
    e = cause.is_none() ? py::object(e.attr("__context__")) : cause;
  }
  const py::str text(exc);
  for (const char* name : kDiskFullErrnos) {
    if (!py::hasattr(errno_module, name)) continue;
    if (text.attr("__contains__")(os.attr("strerror")(errno_module.attr(name))).cast<bool>()) {
      event["code"] = name;
      return;
    }
  }
}

int run(const py::object& args) {
  if (py::cast<bool>(args.attr("preflight"))) {
    return py::cast<int>(op("preflight")(args.attr("device")));
  }
  py::object input = args.attr("input");
  if (!py::cast<bool>(input.attr("is_file")())) {
    return py::cast<int>(op("fail")(py::str("Input file not found: ") + py::str(input)));
  }
  py::object device = op("detect_device")(args.attr("device"));
  py::object shifts = args.attr("shifts");
  op("separate")(py::arg("input_path") = resolved(input), py::arg("out_dir") = resolved(args.attr("out")),
                 py::arg("model") = args.attr("model"), py::arg("device") = device,
                 py::arg("export_format") = args.attr("format"), py::arg("shifts") = shifts > py::int_(1) ? shifts : py::int_(1),
                 py::arg("engine") = args.attr("engine"), py::arg("demucs_model") = args.attr("demucs_model"),
                 py::arg("profile") = args.attr("profile"),
                 py::arg("inference_engine") = args.attr("inference_engine"));
  return 0;
}

int main_entry(py::object argv) {
  watch_parent();
  // Usage errors leave here as the parser's exit request (status 2), with no event.
  py::object args = op("parse_args")(argv);
  try {
    // Called through Python so that a C++ exception arrives as its Python form.
    return py::cast<int>(py::cpp_function(&run)(args));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // interrupts and exit requests go on
    py::dict event;
    event["stage"] = "error";
    event["pct"] = 0;
    event["error"] = shown_path(py::str(e.value()));
    try {
      add_folder_failure(event, e.value());
    } catch (py::error_already_set& lookup) {
      if (!lookup.matches(PyExc_Exception)) throw;  // the event goes out without the folder's facts
    }
    // An error raised in native code has no Python frame, hence no traceback.
    py::object trace = e.trace() ? py::object(e.trace()) : py::object(py::none());
    event["trace"] = py::str("").attr("join")(
        import("traceback").attr("format_exception")(e.type(), e.value(), trace, py::arg("limit") = kTraceEntries));
    emit(event);
    return 1;
  }
}

}  // namespace

void init_entry(py::module_& m) {
  m.def("parse_args", &parse_args, py::arg("argv") = py::none(),
        "Parse the worker's command line and fill the quality profile's settings.");
  m.def("main", &main_entry, py::arg("argv") = py::none(),
        "Run one preflight check or one separation job; returns the exit status.");
}

}  // namespace unmixer
