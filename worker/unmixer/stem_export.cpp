// SPDX-License-Identifier: MIT
// What the user keeps of a job: one file per stem in the chosen format, tagged
// with tempo and key, the full-mix copy, and manifest.json with the `done` event.
#include <stdexcept>
#include <string>
#include <vector>

#include "common/py_json.h"
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// Indentation used for manifest.json.
constexpr int kManifestIndent = 2;
// A missing argument is named in the error in this order.
constexpr const char* kRequiredManifestArgs[] = {"input_path", "out_dir",    "model",      "device",
                                                 "export_format", "shifts", "exported", "stem_names", "engine"};
// These default to None when not given.
constexpr const char* kOptionalManifestArgs[] = {"quality_settings", "sing_track", "device_used"};

py::object Path(const py::handle& p) { return import("pathlib").attr("Path")(p); }

// Example: row ["vocals", "drums"] with available {"drums", "other", "bass"} gives ["drums",
// "bass", "other"]. A model with no row, or an empty row, gets all stems sorted.
py::list ordered_stem_names(const py::object& model, const py::object& available) {
  py::object sorted = import("builtins").attr("sorted");
  py::object row = op("MODEL_STEM_ORDER").attr("get")(model);
  if (row.is_none() || !truthy(row)) return sorted(available);

  py::list ordered;
  for (py::handle name : row) {
    if (available.contains(name)) ordered.append(name);
  }
  py::list rest;
  for (py::handle name : available) {
    if (!ordered.contains(name)) rest.append(name);
  }
  for (py::handle name : sorted(rest)) ordered.append(name);
  return ordered;
}

// Tempo and key tags for FFmpeg: Vorbis comments for FLAC, ID3v2 frames for
// MP3; WAV files are never tagged.
py::list analysis_tag_args(const py::object& fmt) {
  // Returns an empty list when the job has no analysis, or when the format is neither FLAC nor
  // MP3.
  py::list args;
  py::object result = op("_JOB")["analysis"];
  const bool flac = fmt.equal(py::str("flac"));
  if (result.is_none() || !truthy(result) || !(flac || fmt.equal(py::str("mp3")))) return args;

  py::object builtins = import("builtins");
  py::object bpm = result.attr("get")("bpm");
  if (!bpm.is_none() && truthy(bpm)) {
    // ID3 defines TBPM as an integer; exact halves go to the even one.
    py::object whole = builtins.attr("round")(builtins.attr("float")(bpm));
    args.append("-metadata");
    // A tempo of 120.5 rounds to 120 and becomes "BPM=120" for FLAC or "TBPM=120" for MP3.
    args.append(py::str(flac ? "BPM=" : "TBPM=") + py::str(whole));
  }
  py::object key = result.attr("get")("key");
  if (!key.is_none() && truthy(key)) {
    // The stored key is shortened by analysis.key_short before it is tagged.
    py::object short_key = import_from("analysis", "key_short")(key);
    args.append("-metadata");
    args.append(py::str(flac ? "INITIALKEY=" : "TKEY=") + py::str(short_key));
  }
  return args;
}

void append_all(py::list& to, const py::list& items) {
  for (py::handle item : items) to.append(item);
}

py::object export_stem(const py::object& src, const py::object& dest, const py::object& fmt_given,
                       const py::object& premium) {
  py::object dest_path = Path(dest);
  // The format is lowercased, so "FLAC" and "flac" pick the same branch and suffix.
  py::object fmt = fmt_given.attr("lower")();
  py::list tags = op("analysis_tag_args")(fmt);
  const std::string format = py::cast<std::string>(fmt);
  const bool is_premium = truthy(premium);

  py::list args;
  args.append("-i");
  args.append(py::str(src));
  py::object out;
  bool copy = false;
  if (format == "wav") {
    out = dest_path.attr("with_suffix")(".wav");
    // The stem already is a WAV: a byte copy.
    copy = !is_premium;
    // A premium stem past 4 GiB (4.5 hours) is RF64, as every WAV of the worker's.
    for (const char* item : {"-codec:a", "pcm_s24le", "-rf64", "auto"}) args.append(item);
  } else if (format == "mp3") {
    // MP3 is written at a constant 320k bitrate, followed by the tempo and key tags.
    out = dest_path.attr("with_suffix")(".mp3");
    for (const char* item : {"-codec:a", "libmp3lame", "-b:a", "320k"}) args.append(item);
    append_all(args, tags);
  } else if (format == "flac") {
    out = dest_path.attr("with_suffix")(".flac");
    for (const char* item : {"-codec:a", "flac"}) args.append(item);
    // Premium FLAC asks for 32-bit samples.
    if (is_premium) {
      for (const char* item : {"-sample_fmt", "s32"}) args.append(item);
    }
    append_all(args, tags);
  } else {
    // Any other format reaches Python as a RuntimeError, and nothing is written.
    throw std::runtime_error("Unsupported export format: " + format);
  }
  // Made new, never through a link or over a file of that name.
  return write_job_stem(src, out, format, copy, args);
}

