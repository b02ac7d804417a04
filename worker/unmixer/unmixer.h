// SPDX-License-Identifier: MIT
// Shared declarations of the unmixer module's files: each file defines the
// operations of one concern in its init_* function, and the bindings file calls
// them in the module's definition order.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "common/py_support.h"

namespace unmixer {

namespace py = pybind11;

// The loaded module. Operations reach each other through its attributes at call
// time, as module-level Python code would, so a replaced attribute is what runs.
py::module_ module();
py::object op(const char* name);

// Emits one progress event through the module's `emit`.
void emit(const py::dict& event);

// The seven members of the job state at their initial values, in order.
py::dict initial_job_state();

using worker::call_py;
using worker::import;
using worker::import_from;
using worker::is_ordinary;
using worker::truthy;
using worker::with_context;

// What failed, for fallback notices: "<type name>: <text>", stripped, at most
// 300 characters.
py::str failure_detail(const py::error_already_set& e);

// The progress callback a Demucs stage hands its library in place of the
// caller's `callback`: each report goes on with `segment_offset` turned into
// one position over the whole run, from 0 to `audio_length` once. A run is
// made of passes, one per model of a bag (`model_idx_in_bag` of `models`, 0 of
// 1 when absent) and per shift (`shift_idx` of `shifts`, `default_shifts` when
// the report has no count); the offset places the report inside its pass.
// Reports with no length are dropped.
py::cpp_function whole_run_progress(py::object callback, long long default_shifts);


// Runs `export_stem(src, dest, fmt)` (with `premium=True` when asked) for each
// (src, dest) pair, with the FFmpeg encodes side by side. Once all have ended,
// calls `on_written(index, path)` for each export that succeeded, in order,
// then raises the first failure, if any.
void export_stems(const py::list& exports, const py::object& fmt,
                  const std::function<void(py::size_t, const py::object&)>& on_written, bool premium = false);

// A new audio-separator separator (an instance of `separator_class`) for the
// backend id `dev`, writing WAV files into `output_dir`, with the settings of
// the worker's RoFormer-family and MDX23C stages; `process_all_stems` asks a
// multi-stem model for every stem. It is given no device: audio-separator picks
// its own unless the stage runner pins it to the CPU.
py::object new_separator(const py::object& separator_class, const py::object& dev, const py::object& output_dir,
                         bool process_all_stems);

// Loads the checkpoint `ckpt` into `separator` from MODELS_DIR alone (with its
// configuration file: KARAOKE_YAML, DRUMSEP_YAML, else the checkpoint's name
// with ".yaml"). Nothing is downloaded: a missing file raises FileNotFoundError
// naming it. audio-separator's exit request on a checkpoint that does not load
// becomes a RuntimeError naming the checkpoint and the cause.
void load_local_model(const py::object& separator, const py::object& ckpt);

// The running job's folders (job_output.cpp). open_job_output opens the job
// folder `out_dir` and checks it against the application's record; it
// refuses a folder swapped since the application made it, and one that
// already holds a manifest.json. job_work_folder is the job's private
// scratch folder (the application's, else one made now), as a path through
// its held descriptor. close_job_output removes that folder and closes all.
void open_job_output(const py::object& out_dir);
py::object job_work_folder();
void close_job_output();
// A text (a path, an error) with every path through the scratch folder's
// descriptor written as the folder's own path.
py::object shown_path(const py::object& text);
// Writes `content` as the new file `path` (exactly that name) in the job
// folder, or in any other folder for a direct call; returns `path`.
py::object write_job_file(const py::object& path, const std::string& content);
// Writes the stem `dest` as a new file: a byte copy of `src` when `copy`,
// else FFmpeg's output of `ffmpeg_args` in `format`; a taken name gets
// "-2", "-3", ... before its extension. Returns the path written.
py::object write_job_stem(const py::object& src, const py::object& dest, const std::string& format, bool copy,
                          const py::list& ffmpeg_args);
// Flushes the names of the job's files (the stems folder's and the job
// folder's) to disk, before the manifest makes them count.
void sync_job_folders();

void init_job_output(py::module_& m);
void init_tables(py::module_& m);
void init_progress(py::module_& m);
void init_heartbeat(py::module_& m);
void init_ffmpeg_tools(py::module_& m);
void init_demucs_runtime(py::module_& m);
void init_model_checks(py::module_& m);
void init_stem_export(py::module_& m);
void init_onnx_demucs(py::module_& m);
void init_demucs_stage(py::module_& m);
void init_demucs_pipeline(py::module_& m);
void init_separator_stage(py::module_& m);
void init_roformer_stage(py::module_& m);
void init_premium_pipeline(py::module_& m);
void init_hybrid_pipelines(py::module_& m);
void init_drumsep_stage(py::module_& m);
void init_wav_utils(py::module_& m);
void init_kit_sing_pipelines(py::module_& m);
void init_driver(py::module_& m);
void init_device(py::module_& m);
void init_preflight(py::module_& m);
void init_entry(py::module_& m);

}  // namespace unmixer
