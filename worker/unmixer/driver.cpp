// SPDX-License-Identifier: MIT
// The separation driver: one validated request becomes a finished job folder.
#include <fcntl.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "unmixer/unmixer.h"
#include "util/file_system.h"
#include "util/unique_fd.h"

namespace unmixer {
namespace {

void emit_step(const char* stage, int pct, const py::object& message) {
  py::dict event;
  event["stage"] = stage;
  event["pct"] = pct;
  event["message"] = message;
  emit(event);
}

py::object run_analysis(py::object wav_path) {
  emit_step("analyze", 10, py::str("Estimando BPM y tonalidad"));
  try {
    return call_py([&] { return import("analysis").attr("analyze")(wav_path); });
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    emit_step("analyze", 10, py::str("An\u00e1lisis de BPM/tonalidad omitido: ") + py::str(e.value()));
    return py::none();
  }
}

void reset_job(const py::object& profile, const py::object& inference_engine) {
  py::dict job = op("_JOB");
  job.attr("update")(initial_job_state());
  job["profile"] = profile;
  job["inference_engine"] = inference_engine;
}

py::object run_pipeline(const py::object& wav_path, const py::object& work_dir, py::object input_path,
                        py::object out_dir, py::object model, py::object device, py::object export_format,
                        py::object shifts, const std::string& engine, py::object demucs_model) {
  emit_step("decode", 8, py::str("Extrayendo audio con FFmpeg"));
  op("extract_audio_to_wav")(input_path, wav_path, py::arg("premium") = engine == "roformer");
  py::dict(op("_JOB"))["analysis"] = op("run_analysis")(wav_path);
  if (engine != "roformer") op("export_original_mix")(wav_path, out_dir, input_path, export_format);

  if (engine == "roformer") return op("separate_roformer_only")(wav_path, out_dir, device, export_format, input_path);
  if (engine == "hybrid" || engine == "hybrid6" || engine == "kit_dj") {
    const char* pipeline = engine == "hybrid" ? "separate_hybrid" : engine == "hybrid6" ? "separate_hybrid6" : "separate_kit_dj";
    return op(pipeline)(wav_path, out_dir, device, export_format, shifts, demucs_model, input_path);
  }
  if (engine == "sing") return op("separate_sing")(wav_path, out_dir, device, export_format, input_path);

  py::dict load;
  load["stage"] = "load";
  load["pct"] = 15;
  load["message"] = py::str("Cargando Demucs {} (shifts={}) en {}").format(model, shifts, device);
  load["device"] = device;
  load["model"] = model;
  load["shifts"] = shifts;
  emit(load);
  return op("separate_demucs")(wav_path, out_dir, model, device, export_format, shifts, input_path);
}

// FFmpeg overwrites its output without asking, so a job whose input is one
// of its own outputs (run again on a stem of an earlier job in the same
// folder) would destroy the user's file. The outputs: the full mix, the
// sing-along track, and every stem name in the export format and as the WAV
// that pipelines keep in stems/ before converting it.
void refuse_overwriting_input(const py::object& input_path, const py::object& out_dir,
                              const py::object& export_format) {
  py::module_ os = import("os");
  py::object Path = import("pathlib").attr("Path");
  py::object folder = Path(out_dir);
  py::object stems_dir = folder.attr("__truediv__")("stems");
  py::str ext = py::str(export_format).attr("lower")();
  py::str stem = Path(input_path).attr("stem");
  py::list outputs;
  outputs.append(folder.attr("__truediv__")(stem + py::str("-original.") + ext));
  outputs.append(folder.attr("__truediv__")(stem + py::str("-para-cantar.") + ext));
  py::set names;
  for (py::handle order : py::dict(op("MODEL_STEM_ORDER")).attr("values")()) names.attr("update")(order);
  for (py::handle name : names) {
    outputs.append(stems_dir.attr("__truediv__")(py::str(name) + py::str(".") + ext));
    outputs.append(stems_dir.attr("__truediv__")(py::str(name) + py::str(".wav")));
  }
  py::object input = os.attr("stat")(input_path);
  py::object same = os.attr("path").attr("samestat");
  for (py::handle output : outputs) {
    py::object found;
    try {
      found = os.attr("stat")(output);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
      continue;  // not there (or not reachable): nothing to overwrite
    }
    if (truthy(same(input, found))) {
      // Raised in its Python form: the path may hold bytes that are not UTF-8.
      py::str text =
          py::str("The job would overwrite its own input file {}: choose another output folder").format(output);
      PyErr_SetObject(PyExc_RuntimeError, text.ptr());
      throw py::error_already_set();
    }
  }
}

// Bytes a frame takes in the largest file a job of `engine` writes in its
// folder, the work folder inside it included: 32-bit float stereo for the
// premium profile (its extraction and stems) and the DJ kit (the summed
// drums' rest), the 24-bit stereo sing-along track, else the 16-bit stereo
// extraction and sources of Demucs.
std::uint64_t largest_frame_bytes(const std::string& engine) {
  if (engine == "roformer" || engine == "kit_dj") return 8;
  if (engine == "sing") return 6;
  return 4;
}

// The song's length in seconds as ffprobe, beside FFmpeg, reads it from its
// headers; none when it cannot tell.
std::optional<double> song_seconds(const py::object& input_path) {
  py::object ffmpeg = op("ffmpeg_path")();
  if (ffmpeg.is_none()) return std::nullopt;
  py::object probe = import("pathlib").attr("Path")(ffmpeg).attr("with_name")("ffprobe");
  if (!truthy(probe.attr("is_file")())) return std::nullopt;
  py::list command;
  for (py::handle item : std::initializer_list<py::object>{
           py::str(probe), py::str("-hide_banner"), py::str("-v"), py::str("error"), py::str("-show_entries"),
           py::str("format=duration"), py::str("-of"), py::str("default=noprint_wrappers=1:nokey=1"),
           py::str("-protocol_whitelist"), py::str("file,pipe"), py::str("-i"), py::str(input_path)})
    command.append(item);
  py::module_ subprocess = import("subprocess");
  try {
    py::object done = subprocess.attr("run")(command, py::arg("stdin") = subprocess.attr("DEVNULL"),
                                             py::arg("capture_output") = true, py::arg("encoding") = "utf-8",
                                             py::arg("errors") = "replace", py::arg("timeout") = 60);
    if (py::cast<int>(done.attr("returncode")) != 0) return std::nullopt;
    const double seconds = py::cast<double>(import("builtins").attr("float")(done.attr("stdout").attr("strip")()));
    if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
    return seconds;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return std::nullopt;  // no length read: the writes tell, if it comes to that
  }
}

// A job whose files could not be written whole where it goes is refused
// before any work: on FAT32 no file passes 4 GiB, and a long set's float
// stems do, hours into the job.
void refuse_files_past_the_folders_limit(const py::object& input_path, const py::object& out_dir,
                                         const std::string& engine) {
  const std::string folder = py::cast<std::string>(py::str(out_dir));
  const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const auto limit = util::file_size_limit(dir.get());
  if (!limit) return;
  const auto seconds = song_seconds(input_path);
  if (!seconds) return;
  const double bytes = *seconds * 44100.0 * static_cast<double>(largest_frame_bytes(engine)) + 4096.0;
  if (bytes <= static_cast<double>(limit->largest_file)) return;
  const auto minutes = static_cast<long long>(*seconds / 60.0);
  const std::string shown = py::cast<std::string>(
      import("os").attr("fsencode")(import("pathlib").attr("Path")(out_dir).attr("parent")).attr("decode")(
          "utf-8", "replace"));
  char size[32];
  std::snprintf(size, sizeof size, "%.1f", bytes / 1e9);
  std::string gigabytes = size;
  for (char& c : gigabytes)
    if (c == '.') c = ',';
  const auto most = static_cast<long long>(static_cast<double>(limit->largest_file) / 1e9);
  // Short enough for the page to show whole, as one sentence of the app's.
  throw std::runtime_error("La canción dura " + std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) +
                           " min y su separación escribiría archivos de " + gigabytes +
                           " GB; la unidad de la carpeta «" + shown + "» (" + limit->name +
                           ") no admite archivos de más de " + std::to_string(most) +
                           " GB. Elige una carpeta de destino en otro disco (exFAT, NTFS o el del equipo).");
}

py::object separate(py::object input_path, py::object out_dir, py::object model, py::object device,
                    py::object export_format, py::object shifts, py::object engine_arg, py::object demucs_model,
                    py::object profile, py::object inference_engine) {
  emit_step("init", 2, py::str("Preparando trabajo"));
  reset_job(profile, inference_engine);

  py::object Path = import("pathlib").attr("Path");
  Path(out_dir).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  const std::string engine = py::isinstance<py::str>(engine_arg) ? engine_arg.cast<std::string>() : std::string();
  if (engine == "kit_dj") op("ensure_kit_dj_models")();
  if (engine == "sing") op("ensure_sing_models")();

  py::object suffix = Path(input_path).attr("suffix").attr("lower")();
  py::object supported = op("AUDIO_EXTS").attr("__or__")(op("VIDEO_EXTS"));
  if (!supported.contains(suffix)) {
    // A name that is not UTF-8 arrives with surrogate escapes, which have no
    // UTF-8 form: show its bytes decoded with replacement characters.
    py::object shown = import("os").attr("fsencode")(suffix).attr("decode")("utf-8", "replace");
    throw std::runtime_error("Unsupported input type: " +
                             (py::len(suffix) > 0 ? shown.cast<std::string>() : std::string("(none)")));
  }
  refuse_overwriting_input(input_path, out_dir, export_format);
  refuse_files_past_the_folders_limit(input_path, out_dir, engine);

  // The job folder held from here on: every file of the job is made new in
  // it, and the run's record lists it. A folder that already holds a
  // manifest.json is refused: its manifest is not this job's, and is kept.
  open_job_output(out_dir);
  py::object work_dir;
  try {
    work_dir = job_work_folder();
  } catch (...) {
    close_job_output();
    throw;
  }
  auto clean_up = [&] {
    // The scratch folder goes (errors are ignored), through its descriptor.
    close_job_output();
    py::dict(op("_JOB")).attr("update")(initial_job_state());
  };
  py::object result;
  try {
    result = call_py([&] {
      py::object wav_path = work_dir.attr("__truediv__")("input.wav");
      return run_pipeline(wav_path, work_dir, input_path, out_dir, model, device, export_format, shifts, engine,
                          demucs_model);
    });
  } catch (...) {
    clean_up();
    throw;
  }
  clean_up();
  return result;
}

}  // namespace

void init_driver(py::module_& m) {
  m.def("run_analysis", &run_analysis, py::arg("wav_path"), "Estimate tempo and key; none when the estimate fails.");
  m.def("separate", &separate, py::arg("input_path"), py::arg("out_dir"), py::arg("model"), py::arg("device"),
        py::arg("export_format"), py::arg("shifts"), py::arg("engine"), py::arg("demucs_model") = "htdemucs_ft",
        py::arg("profile") = py::none(), py::arg("inference_engine") = "auto",
        "Run one separation job: extract, analyse, export the full mix, run the profile's pipeline.");
}

}  // namespace unmixer