// Example: input "/music/Song.mp3" with format "FLAC" gives "Song-original.flac" in out_dir. The
// export goes through op, so premium keeps its default of false.
py::object export_original_mix(const py::object& wav_path, const py::object& out_dir, const py::object& input_path,
                               const py::object& export_format) {
  py::dict event;
  event["stage"] = "write";
  event["pct"] = 12;
  event["message"] = "Escribiendo mezcla original completa";
  emit(event);

  py::str name = py::str(Path(input_path).attr("stem")) + py::str("-original.") + export_format.attr("lower")();
  return op("export_stem")(wav_path, Path(out_dir).attr("__truediv__")(name), export_format);
}

// The manifest marks a finished job: written whole, then given its name
// in one step, and only where no entry of that name is; the files it
// names are on the disk by then, with their names.
void write_manifest(const py::object& path, const py::dict& manifest) {
  // Folders are synced first, and only then is the manifest written under its name.
  sync_job_folders();
  write_job_file(path, worker::dump_json(manifest, kManifestIndent));
}

// Each exported stem's size in bytes, by name: the job library takes a
// stem shorter than that (cut by a power cut) for one the job lost.
py::dict stem_sizes(const py::dict& stems) {
  // An exported path that no longer exists raises here, before any manifest is written.
  py::object stat = import("os").attr("stat");
  py::dict sizes;
  for (auto item : stems) sizes[item.first] = stat(item.second).attr("st_size");
  return sizes;
}

