// SPDX-License-Identifier: MIT
#include "lib/state.h"

#include <cstdlib>

#include "account/account.h"
#include "util/log.h"

namespace lib {

AppState AppState::from_engine(const platform::EnginePaths& paths, std::filesystem::path engine_home) {
  AppState s;
  s.worker_script = paths.worker_script;
  s.python = paths.python;
  s.engine_home = std::move(engine_home);
  s.jobs_dir = paths.jobs_dir;
  s.ffmpeg = paths.ffmpeg;
  s.python_override = paths.python_override;
  return s;
}

void ManagedState::missing(const char* type) {
  util::log_line("state", std::string("not registered: ") + type);
  std::abort();
}

std::shared_ptr<account::Account> managed_account(const ManagedState& state) {
  return state.try_get<account::Account>();
}

}  // namespace lib
