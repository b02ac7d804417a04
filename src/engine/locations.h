// SPDX-License-Identifier: MIT
// Which interpreter and FFmpeg a worker runs with, and which variables of
// the downloaded engine it gets, shared by the job launch and the preflight.
#pragma once

#include <filesystem>
#include <optional>

#include "lib/state.h"
#include "platform/environment.h"

namespace engine {

// The downloaded engine's interpreter when there is one, else the one found
// at start-up; a TRAKO_KOVI_PYTHON named by the user always wins.
std::filesystem::path python_path(const lib::AppState& state);

// The variables of the downloaded engine, in order: TRAKO_MODELS_DIR (its
// "models" folder, when a folder), then, when hf-home/hub is a folder,
// HF_HOME, HUGGINGFACE_HUB_CACHE and HF_HUB_OFFLINE=1. Empty when the user
// named the interpreter or no downloaded engine exists.
platform::EnvChanges worker_env(const lib::AppState& state);

// The first "ffmpeg" file in the folders of PATH; none when PATH is unset.
std::optional<std::filesystem::path> find_ffmpeg_on_path(const platform::Environment& env);

// The configured FFmpeg (the path itself when a file, else the path joined
// with "ffmpeg" when that is a file), else the one on PATH.
std::optional<std::filesystem::path> ffmpeg_path(const lib::AppState& state, const platform::Environment& env);

}  // namespace engine
