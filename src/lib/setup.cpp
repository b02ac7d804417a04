// SPDX-License-Identifier: MIT
#include "lib/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "account/account.h"
#include "engine/install.h"
#include "engine/job_lock.h"
#include "engine/staging.h"
#include "history/job_library.h"
#include "history/saved_roots.h"
#include "lib/start_report.h"
#include "mcp/bridge/bridge.h"
#include "platform/paths.h"
#include "tray/tray_file.h"
#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/log.h"
#include "util/tasks.h"
#include "util/unique_fd.h"
#include "waveform/cache.h"

namespace lib {
namespace {
constexpr util::Logger kLog{"setup"};

// Makes the data folder private, never through a link put in its place
// (ELOOP), nor anything else that is no folder (ENOTDIR). 0 or the errno.
int make_private(const std::filesystem::path& dir) {
  const util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  return ::fchmod(fd.get(), 0700) == 0 ? 0 : errno;
}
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
    return *dir;
  }
  // A data folder the user keeps elsewhere through a link is used where it
  // lies: the run's checks of it never follow a link again.
  auto real = std::filesystem::canonical(*dir, ec);
  if (ec) real = *dir;
  if (const int e = make_private(real); e != 0) kLog("data folder {}: {}", real.string(), util::system_error_text(e));
  return real;
}

namespace {

constexpr std::string_view kAssistantsCannotUse = "TRAKO KOVI DJ no puede atender a los asistentes de IA";

}  // namespace

std::optional<std::string> data_folder_problem_for_assistant(int errnum, const std::filesystem::path& data_dir) {
  auto sentence = util::folder_write_sentence(errnum, data_dir);
  if (!sentence) return std::nullopt;
  // A full disk's sentence already says what to do.
  return fmt::format("{}. {}{}", kAssistantsCannotUse, *sentence,
                     util::is_disk_full(errnum) ? "" : " Haz que se pueda escribir en ella y vuelve a intentarlo.");
}

BridgeProblem bridge_problem(const util::Error& error, const std::filesystem::path& data_dir) {
  if (auto sentence = util::folder_write_sentence(error.errnum, data_dir))
    return {"TRAKO KOVI DJ no puede guardar nada en su carpeta de datos",
            fmt::format("{}{} Hasta entonces, la app no recordará tu sesión ni tus ajustes, y los asistentes de IA no "
                        "podrán usarla. Después, vuelve a abrir TRAKO KOVI DJ.",
                        *sentence, util::is_disk_full(error.errnum) ? "" : " Haz que se pueda escribir en ella."),
            *data_folder_problem_for_assistant(error.errnum, data_dir)};
  return {"Los asistentes de IA no pueden conectar con TRAKO KOVI DJ",
          fmt::format("No se pudo preparar su conexión ({}). Cierra la app y vuelve a abrirla.", error.message),
          fmt::format("{}: no se pudo preparar su conexión ({}). Cierra la app y vuelve a intentarlo.",
                      kAssistantsCannotUse, error.message)};
}

std::optional<BridgeProblem> setup_core(ManagedState& state, const platform::Environment& env,
                                        const std::filesystem::path& data_dir, mcp::bridge::ToolHandler tools) {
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
    // Also in the other folders where jobs were saved: a delete, a sweep or an
    // export cut short there is finished now.
    std::vector<std::filesystem::path> roots;
    if (!app->jobs_dir_problem) roots.push_back(app->jobs_dir);
    if (auto saved = state.try_get<SavedJobRoots>())
      for (const std::string& root : saved->list()) roots.emplace_back(root);
    if (!roots.empty())
      (void)util::TaskRunner::process().spawn("job-leftovers", [roots = std::move(roots)] { tidy_job_roots(roots); });
    // Likewise the staging folders of an engine install killed in the middle
    // of an unpack (a runtime leaves gigabytes), and the part files of
    // packages installed just before a quit.
    (void)util::TaskRunner::process().spawn("engine-leftovers", [home = app->engine_home] {
      engine::remove_stale_staging_folders(home);
      engine::remove_installed_parts(home);
    });
  }

  auto bridge = start_bridge(state, data_dir, std::move(tools));
  if (bridge) {
    send_start_report(std::nullopt);
    return std::nullopt;
  }
  report_step_failure(state, data_dir, kBridgeStep, kBridgeFailedLead, bridge.error().message);
  auto problem = bridge_problem(bridge.error(), data_dir);
  send_start_report(problem.for_assistant);
  return problem;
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

util::Result<bool> restore_data_folder(const ManagedState& state, const std::filesystem::path& data_dir,
                                       InstanceLock& lock) {
  bool made = false;
  std::error_code ec;
  const auto kind = std::filesystem::symlink_status(data_dir, ec).type();
  if (kind == std::filesystem::file_type::not_found) {
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return util::Error{util::ErrorCode::io, "data folder: " + ec.message(), ec.value()};
    if (const int err = make_private(data_dir); err != 0)
      return util::Error{util::ErrorCode::io, "data folder: " + util::system_error_text(err), err};
    made = true;
  } else if (kind != std::filesystem::file_type::directory) {
    // A link (or anything else) put in the folder's place is not this
    // run's folder: nothing is written or changed through it.
    const int err = kind == std::filesystem::file_type::symlink ? ELOOP : ENOTDIR;
    return util::Error{util::ErrorCode::io, "data folder: " + util::system_error_text(err), err};
  }
  // The lock went with its file: another start without the session bus
  // would take the folder as its own.
  if (lock.held() && !lock.holds_file_in(data_dir)) {
    auto fresh = InstanceLock::try_take(data_dir);
    if (fresh.held_elsewhere()) {
      kLog("another run holds {} now: it is left to that run", data_dir.string());
      return made;
    }
    if (fresh.held()) {
      lock = std::move(fresh);
      made = true;
    } else {
      kLog("no instance lock ({})", fresh.problem());
    }
  }
  auto wrote = restore_bridge_file(state);
  if (!wrote) return wrote.error();
  return made || *wrote;
}

bool restore_kept_files(const ManagedState& state) {
  bool wrote = false;
  if (auto account = managed_account(state)) {
    std::error_code ec;
    if (std::filesystem::symlink_status(account->path(), ec).type() == std::filesystem::file_type::not_found) {
      if (auto saved = account->save_now(); saved) wrote = true;
      else kLog("the account could not be written again: {}", saved.error().message);
    }
  }
  if (auto roots = state.try_get<SavedJobRoots>(); roots && roots->restore_file()) wrote = true;
  if (wrote) kLog("the data folder was made again with the account and the saved folders this run holds");
  return wrote;
}

util::Result<void> write_bridge_file(const std::filesystem::path& data_dir, std::string_view json) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return util::Error{util::ErrorCode::io, "bridge file: " + ec.message(), ec.value()};
  if (const int err = make_private(data_dir); err != 0)
    return util::Error{util::ErrorCode::io, "bridge file: " + util::system_error_text(err), err};
  util::AtomicWriteOptions options;
  options.temp_path = data_dir / "mcp-bridge.json.tmp";
  options.mode = 0600;
  if (auto r = util::write_file_atomic(data_dir / "mcp-bridge.json", json, options); !r)
    return util::Error{r.error().code, "bridge file: " + r.error().message, r.error().errnum};
  return {};
}

}  // namespace lib
