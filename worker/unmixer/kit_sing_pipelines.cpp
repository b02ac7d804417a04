// SPDX-License-Identifier: MIT
// The Ziz UZ profile (eight stems for DJs: voices split into lead and backing,
// drums split into kick, snare and the rest) and the sing-along profile (lead,
// backing and instrumental, plus a track to sing over).
#include <stdexcept>
#include <string>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

py::object path_of(const py::object& value) { return import("pathlib").attr("Path")(value); }
py::object child(const py::object& folder, const char* name) { return folder.attr("__truediv__")(name); }

// Sends one progress event of stage "write" at the given percentage, with a message for the user,
// through emit.
void emit_write(int pct, const char* message) {
  py::dict event;
  event["stage"] = "write";
  event["pct"] = pct;
  event["message"] = message;
  emit(event);
}

// Exports (stem name, source file) pairs into out_dir/stems, in order.
py::dict export_mapping(const py::list& mapping, const py::object& out_dir, const py::object& export_format) {
  // The stems go under out_dir/stems; each export's destination is that folder joined with the
  // stem name.
  py::object stems_dir = child(path_of(out_dir), "stems");
  py::list exports;
  for (py::handle pair : mapping) {
    // Each mapping pair is (stem name, source file); the export list turns it into (source file,
    // stems_dir / stem name), keeping the mapping's order.
    exports.append(py::make_tuple(pair[py::int_(1)], stems_dir.attr("__truediv__")(pair[py::int_(0)])));
  }
  py::dict exported;
  // The callback gets the export's index i, which points back into mapping, so the result maps
  // each stem name to the resolved, absolute path actually written; a stem the callback is never
  // called for stays out of the result.
  export_stems(exports, export_format, [&](py::size_t i, const py::object& written) {
    exported[mapping[i][py::int_(0)]] = py::str(path_of(written).attr("resolve")());
  });
  return exported;
}

// A first RoFormer pass splits vocals from instrumental, Demucs splits the instrumental into
// drums, bass and other, the karaoke checkpoint splits the vocals into lead and backing, and
// DrumSep splits the Demucs drums into kit pieces; the eight results are exported and the manifest
// written.
py::object separate_kit_dj(py::object wav_path, py::object out_dir, py::object device, py::object export_format,
                           py::object shifts, py::object demucs_model, py::object input_path) {
  py::object separate_roformer = op("separate_roformer");
  py::dict parts = separate_roformer(wav_path, out_dir, device, export_format, input_path);

  // Intermediate WAVs go into _kitdj_raw beside the input WAV, not into out_dir.
  py::object raw_dir = child(path_of(wav_path).attr("parent"), "_kitdj_raw");
  py::dict demucs_raw;
  {
    // run_demucs must hand back a (separator, stems) pair, or the job stops below; live gives the
    // percentages, 55 to 62, this stage reports between.
    py::tuple pair(op("run_demucs")(device, demucs_model, shifts, parts["instrumental"],
                                    py::arg("label") = py::str("Demucs {} sobre instrumental").format(demucs_model),
                                    py::arg("live") = py::make_tuple(55, 62)));
    if (py::len(pair) != 2) throw py::value_error("expected the Demucs stage to return (separator, stems)");
    py::object separator = pair[0];
    py::dict stems = pair[1];
    raw_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    // The sample rate comes from separator.model, or 44100 when the model has no samplerate
    // attribute.
    py::object rate = import("builtins").attr("getattr")(separator.attr("model"), "samplerate", 44100);
    // A stem Demucs did not return is skipped here; all that are absent are reported together
    // after the block.
    for (const char* name : {"drums", "bass", "other"}) {
      if (!stems.contains(name)) continue;
      py::object path = child(raw_dir, (std::string(name) + ".wav").c_str());
      op("save_source_wav")(stems[name].attr("cpu")(), path, rate);
      demucs_raw[name] = path;
    }
  }  // the separator and its tensors go before the memory is freed
  // Runs after the block has closed, so the separator and the stem tensors held by its locals are
  // already released.
  op("free_gpu_memory")();
  py::list missing;
  for (const char* name : {"drums", "bass", "other"}) {
    if (!demucs_raw.contains(name)) missing.append(name);
  }
  // For example, with only "drums" and "other" returned, the job stops naming ['bass'].
  if (py::len(missing) > 0) {
    throw std::runtime_error("Ziz UZ: Demucs no produjo stems: " + py::repr(missing).cast<std::string>());
  }

  // The karaoke pass runs on the first pass's vocals: its "vocals" becomes the lead stem and its
  // "instrumental" the backing stem, reported between 62 and 72 percent.
  py::dict karaoke = separate_roformer(parts["vocals"], out_dir, device, export_format, input_path,
                                       py::arg("keep_raw_dir") = child(raw_dir, "karaoke"),
                                       py::arg("ckpt") = op("KARAOKE_CKPT"),
                                       py::arg("label") = "Mel-RoFormer karaoke (lead / coros)",
                                       py::arg("pct_range") = py::make_tuple(62, 72));
  // DrumSep works on the Demucs drums WAV and writes its pieces under _kitdj_raw/drumsep.
  py::list drum_files(op("run_drumsep")(demucs_raw["drums"], child(raw_dir, "drumsep"), device));

  py::object find_output = op("_find_output");
  py::object kick = find_output(drum_files, "kick");
  py::object snare = find_output(drum_files, "snare");
  // Kick and snare are both required; without either, the error lists the names of every file
  // DrumSep produced.
  if (kick.is_none() || snare.is_none()) {
    py::list names;
    for (py::handle file : drum_files) names.append(path_of(py::reinterpret_borrow<py::object>(file)).attr("name"));
    throw std::runtime_error("DrumSep no produjo kick/snare. Archivos: " + py::repr(names).cast<std::string>());
  }
  py::list extras;
  // When any of toms, hh, ride or crash was found, drums_rest is those pieces merged; when none
  // was, it is the Demucs drums with kick and snare subtracted.
  for (const char* piece : {"toms", "hh", "ride", "crash"}) {
    py::object found = find_output(drum_files, piece);
    if (truthy(found)) extras.append(found);
  }
  py::object rest_path = child(raw_dir, "drums_rest.wav");
  py::object drums_rest = py::len(extras) > 0
                              ? op("merge_wavs")(extras, rest_path)
                              : op("subtract_wavs")(demucs_raw["drums"], py::make_tuple(kick, snare), rest_path);

  emit_write(88, "Escribiendo stems Ziz UZ");
  // The list's order is the export order; "vocals" is the whole first-pass vocals, exported beside
  // the lead and backing split from it.
  py::list mapping;
  mapping.append(py::make_tuple("vocals", parts["vocals"]));
  mapping.append(py::make_tuple("lead", karaoke["vocals"]));
  mapping.append(py::make_tuple("backing", karaoke["instrumental"]));
  mapping.append(py::make_tuple("bass", demucs_raw["bass"]));
  mapping.append(py::make_tuple("kick", kick));
  mapping.append(py::make_tuple("snare", snare));
  mapping.append(py::make_tuple("drums_rest", drums_rest));
  mapping.append(py::make_tuple("other", demucs_raw["other"]));
  py::dict exported = export_mapping(mapping, out_dir, export_format);

  // The manifest records "kit_dj" as both model and engine, with stem names put in that profile's
  // order from what was exported.
  return op("write_manifest_and_done")(
      py::arg("input_path") = input_path, py::arg("out_dir") = out_dir, py::arg("model") = "kit_dj",
      py::arg("device") = device, py::arg("export_format") = export_format, py::arg("shifts") = shifts,
      py::arg("exported") = exported, py::arg("stem_names") = op("ordered_stem_names")("kit_dj", exported),
      py::arg("engine") = "kit_dj");
}

