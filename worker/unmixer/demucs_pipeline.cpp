// SPDX-License-Identifier: MIT
// The plain Demucs profiles: one Demucs stage, then every source exported as a stem.
#include <algorithm>
#include <cmath>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

constexpr int kSeparateStart = 30;
constexpr int kSeparateSpan = 45;  // progress runs from 30 to 75

// A report's number, 0 when the key is missing or its value is empty or zero.
double report_number(const py::dict& info, const char* key) {
  py::object value = info.attr("get")(key);
  return py::bool_(value) ? py::cast<double>(py::float_(value)) : 0.0;
}

// The stage hands over positions over the whole run (every model of a bag and
// every shift, see whole_run_progress), so this percentage, taken from each
// report alone, rises once from 30 to 75 instead of falling back to 30 at each
// pass; no maximum is kept here. A fallback's new run reports from 0 again and
// so starts again from 30, after its notice.
py::cpp_function demucs_progress() {
  return py::cpp_function(
      [](py::dict info) {
        const double total = report_number(info, "audio_length");
        const double offset = report_number(info, "segment_offset");
        if (!(total > 0) || !info.attr("get")("state").equal(py::str("end"))) return;
        const double fraction = std::clamp(offset / total, 0.0, 1.0);
        py::dict event;
        event["stage"] = "separate";
        event["pct"] = kSeparateStart + static_cast<int>(std::trunc(fraction * kSeparateSpan));
        event["message"] = "Ejecutando separaci\u00f3n Demucs";
        event["segment_offset"] = offset;
        event["audio_length"] = total;
        emit(event);
      },
      py::arg("info"));
}

py::object separate_demucs(py::object wav_path, py::object out_dir, py::object model, py::object device,
                           py::object export_format, py::object shifts, py::object input_path) {
  py::object label = py::str("Demucs {} (shifts={})").format(model, shifts);
  py::tuple pair = op("run_demucs")(device, model, shifts, wav_path, py::arg("label") = label,
                                    py::arg("callback") = demucs_progress());
  py::object separator = pair[0];
  py::dict stems = pair[1];

  py::dict write;
  write["stage"] = "write";
  write["pct"] = 80;
  write["message"] = "Escribiendo archivos de stems";
  emit(write);

  py::object Path = import("pathlib").attr("Path");
  py::object stems_dir = Path(out_dir).attr("__truediv__")("stems");
  // Each source as a WAV in the scratch folder, which goes whole after the
  // job; the stems are made from them in the job folder (a WAV stem is the
  // file itself, moved there: "stem-<name>.wav" names a source for one stem).
  py::object scratch = Path(wav_path).attr("parent");
  py::object rate = import("builtins").attr("getattr")(separator.attr("model"), "samplerate", 44100);
  py::list names = op("ordered_stem_names")(model, stems);

  py::list exports;
  for (py::handle name : names) {
    py::object raw = scratch.attr("__truediv__")(py::str("stem-") + py::str(name) + py::str(".wav"));
    op("save_source_wav")(stems[name].attr("cpu")(), raw, rate);
    exports.append(py::make_tuple(raw, stems_dir.attr("__truediv__")(name)));
  }
  py::dict exported;
  export_stems(exports, export_format, [&](py::size_t i, const py::object& written) {
    exported[names[i]] = py::str(Path(written).attr("resolve")());
  });
  if (py::len(exported) == 0) throw std::runtime_error("Demucs finished but no stem files were produced");

  return op("write_manifest_and_done")(
      py::arg("input_path") = input_path, py::arg("out_dir") = out_dir, py::arg("model") = model,
      py::arg("device") = device, py::arg("export_format") = export_format, py::arg("shifts") = shifts,
      py::arg("exported") = exported, py::arg("stem_names") = names, py::arg("engine") = "demucs");
}

}  // namespace

void init_demucs_pipeline(py::module_& m) {
  m.def("separate_demucs", &separate_demucs, py::arg("wav_path"), py::arg("out_dir"), py::arg("model"),
        py::arg("device"), py::arg("export_format"), py::arg("shifts"), py::arg("input_path"),
        "The plain Demucs pipeline: separate, export every stem, write the manifest.");
}

}  // namespace unmixer
