// SPDX-License-Identifier: MIT
// The hybrid profiles: vocals from the BS-RoFormer stage, the other stems
// from one Demucs stage (on the RoFormer instrumental for four stems, on the
// full mix for six).
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// Demucs reports live progress within 55 to 85, and the write stage is announced at 85, where that
// band ends.
constexpr int kDemucsStart = 55;
constexpr int kDemucsEnd = 85;
constexpr int kWritePct = 85;

// One hybrid profile's fixed settings: which audio Demucs runs on, which sources are exported, the
// write message, the smallest complete stem count, the error text, and the model and engine names
// for the manifest.
struct Variant {
  bool demucs_on_instrumental;
  std::initializer_list<const char*> sources;  // Demucs sources kept, in export order
  const char* write_message;
  // kHybrid needs 2 of its 4 stems, and kHybrid6 needs 4 of its 6.
  std::size_t fewest_stems;  // vocals included
  const char* incomplete;
  const char* model;
  const char* engine;

  // Progress label passed to run_demucs; the six-stem form also shows the shifts value.
  py::object label(const py::object& demucs_model, const py::object& shifts) const {
    if (demucs_on_instrumental) return py::str("Demucs {} sobre instrumental").format(demucs_model);
    return py::str("Demucs {} 6 stems \u00b7 shifts={}").format(demucs_model, shifts);
  }
};

// Demucs runs on the RoFormer instrumental, and vocals plus any one source is enough.
const Variant kHybrid{true,
                      {"drums", "bass", "other"},
                      "Escribiendo stems h\u00edbridos",
                      2,
                      "Hybrid pipeline produced incomplete stems",
                      "hybrid_roformer",
                      "hybrid"};
// Demucs runs on the full mix, and vocals plus three of its five sources are required.
const Variant kHybrid6{false,
                       {"drums", "bass", "guitar", "piano", "other"},
                       "Escribiendo stems Multi 6 Premium",
                       4,
                       "Multi 6 Premium produced incomplete stems",
                       "hybrid_roformer_6s",
                       "hybrid6"};

// Runs RoFormer, then Demucs, exports vocals and each Demucs source present, checks the count, and
// returns what write_manifest_and_done returns.
py::object run_hybrid(const Variant& variant, const py::object& wav_path, const py::object& out_dir,
                      const py::object& device, const py::object& export_format, const py::object& shifts,
                      const py::object& demucs_model, const py::object& input_path) {
  // Read by key below: "vocals" always, and "instrumental" when Demucs runs on the instrumental.
  py::dict parts = op("separate_roformer")(wav_path, out_dir, device, export_format, input_path);
  // Chooses the Demucs input: the RoFormer instrumental for four stems, the original mix for six.
  py::object audio = variant.demucs_on_instrumental ? py::object(parts["instrumental"]) : wav_path;
  py::tuple pair = op("run_demucs")(device, demucs_model, shifts, audio,
                                    py::arg("label") = variant.label(demucs_model, shifts),
                                    py::arg("live") = py::make_tuple(kDemucsStart, kDemucsEnd));
  // run_demucs returns the separator and a dict of sources keyed by name.
  py::object separator = pair[0];
  py::dict stems = pair[1];

  py::dict write;
  write["stage"] = "write";
  write["pct"] = kWritePct;
  write["message"] = variant.write_message;
  emit(write);

  py::object Path = import("pathlib").attr("Path");
  py::object stems_dir = Path(out_dir).attr("__truediv__")("stems");
  py::object scratch = Path(wav_path).attr("parent");
  // Falls back to 44100 when the separator's model has no samplerate attribute.
  py::object rate = import("builtins").attr("getattr")(separator.attr("model"), "samplerate", 44100);

  // Vocals first, then the Demucs sources the model produced. Each source goes
  // to the CPU and is written (as "stem-<name>.wav" in the scratch folder, a
  // source for that stem alone) before the next one is touched; the encodes
  // then run side by side.
  py::list names;
  py::list exports;
  names.append("vocals");
  exports.append(py::make_tuple(parts["vocals"], stems_dir.attr("__truediv__")("vocals")));
  for (const char* name : variant.sources) {
    // A source the model did not produce is skipped, which can leave too few stems for the check
    // below.
    if (!stems.contains(name)) continue;
    py::object raw_path = scratch.attr("__truediv__")("stem-" + std::string(name) + ".wav");
    op("save_source_wav")(stems[name].attr("cpu")(), raw_path, rate);
    names.append(name);
    exports.append(py::make_tuple(raw_path, stems_dir.attr("__truediv__")(name)));
  }

  py::dict exported;
  // Callback index i is a position in exports, which names mirrors entry for entry, so names[i] is
  // that stem's name.
  export_stems(exports, export_format, [&](py::size_t i, const py::object& written) {
    exported[names[i]] = py::str(Path(written).attr("resolve")());
  });
  // For kHybrid6, exporting only vocals, drums and bass gives 3 < 4 and fails the run.
  if (py::len(exported) < variant.fewest_stems) throw std::runtime_error(variant.incomplete);

  py::str model(variant.model);
  // Stem names are ordered from the model name and the stems actually exported.
  return op("write_manifest_and_done")(
      py::arg("input_path") = input_path, py::arg("out_dir") = out_dir, py::arg("model") = model,
      py::arg("device") = device, py::arg("export_format") = export_format, py::arg("shifts") = shifts,
      py::arg("exported") = exported, py::arg("stem_names") = op("ordered_stem_names")(model, exported),
      py::arg("engine") = variant.engine);
}

py::object separate_hybrid(py::object wav_path, py::object out_dir, py::object device, py::object export_format,
                           py::object shifts, py::object demucs_model, py::object input_path) {
  return run_hybrid(kHybrid, wav_path, out_dir, device, export_format, shifts, demucs_model, input_path);
}

py::object separate_hybrid6(py::object wav_path, py::object out_dir, py::object device, py::object export_format,
                            py::object shifts, py::object demucs_model, py::object input_path) {
  return run_hybrid(kHybrid6, wav_path, out_dir, device, export_format, shifts, demucs_model, input_path);
}

}  // namespace

// Registers both profiles on the module with the same keyword parameters.
void init_hybrid_pipelines(py::module_& m) {
  m.def("separate_hybrid", &separate_hybrid, py::arg("wav_path"), py::arg("out_dir"), py::arg("device"),
        py::arg("export_format"), py::arg("shifts"), py::arg("demucs_model"), py::arg("input_path"),
        "Four stems: RoFormer vocals, Demucs drums, bass and other from the RoFormer instrumental.");
  m.def("separate_hybrid6", &separate_hybrid6, py::arg("wav_path"), py::arg("out_dir"), py::arg("device"),
        py::arg("export_format"), py::arg("shifts"), py::arg("demucs_model"), py::arg("input_path"),
        "Six stems: RoFormer vocals, six-source Demucs drums, bass, guitar, piano and other from the full mix.");
}

}  // namespace unmixer