// Keyword-only with the interpreter's own messages for a wrong call: the
// pipelines name every argument.
py::dict manifest_arguments(const py::args& args, const py::kwargs& kwargs) {
  const std::string fn = "write_manifest_and_done()";
  // Any positional argument is refused with the interpreter's wording, for example "takes 0
  // positional arguments but 1 was given".
  if (!args.empty()) {
    throw py::type_error(fn + " takes 0 positional arguments but " + std::to_string(args.size()) +
                         (args.size() == 1 ? " was given" : " were given"));
  }
  py::dict given;
  std::vector<std::string> missing;
  for (const char* name : kRequiredManifestArgs) {
    if (kwargs.contains(name)) {
      given[name] = kwargs[name];
    } else {
      missing.push_back(std::string("'") + name + "'");
    }
  }
  if (!missing.empty()) {
    std::string names = missing.front();
    for (size_t i = 1; i < missing.size(); ++i) {
      // Two missing names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
      names += (missing.size() > 2 ? ", " : " ") + std::string(i + 1 == missing.size() ? "and " : "") + missing[i];
    }
    throw py::type_error(fn + " missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + names);
  }
  for (const char* name : kOptionalManifestArgs) {
    given[name] = kwargs.contains(name) ? py::object(kwargs[name]) : py::object(py::none());
  }
  // Checked after required and optional names are recorded, so any other key is refused.
  for (auto item : kwargs) {
    if (!given.contains(item.first)) {
      throw py::type_error(fn + " got an unexpected keyword argument '" + py::cast<std::string>(item.first) + "'");
    }
  }
  return given;
}

// The manifest is written before the done event, so a failure while writing it means no done event
// is emitted.
py::object write_manifest_and_done(const py::args& args, const py::kwargs& kwargs) {
  py::dict a = manifest_arguments(args, kwargs);
  // resolve_device_used gives a pair: the device that was used and its display name.
  py::tuple device = op("resolve_device_used")(a["device"], a["device_used"]);
  py::object device_used = device[0];
  py::object device_name = device[1];

  py::object job = op("_JOB");
  // The job record must already hold device_fallback, engine_used, engine_fallback, analysis and
  // profile; indexing a missing one raises.
  py::bool_ device_fallback(job["device_fallback"]);
  py::object engine_used = job["engine_used"];
  // An empty or None engine_used is reported as "torch".
  if (engine_used.is_none() || !truthy(engine_used)) engine_used = py::str("torch");
  py::bool_ engine_fallback(job["engine_fallback"]);
  py::object analysis = job["analysis"];
  py::object profile = job["profile"];
  py::dict stems(a["exported"]);

  py::dict manifest;
  manifest["input"] = py::str(Path(a["input_path"]).attr("resolve")());
  manifest["model"] = a["model"];
  manifest["engine"] = a["engine"];
  manifest["shifts"] = a["shifts"];
  manifest["device"] = a["device"];
  manifest["device_used"] = device_used;
  manifest["device_name"] = device_name;
  manifest["device_fallback"] = device_fallback;
  manifest["engine_used"] = engine_used;
  manifest["engine_fallback"] = engine_fallback;
  manifest["format"] = a["export_format"];
  manifest["stem_order"] = py::list(a["stem_names"]);
  manifest["stems"] = stems;
  manifest["offline"] = true;
  // Optional entries are left out of the manifest when None, while analysis is always present,
  // possibly as null.
  if (!a["quality_settings"].is_none()) manifest["quality_settings"] = a["quality_settings"];
  if (!profile.is_none()) manifest["profile"] = profile;
  manifest["analysis"] = analysis;
  if (!a["sing_track"].is_none()) manifest["sing_track"] = a["sing_track"];
  // Sizes are taken from the same stems mapping the manifest lists.
  manifest["stem_sizes"] = stem_sizes(stems);

  py::object manifest_path = Path(a["out_dir"]).attr("__truediv__")("manifest.json");
  write_manifest(manifest_path, manifest);

  py::dict done;
  done["stage"] = "done";
  done["pct"] = 100;
  done["message"] = "Separaci\u00f3n completada";
  done["stems"] = stems;
  done["manifest"] = py::str(manifest_path.attr("resolve")());
  done["analysis"] = analysis;
  done["device_used"] = device_used;
  done["device_name"] = device_name;
  done["device_fallback"] = device_fallback;
  done["engine_used"] = engine_used;
  done["engine_fallback"] = engine_fallback;
  if (!a["sing_track"].is_none()) done["sing_track"] = a["sing_track"];
  emit(done);
  // Returns the exported mapping exactly as the caller passed it in.
  return a["exported"];
}

}  // namespace

void init_stem_export(py::module_& m) {
  m.def("ordered_stem_names", &ordered_stem_names, py::arg("model"), py::arg("available"),
        "The stems of `available` in the model's stem order, then any others sorted by code point.");
  m.def("analysis_tag_args", &analysis_tag_args, py::arg("fmt"),
        "FFmpeg -metadata arguments for the job's tempo and key (FLAC and MP3 only).");
  m.def("export_stem", &export_stem, py::arg("src"), py::arg("dest"), py::arg("fmt"), py::kw_only(),
        py::arg("premium") = false,
        "Export one WAV stem to `dest` with the suffix of `fmt` (wav, mp3 at 320k, flac), tagged with tempo and\n"
        "key, as a new file (a taken name gets -2, -3, ...); returns the written path. `premium` keeps 24-bit WAV\n"
        "and 32-bit FLAC for float sources.");
  m.def("export_original_mix", &export_original_mix, py::arg("wav_path"), py::arg("out_dir"), py::arg("input_path"),
        py::arg("export_format"),
        "Export the extracted input as <input stem>-original.<format> inside `out_dir`; returns the written path.");
  m.def("write_manifest_and_done", &write_manifest_and_done,
        "write_manifest_and_done(*, input_path, out_dir, model, device, export_format, shifts, exported,\n"
        "                        stem_names, engine, quality_settings=None, sing_track=None, device_used=None)\n"
        "\n"
        "Write the job's manifest.json (a new file, given its name in one step), emit the `done` event, and return\n"
        "`exported`.");
}

}  // namespace unmixer
