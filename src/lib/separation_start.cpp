// SPDX-License-Identifier: MIT
#include "lib/separation_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "account/account.h"
#include "account/http_api.h"
#include "engine/catalog.h"
#include "engine/install.h"
#include "engine/installed.h"
#include "engine/job_prep.h"
#include "engine/program_files.h"
#include "engine/worker_launch.h"
#include "lib/jobs.h"
#include "lib/media.h"
#include "lib/shell_hooks.h"
#include "tray/tray.h"
#include "util/atomic_file.h"
#include "util/drive_bound.h"
#include "util/fs.h"
#include "util/log.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
constexpr util::Logger kLog{"start"};
// Both busy refusals begin so; the account file does not keep them.
constexpr std::string_view kBusyPrefix = "Ya hay una separación en curso";

util::Error failure(std::string text) { return util::Error{util::ErrorCode::invalid_input, std::move(text)}; }

// Why the user cannot read the song, when they cannot.
std::optional<std::string> unreadable_input(const std::string& input) {
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int err = errno;
  if (err == EACCES || err == EPERM)
    return std::string(kInputNotPermitted) + input + std::string(kInputNotPermittedHint);
  return fmt::format("No se pudo leer el archivo {}: {}", input, util::system_error_text(err));
}

// Starts without a registered account (before the set-up step) still take
// turns.
std::mutex& fallback_start_lock() {
  static std::mutex lock;
  return lock;
}

void refresh_activity(const ManagedState& app) {
  if (auto sink = app.try_get<EventSink>()) sink->refresh_activity();
}

// The model packages of the profile, installed when missing. Skipped while
// nobody is signed in or the downloaded engine is not installed.
util::Result<void> ensure_models(const ManagedState& app, account::Account& account, std::string_view profile) {
  if (!account.identity_json()) return {};
  auto engine = app.try_get<EngineManager>();
  auto api = app.try_get<account::HttpApi>();
  if (!engine || !api) {
    kLog("no engine manager or service client: the model check is skipped");
    return {};
  }
  auto client = engine::engine_client(*engine, account, *api);
  if (!client) return failure(client.error().message);
  // The engine package is enough here: the profile's on-demand models can
  // come even while another package of the engine is missing (the set-up
  // screen fetches that one).
  if (!engine::engine_installed(engine->engine_home)) return {};

  auto catalog = engine::load_signed_catalog(engine->engine_home, client->public_key);
  if (!catalog) {
    auto fetched = engine::fetch_catalog(*client, *api);
    if (!fetched) {
      if (engine::local_catalog_complete(engine->engine_home, profile)) return {};
      return failure(fetched.error().message);
    }
    catalog = std::move(*fetched);
  }
  const auto missing = engine::missing_model_files(engine->engine_home, catalog->files, profile);
  if (missing.empty()) return {};

  engine::DownloadClaim claim(engine->download_active);
  if (!claim.taken()) return failure(std::string(kWaitForEngineDownload));
  engine->download_control.pause_requested.store(false, std::memory_order_release);
  engine->download_control.cancel_requested.store(false, std::memory_order_release);
  auto sink = app.try_get<EventSink>();
  auto installed = engine::install_engine(*client, *api, missing, engine->download_control, sink.get());
  if (!installed) return installed.error();
  if (*installed != engine::InstallOutcome::finished) return failure(std::string(kModelDownloadInterrupted));
  return {};
}

util::Result<std::string> start_locked(const ManagedState& app, AppState& state, account::Account* account,
                                       const SeparateRequest& request, std::string_view job_id,
                                       util::TaskRunner& tasks, util::DriveWaiter& waiter) {
  if (!util::is_file(request.input)) {
    if (auto not_utf8 = stands_for_name_not_utf8(request.input)) return failure(std::move(*not_utf8));
    return failure(std::string(kMissingInput) + request.input);
  }
  // Before anything is made: a song the worker could not read would fail
  // only once the job's folder exists.
  if (auto unreadable = unreadable_input(request.input)) return failure(std::move(*unreadable));
  if (engine::program_files_gone(state))
    return util::Error{util::ErrorCode::not_found, std::string(engine::kProgramFilesGone)};
  const std::string profile = request.profile.value_or(std::string(kDefaultProfile));
  if (account)
    if (auto models = ensure_models(app, *account, profile); !models) return models.error();
  auto job = engine::prepare_job(app, state, request);
  if (!job) return job.error();
  const std::filesystem::path folder = job->output_dir;
  auto launched = engine::launch_worker(app, state, std::move(*job), job_id, tasks, &waiter);
  // A worker that could not start leaves no folder behind.
  if (!launched) engine::discard_job_folder(folder);
  return launched;
}

