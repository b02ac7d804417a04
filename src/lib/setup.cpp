// SPDX-License-Identifier: MIT
#include "lib/setup.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "account/account.h"
#include "engine/install.h"
#include "engine/job_lock.h"
#include "engine/staging.h"
#include "history/saved_roots.h"
#include "mcp/bridge/bridge.h"
#include "platform/paths.h"
#include "tray/tray_file.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/tasks.h"
#include "waveform/cache.h"

namespace lib {
namespace {
constexpr util::Logger kLog{"setup"};
}  // namespace

void register_account(ManagedState& state, const platform::Environment& env) {
  if (state.try_get<account::Account>()) return;
  const auto data_dir = platform::shell_data_dir(env);
  if (!data_dir) {
    kLog("no home folder: the account is kept in memory only");
    state.manage(std::make_shared<account::Account>(std::filesystem::path(), account::AccountFile{}));
    return;
  }
  auto loaded = account::Account::load(*data_dir);
  if (loaded.must_save) {
    if (auto r = loaded.account->save_now(); !r) kLog("{}", r.error().message);
  }
  state.manage(loaded.account);
}

util::Result<std::filesystem::path> prepare_data_dir(const platform::Environment& env) {
  const auto dir = platform::shell_data_dir(env);
  if (!dir) return util::Error{util::ErrorCode::unavailable, "no application data folder: HOME is not set"};
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) {
    kLog("data folder {}: {}", dir->string(), ec.message());
  } else if (::chmod(dir->c_str(), 0700) != 0) {
    kLog("data folder {}: {}", dir->string(), util::system_error_text(errno));
  }
  return *dir;
}

void setup_core(ManagedState& state, const platform::Environment& env, const std::filesystem::path& data_dir,
                mcp::bridge::ToolHandler tools) {
  register_account(state, env);

  if (!state.try_get<tray::TrayFileState>()) {
    auto tray_file = std::make_shared<tray::TrayFileState>();
    tray_file->path = data_dir / "tray.json";
    tray_file->file.with([&](tray::TrayFile& f) { f = tray::load_tray_file(data_dir); });
    state.manage(tray_file);
  }

  // Waveform peaks computed from now on are kept in the data folder.
  if (auto decoder = state.try_get<WaveformDecoder>())
    decoder->cache_dir->with([&](std::filesystem::path& dir) { dir = data_dir / waveform::kCacheFolderName; });
  if (!state.try_get<SavedJobRoots>()) state.manage(std::make_shared<SavedJobRoots>(data_dir));

  // The folders of jobs that an earlier run left when it was killed; off the
  // start-up's path, a folder may hold hundreds of megabytes.
  if (auto app = state.try_get<AppState>()) {
    // Never in a refused jobs folder: that data home is another user's.
    if (!app->jobs_dir_problem)
      (void)util::TaskRunner::process().spawn("job-leftovers",
                                              [jobs = app->jobs_dir] { engine::remove_stale_job_folders(jobs); });
    // Likewise the staging folders of an engine install killed in the middle
    // of an unpack (a runtime leaves gigabytes), and the part files of
    // packages installed just before a quit.
    (void)util::TaskRunner::process().spawn("engine-leftovers", [home = app->engine_home] {
      engine::remove_stale_staging_folders(home);
      engine::remove_installed_parts(home);
    });
  }

  if (auto bridge = start_bridge(state, data_dir, std::move(tools)); !bridge)
    report_step_failure(state, data_dir, kBridgeStep, kBridgeFailedLead, bridge.error().message);
}

void report_step_failure(const ManagedState& state, const std::filesystem::path& data_dir, std::string_view step,
                         std::string_view lead, std::string_view error) {
  util::write_line(fmt::format("{}{}", step, error));
  // The recent error is a report's Spanish sentence, unlike the log line:
  // the lead stands where the log names the step.
  if (auto account = managed_account(state)) {
    const std::string names[] = {data_dir.string()};
    account->record_error(lead, error, names);
  }
}

util::Result<void> write_bridge_file(const std::filesystem::path& data_dir, std::string_view json) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return util::Error{util::ErrorCode::io, "bridge file: " + ec.message()};
  if (::chmod(data_dir.c_str(), 0700) != 0)
    return util::Error{util::ErrorCode::io, "bridge file: " + util::system_error_text(errno)};
  util::AtomicWriteOptions options;
  options.temp_path = data_dir / "mcp-bridge.json.tmp";
  options.mode = 0600;
  if (auto r = util::write_file_atomic(data_dir / "mcp-bridge.json", json, options); !r)
    return util::Error{r.error().code, "bridge file: " + r.error().message};
  return {};
}

}  // namespace lib
