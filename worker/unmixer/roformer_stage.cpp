// SPDX-License-Identifier: MIT
// The RoFormer stage: one RoFormer-family checkpoint (BS-RoFormer vocals, or
// the Mel-Band RoFormer karaoke split) run through audio-separator on a WAV.
#include <stdexcept>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

constexpr int kFirstStageStart = 40;  // a range starting here or lower opens the job's model work
// A first stage reports its model load at this fixed percentage instead of at its range's start.
constexpr int kFirstStageLoadPct = 18;
// Sits just below the first stage's load percentage, so the DirectML notice comes before the load
// event.
constexpr int kDirectmlNoticePct = 16;

// Builds three closures and hands them to run_separator_stage, which may call build and run twice
// on the Apple GPU. The closures make a separator, load the checkpoint locally and separate, then
// check that both stems came out. Returns the absolute vocals and instrumental paths.
py::dict separate_roformer(py::object wav_path, py::object out_dir, py::object device, py::object export_format,
                           py::object input_path, py::object keep_raw_dir, py::object ckpt, py::object label,
                           py::object pct_range) {
  (void)out_dir, (void)export_format, (void)input_path;
  py::object Separator = import_from("audio_separator.separator", "Separator");
  py::object Path = import("pathlib").attr("Path");
  Path(op("MODELS_DIR")).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  // Without keep_raw_dir, the raw outputs go to a _roformer_raw folder beside the WAV.
  py::object raw_dir = truthy(keep_raw_dir) ? Path(keep_raw_dir)
                                            : Path(wav_path).attr("parent").attr("__truediv__")("_roformer_raw");
  raw_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

  // The result is discarded: this only makes a missing helper fail before any model work starts.
  import_from("hwpicker", "roformer_autocast_for");
  py::object roformer_device = import_from("hwpicker", "roformer_device_for")(device);
  py::object start = pct_range[py::int_(0)];
  py::object end = pct_range[py::int_(1)];
  // With the default range (40, 55) the stage is first and loads at 18; a later range such as (55,
  // 70) loads at 55.
  const bool first_stage = start <= py::int_(kFirstStageStart);
  py::object load_pct = first_stage ? py::object(py::int_(kFirstStageLoadPct)) : start;

  if (device.equal(py::str("directml"))) {
    py::dict note;
    note["stage"] = "load";
    note["pct"] = first_stage ? py::object(py::int_(kDirectmlNoticePct)) : load_pct;
    note["message"] = "RoFormer en CPU (DirectML no soportado aqu\u00ed); Demucs puede usar GPU AMD/Intel";
    note["device"] = device;
    emit(note);
  }
  py::dict load;
  load["stage"] = "load";
  load["pct"] = load_pct;
  load["message"] = py::str("Cargando ") + py::str(label) + py::str(" en ") + py::str(roformer_device) +
                    py::str(" (cach\u00e9 local)");
  load["model"] = ckpt;
  load["device"] = roformer_device;
  emit(load);

  // The closures capture copies of the handles they use, so they stay valid for as long as
  // run_separator_stage keeps them.
  py::cpp_function build([Separator, raw_dir](py::object dev) { return new_separator(Separator, dev, raw_dir, false); },
                         py::arg("dev"));
  py::cpp_function run(
      [ckpt, wav_path, label, start, end](py::object sep) {
        load_local_model(sep, ckpt);
        py::dict names;
        // These map audio-separator's stem names to lowercase file names, which _find_output
        // matches case-insensitively.
        names["Vocals"] = "vocals";
        names["Instrumental"] = "instrumental";
        py::object message = py::str("Ejecutando ") + py::str(label);
        // The separation runs inside the live_progress context, which spans pct from start to end
        // with this message.
        return with_context(op("live_progress")(start, end, message), [&] {
          return sep.attr("separate")(py::str(wav_path), py::arg("custom_output_names") = names);
        });
      },
      py::arg("sep"));
  // True only when both stems are found; on the Apple GPU this decides whether the first attempt
  // counts as complete.
  py::cpp_function produced(
      [raw_dir](py::object files) {
        py::object resolved = op("_resolve_output_paths")(files, raw_dir);
        return !op("_find_output")(resolved, "vocals").is_none() &&
               !op("_find_output")(resolved, "instrumental").is_none();
      },
      py::arg("files"));

  py::object files = op("run_separator_stage")(roformer_device, build, run, produced, py::arg("pct") = start);
  py::object abs_files = op("_resolve_output_paths")(files, raw_dir);
  py::object vocals = op("_pick_roformer_output")(abs_files, "vocals");
  py::object instrumental = op("_pick_roformer_output")(abs_files, "instrumental");
  // The names were matched, but the files themselves must also exist on disk.
  if (!truthy(vocals.attr("is_file")()) || !truthy(instrumental.attr("is_file")())) {
    throw std::runtime_error("RoFormer output files missing on disk");
  }
  py::dict parts;
  parts["vocals"] = vocals;
  parts["instrumental"] = instrumental;
  return parts;
}

}  // namespace

void init_roformer_stage(py::module_& m) {
  // ckpt defaults to the module's ROFORMER_CKPT as it stands when the module is set up, and
  // pct_range defaults to (40, 55).
  m.def("separate_roformer", &separate_roformer, py::arg("wav_path"), py::arg("out_dir"), py::arg("device"),
        py::arg("export_format"), py::arg("input_path"), py::kw_only(), py::arg("keep_raw_dir") = py::none(),
        py::arg("ckpt") = m.attr("ROFORMER_CKPT"), py::arg("label") = "BS-RoFormer",
        py::arg("pct_range") = py::make_tuple(40, 55),
        "Run a RoFormer-family model offline. Returns paths for vocals and instrumental.");
}

}  // namespace unmixer