// The folders a start works in: the song's, and the one its job folder is
// made in. The folder a request names is told of as named.
std::vector<util::WatchedFolder> start_drives(const AppState& state, const SeparateRequest& request) {
  std::vector<util::WatchedFolder> drives;
  const fs::path input(request.input);
  if (input.is_absolute()) drives.push_back({input.parent_path(), input.parent_path()});
  const fs::path base = engine::chosen_output_folder(request).value_or(state.jobs_dir);
  drives.push_back({base, base});
  return drives;
}

// What the account file must not reveal of a failed start.
std::vector<std::string> names_of(const std::string& input) {
  std::vector<std::string> names;
  const fs::path path(input);
  for (std::string name : {input, path.filename().string(), path.stem().string()})
    if (!name.empty()) names.push_back(std::move(name));
  if (!path.stem().empty()) names.push_back(engine::job_name(input));
  return names;
}

}  // namespace

util::Result<std::string> run_separation_job(const ManagedState& app, const SeparateRequest& request,
                                             std::string_view job_id, util::TaskRunner& tasks) {
  auto state = app.try_get<AppState>();
  if (!state) return failure("state `state` is not ready for command `start_separation`");
  // Taken before anything is labelled or registered: a refused start leaves
  // no trace. (A failed record of the refusal would tell an assistant that
  // reads the queue of a job that never was.)
  auto reservation = reserve_start(*state, job_id, false);
  if (!reservation) return failure(reservation.error().message);
  return run_separation_job(app, request, job_id, std::move(*reservation), tasks);
}

util::Result<std::string> run_separation_job(const ManagedState& app, const SeparateRequest& request,
                                             std::string_view job_id, StartReservation reservation,
                                             util::TaskRunner& tasks) {
  auto state = app.try_get<AppState>();
  if (!state) return failure("state `state` is not ready for command `start_separation`");
  if (!reservation.held() || reservation.job_id() != job_id)
    return failure(ensure_not_busy(*state->job_queue, job_id));
  tray::label_job(app, job_id, request.input);
  register_job(*state->job_queue, job_id, request.profile, std::nullopt);
  // Kept with the record (an assistant's start keeps its own first), so that
  // a page loaded while the job runs can show its song and format.
  state->job_queue->with([&](JobQueue& queue) {
    if (JobRecord* r = find_job_record(queue, job_id); r && !r->request) r->request = request;
  });
  refresh_activity(app);

  auto account = managed_account(app);
  // Its drives are waited for only while they answer: a song's or an output
  // folder's drive that stops answering (a hung share, a stalled stick) is
  // told at once, and the start, left, makes no job (launch_worker).
  util::Result<std::string> started = [&] {
    std::lock_guard lock(account ? account->start_lock : fallback_start_lock());
    return util::while_drives_answer<std::string>(
        start_drives(*state, request), util::kRequestLookQuiet,
        [&app, &tasks, state, account, request, job_id = std::string(job_id)](util::DriveWaiter& waiter) {
          return start_locked(app, *state, account.get(), request, job_id, tasks, waiter);
        });
  }();
  // A launched worker holds the slot by its id now; a failed start gives it
  // back before it is reported, so that the next start (the page's queue
  // goes on at once) finds it free.
  reservation = StartReservation();
  if (started) return started;

  const std::string text = started.error().message;
  const bool signed_out = text.starts_with(engine::kSignedOut);
  if (!signed_out && !text.starts_with(kBusyPrefix) && account) {
    const auto names = names_of(request.input);
    // The start's sentences are the application's own, with the song's
    // path in them, never its stem alone.
    const std::string detail = util::report_text(started.error());
    account->record_failed_job("separation_start", job_code(job_id), 0, account::ErrorWords{detail, {}}, names);
  }
  state->job_queue->with([&](JobQueue& queue) {
    if (JobRecord* r = find_job_record(queue, job_id)) {
      r->status = JobStatus::failed;
      r->error = signed_out ? std::string(kSignInForAssistant) : text;
    }
  });
  refresh_activity(app);
  return started;
}

}  // namespace lib
