// SPDX-License-Identifier: MIT
// Module constants: input types, folders, local model names, stem orders,
// quality profiles, the output lock and the job state.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "common/wav_container.h"
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

struct StemRow {
  const char* model;
  std::initializer_list<const char*> stems;
};

// Stem names of every model, in output order; the keys are the --model choices.
const StemRow kModelStemOrder[] = {
    {"htdemucs", {"vocals", "drums", "bass", "other"}},
    {"htdemucs_ft", {"vocals", "drums", "bass", "other"}},
    {"htdemucs_6s", {"vocals", "drums", "bass", "guitar", "piano", "other"}},
    {"hdemucs_mmi", {"vocals", "drums", "bass", "other"}},
    {"mdx_extra", {"vocals", "drums", "bass", "other"}},
    {"bs_roformer", {"vocals", "instrumental"}},
    {"hybrid_roformer", {"vocals", "drums", "bass", "other"}},
    {"hybrid_roformer_6s", {"vocals", "drums", "bass", "guitar", "piano", "other"}},
    {"kit_dj", {"vocals", "lead", "backing", "bass", "kick", "snare", "drums_rest", "other"}},
    {"sing", {"lead", "backing", "instrumental"}},
};

struct ProfileRow {
  const char* name;
  const char* engine;
  const char* model;
  const char* demucs_model;  // nullptr: the row has no such key
  int shifts;
};

// The --profile choices, in order.
const ProfileRow kQualityProfiles[] = {
    {"fast", "demucs", "htdemucs", nullptr, 1},
    {"quality", "demucs", "htdemucs_ft", nullptr, 2},
    {"max", "demucs", "htdemucs_ft", nullptr, 10},
    {"six", "demucs", "htdemucs_6s", nullptr, 2},
    {"six_max", "demucs", "htdemucs_6s", nullptr, 10},
    {"roformer", "roformer", "bs_roformer", nullptr, 1},
    {"hybrid", "hybrid", "hybrid_roformer", "htdemucs_ft", 2},
    {"six_premium", "hybrid6", "hybrid_roformer_6s", "htdemucs_6s", 2},
    {"kit_dj", "kit_dj", "kit_dj", "htdemucs_ft", 2},
    {"sing", "sing", "sing", nullptr, 1},
};

py::tuple tuple_of(std::initializer_list<const char*> items) {
  py::tuple t(items.size());
  size_t i = 0;
  for (const char* item : items) t[i++] = py::str(item);
  return t;
}

py::set set_of(std::initializer_list<const char*> items) {
  py::set s;
  for (const char* item : items) s.add(py::str(item));
  return s;
}

// The folder of this extension module's own file. An extension module has no
// __file__ while it initialises, so ask the dynamic loader.
std::string own_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
    throw std::runtime_error("unmixer: cannot locate its own file");
  }
  return info.dli_fname;
}

}  // namespace

void init_tables(py::module_& m) {
  py::module_ os = py::module_::import("os");
  py::module_ sys = py::module_::import("sys");
  py::object Path = py::module_::import("pathlib").attr("Path");

  m.attr("AUDIO_EXTS") =
      set_of({".mp3", ".wav", ".flac", ".aiff", ".aif", ".aac", ".m4a", ".ogg", ".wma", ".opus"});
  m.attr("VIDEO_EXTS") = set_of({".mp4", ".mov", ".mkv", ".webm", ".avi", ".m4v"});
  m.attr("DEFAULT_MODEL") = "htdemucs";

  py::object worker_dir = Path(own_folder()).attr("resolve")().attr("parent");
  m.attr("WORKER_DIR") = worker_dir;
  py::list search_path = sys.attr("path");
  py::str worker_dir_text(worker_dir);
  if (!search_path.contains(worker_dir_text)) search_path.insert(0, worker_dir_text);

  if (py::cast<std::string>(sys.attr("platform")) == "darwin") {
    os.attr("environ").attr("setdefault")("PYTORCH_ENABLE_MPS_FALLBACK", "1");
  }
  // PyTorch's CPU kernels plan each parallel step for the whole thread pool.
  // Allowed to give a step fewer threads on a busy machine (OMP_DYNAMIC, by
  // the load average), OpenMP made a model's output wrong: NaN, written as
  // silent stems, or noise at full scale. Whatever the environment says;
  // OpenMP reads it once, when PyTorch is first imported, after this.
  os.attr("environ")["OMP_DYNAMIC"] = "false";

  py::object models_env = os.attr("environ").attr("get")("TRAKO_MODELS_DIR", "");
  m.attr("MODELS_DIR") =
      py::bool_(models_env) ? Path(models_env) : worker_dir.attr("__truediv__")("models");

  m.attr("ROFORMER_CKPT") = "model_bs_roformer_ep_317_sdr_12.9755.ckpt";
  m.attr("KARAOKE_CKPT") = "mel_band_roformer_karaoke_aufr33_viperx_sdr_10.1956.ckpt";
  m.attr("KARAOKE_YAML") = "config_mel_band_roformer_karaoke.yaml";
  m.attr("DRUMSEP_CKPT") = "MDX23C-DrumSep-aufr33-jarredou.ckpt";
  m.attr("DRUMSEP_YAML") = "config_drumsep_mdx23c.yaml";
  m.attr("DRUMSEP_PIECES") = tuple_of({"Kick", "Snare", "Toms", "Hh", "Ride", "Crash"});

  py::dict stem_order;
  for (const StemRow& row : kModelStemOrder) stem_order[row.model] = tuple_of(row.stems);
  m.attr("MODEL_STEM_ORDER") = stem_order;
  m.attr("SING_TRACK_LIMIT") = "0.944";
  // The most sample bytes a WAV the worker writes holds as RIFF; past it, RF64.
  m.attr("RIFF_LARGEST_DATA") = worker::kRiffLargestData;
  m.attr("ALLOWED_MODELS") = py::tuple(stem_order.attr("keys")());
  m.attr("INFERENCE_ENGINES") = tuple_of({"auto", "torch", "onnx"});

  py::dict onnx_sources;
  onnx_sources["htdemucs"] = tuple_of({"drums", "bass", "other", "vocals"});
  onnx_sources["htdemucs_6s"] = tuple_of({"drums", "bass", "other", "vocals", "guitar", "piano"});
  m.attr("ONNX_SOURCES") = onnx_sources;
  m.attr("ONNX_SAMPLERATE") = 44100;

  py::dict profiles;
  for (const ProfileRow& row : kQualityProfiles) {
    py::dict settings;
    settings["engine"] = row.engine;
    settings["model"] = row.model;
    if (row.demucs_model != nullptr) settings["demucs_model"] = row.demucs_model;
    settings["shifts"] = row.shifts;
    profiles[row.name] = settings;
  }
  m.attr("QUALITY_PROFILES") = profiles;

  m.attr("_EMIT_LOCK") = py::module_::import("threading").attr("Lock")();
  m.attr("_JOB") = initial_job_state();
}

py::dict initial_job_state() {
  py::dict job;
  job["analysis"] = py::none();
  job["profile"] = py::none();
  job["device_used"] = py::none();
  job["device_fallback"] = false;
  job["inference_engine"] = py::none();
  job["engine_used"] = py::none();
  job["engine_fallback"] = false;
  return job;
}

}  // namespace unmixer
