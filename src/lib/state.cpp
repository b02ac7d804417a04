// SPDX-License-Identifier: MIT
#include "lib/state.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "account/account.h"
#include "engine/locations.h"
#include "engine/program_files.h"
#include "platform/environment.h"
#include "util/log.h"
#include "waveform/scheduler.h"

namespace lib {

// engine_home comes from the argument, not from `paths`; the program files are listed from `paths`
// once, here.
AppState AppState::from_engine(const platform::EnginePaths& paths, std::filesystem::path engine_home) {
  AppState s;
  s.worker_script = paths.worker_script;
  s.python = paths.python;
  s.engine_home = std::move(engine_home);
  s.jobs_dir = paths.jobs_dir;
  s.jobs_dir_problem = paths.jobs_dir_problem;
  s.ffmpeg = paths.ffmpeg;
  s.python_override = paths.python_override;
  s.program_files = engine::program_files_of(paths);
  return s;
}

// The fresh AppState is given this manager's home, so both engine_home fields agree.
EngineManager::EngineManager(std::filesystem::path home) : EngineManager(home, std::make_shared<AppState>()) {
  app->engine_home = engine_home;
}

EngineManager::EngineManager(std::filesystem::path home, std::shared_ptr<AppState> shared)
    : engine_home(std::move(home)), app(shared ? std::move(shared) : std::make_shared<AppState>()) {}

// Resolved again on each call against the current process environment; nothing is cached.
std::optional<std::filesystem::path> EngineManager::ffmpeg_path() const {
  return engine::ffmpeg_path(*app, platform::Environment::from_process());
}

std::size_t default_decode_slots() {
  // hardware_concurrency returns 0 when the count is unknown; the max turns that into one slot.
  return std::max(1u, std::thread::hardware_concurrency());
}

WaveformDecoder::WaveformDecoder(std::size_t decode_slots, std::size_t left_over)
    : scheduler(std::make_shared<waveform::DecodeScheduler>(decode_slots, left_over)) {}

// Logs the type's compiler-given name before aborting, so the log shows which lookup failed.
void ManagedState::missing(const char* type) {
  util::log_line("state", std::string("not registered: ") + type);
  std::abort();
}

std::shared_ptr<account::Account> managed_account(const ManagedState& state) {
  // try_get rather than get, so an early caller gets null instead of an abort.
  return state.try_get<account::Account>();
}

}  // namespace lib