// One RoFormer pass, a karaoke pass on its vocals, three stems exported, then a track to sing over
// is built from the instrumental and the backing vocals and exported into out_dir itself.
py::object separate_sing(py::object wav_path, py::object out_dir, py::object device, py::object export_format,
                         py::object input_path) {
  py::object raw_dir = child(path_of(wav_path).attr("parent"), "_sing_raw");
  py::object separate_roformer = op("separate_roformer");
  py::dict parts = separate_roformer(wav_path, out_dir, device, export_format, input_path,
                                     py::arg("keep_raw_dir") = child(raw_dir, "roformer"));
  // Reports between 55 and 80 percent; lead and backing come from its "vocals" and "instrumental".
  py::dict karaoke = separate_roformer(parts["vocals"], out_dir, device, export_format, input_path,
                                       py::arg("keep_raw_dir") = child(raw_dir, "karaoke"),
                                       py::arg("ckpt") = op("KARAOKE_CKPT"),
                                       py::arg("label") = "Mel-RoFormer karaoke (voz principal / coros)",
                                       py::arg("pct_range") = py::make_tuple(55, 80));

  emit_write(85, "Escribiendo pistas para cantar");
  py::list mapping;
  mapping.append(py::make_tuple("lead", karaoke["vocals"]));
  mapping.append(py::make_tuple("backing", karaoke["instrumental"]));
  mapping.append(py::make_tuple("instrumental", parts["instrumental"]));
  py::dict exported = export_mapping(mapping, out_dir, export_format);

  emit_write(92, "Mezclando la pista para cantar");
  // mix_sing_track is given the first-pass instrumental and the karaoke backing, not the lead, and
  // writes into _sing_raw.
  py::object sing_wav =
      op("mix_sing_track")(parts["instrumental"], karaoke["instrumental"], child(raw_dir, "para-cantar.wav"));
  py::object fmt = py::str(export_format).attr("lower")();
  // For example, input "song.mp3" with export format "FLAC" gives "song-para-cantar.flac",
  // directly in out_dir rather than in stems.
  py::object name = py::object(path_of(input_path).attr("stem")) + py::str("-para-cantar.") + fmt;
  py::object written = op("export_stem")(sing_wav, path_of(out_dir).attr("__truediv__")(name), fmt);
  py::str sing_track(path_of(written).attr("resolve")());

  // shifts is recorded as 1 whatever the caller chose, and sing_track carries the resolved path of
  // the exported track.
  return op("write_manifest_and_done")(
      py::arg("input_path") = input_path, py::arg("out_dir") = out_dir, py::arg("model") = "sing",
      py::arg("device") = device, py::arg("export_format") = export_format, py::arg("shifts") = 1,
      py::arg("exported") = exported, py::arg("stem_names") = op("ordered_stem_names")("sing", exported),
      py::arg("engine") = "sing", py::arg("sing_track") = sing_track);
}

}  // namespace

// Both pipelines are registered with the same keyword names the C++ functions take, in that order.
void init_kit_sing_pipelines(py::module_& m) {
  m.def("separate_kit_dj", &separate_kit_dj, py::arg("wav_path"), py::arg("out_dir"), py::arg("device"),
        py::arg("export_format"), py::arg("shifts"), py::arg("demucs_model"), py::arg("input_path"),
        "The Ziz UZ pipeline: eight DJ stems from BS-RoFormer, Demucs, the karaoke and drum-kit models.");
  m.def("separate_sing", &separate_sing, py::arg("wav_path"), py::arg("out_dir"), py::arg("device"),
        py::arg("export_format"), py::arg("input_path"),
        "The sing-along pipeline: lead, backing and instrumental, and the track to sing over.");
}

}  // namespace unmixer
