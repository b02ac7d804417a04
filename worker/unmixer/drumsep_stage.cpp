// SPDX-License-Identifier: MIT
// The DrumSep stage: the MDX23C drum-kit checkpoint splits an isolated drums
// stem into kick, snare, toms, hi-hat, ride and crash through audio-separator.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

constexpr int kLoadPct = 72;
constexpr int kRunStart = 76;
constexpr int kRunEnd = 88;

// Creates the models folder and raw_dir, emits a load event, then passes three callbacks to
// run_separator_stage: build makes a separator on a device, run loads the checkpoint and
// separates, and produced reports whether every piece was written; the returned files are resolved
// against raw_dir.
py::list run_drumsep(py::object wav_path, py::object raw_dir, py::object device) {
  py::object Separator = import_from("audio_separator.separator", "Separator");
  py::object Path = import("pathlib").attr("Path");
  Path(op("MODELS_DIR")).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  Path(raw_dir).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

  import_from("hwpicker", "roformer_autocast_for");
  // The device comes from hwpicker's roformer_device_for applied to the requested device, and is
  // the one named in the load event's message and "device" field.
  py::object drumsep_device = import_from("hwpicker", "roformer_device_for")(device);
  py::object ckpt = op("DRUMSEP_CKPT");

  py::dict load;
  load["stage"] = "load";
  load["pct"] = kLoadPct;
  load["message"] = py::str("Cargando DrumSep MDX23C en ") + py::str(drumsep_device) + py::str(" (cach\u00e9 local)");
  load["model"] = ckpt;
  load["device"] = drumsep_device;
  emit(load);

  py::cpp_function build([Separator, raw_dir](py::object dev) { return new_separator(Separator, dev, raw_dir, true); },
                         py::arg("dev"));
  py::cpp_function run(
      [ckpt, wav_path](py::object sep) {
        load_local_model(sep, ckpt);
        py::dict names;
        // Each piece name maps to its lowercase form as the output name, so "Kick" is written as
        // "kick".
        for (py::handle piece : op("DRUMSEP_PIECES")) names[piece] = piece.attr("lower")();
        // The separate call blocks without reporting, so it runs inside live_progress, which rises
        // from kRunStart toward kRunEnd while it waits.
        return with_context(op("live_progress")(kRunStart, kRunEnd, py::str("Ejecutando DrumSep (kit de bater\u00eda)")),
                            [&] {
                              return sep.attr("separate")(py::str(wav_path), py::arg("custom_output_names") = names);
                            });
      },
      py::arg("sep"));
  py::cpp_function produced(
      [raw_dir](py::object found) {
        py::object resolved = op("_resolve_output_paths")(found, raw_dir);
        for (py::handle piece : op("DRUMSEP_PIECES")) {
          // One piece missing from the resolved outputs is enough to make produced return false.
          if (op("_find_output")(resolved, piece).is_none()) return false;
        }
        return true;
      },
      py::arg("found"));

  // kRunStart is passed as pct, so the stage's own progress begins where the heartbeat starts.
  py::object files = op("run_separator_stage")(drumsep_device, build, run, produced, py::arg("pct") = kRunStart);
  return op("_resolve_output_paths")(files, raw_dir);
}

}  // namespace

void init_drumsep_stage(py::module_& m) {
  m.def("run_drumsep", &run_drumsep, py::arg("wav_path"), py::arg("raw_dir"), py::arg("device"),
        "Run DrumSep (MDX23C) offline on an isolated drums stem.\n"
        "Returns the produced output files (Kick, Snare, Toms, Hh, Ride, Crash).");
}

}  // namespace unmixer
