// SPDX-License-Identifier: MIT
#include "engine/worker_launch.h"

#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/job_lock.h"
#include "engine/locations.h"
#include "engine/program_files.h"
#include "engine/worker_monitor.h"
#include "engine/worker_run.h"
#include "history/saved_roots.h"
#include "lib/jobs.h"
#include "util/folder_fd.h"
#include "util/log.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"worker"};

util::Error failure(std::string text) { return util::Error{util::ErrorCode::process, std::move(text)}; }

std::vector<std::string> names_of(const PreparedJob& job) {
  std::vector<std::string> names;
  // The stem as the worker writes it into the full mix's name, whatever it
  // holds; the job name is only its ASCII form.
  for (std::string name : {job.input, fs::path(job.input).filename().string(), fs::path(job.input).stem().string(),
                           job.name, job.folder_name, job.output_dir.filename().string()})
    if (!name.empty()) names.push_back(std::move(name));
  return names;
}

}  // namespace

WorkerCommand worker_command(const lib::AppState& state, const PreparedJob& job, const platform::Environment& base,
                             bool with_record) {
  WorkerCommand cmd;
  cmd.argv = {python_path(state).string(),
              "-X",
              "utf8",
              state.worker_script.string(),
              "--input",
              job.input,
              "--out",
              job.output_dir.string(),
              "--profile",
              job.profile,
              "--model",
              job.model,
              "--format",
              job.format,
              "--device",
              job.device,
              "--shifts",
              std::to_string(job.shifts)};
  platform::Environment env = base;
  for (auto& [name, value] : worker_env(state)) env.set(name, value);
  // The worker never inherits a TRAKO_FFMPEG of the application's own.
  env.unset("TRAKO_FFMPEG");
  if (auto ffmpeg = ffmpeg_path(state, base)) env.set("TRAKO_FFMPEG", ffmpeg->string());
  env.unset(kWorkDirVariable);
  if (!job.scratch.empty()) env.set(kWorkDirVariable, (job.output_dir / job.scratch).string());
  env.unset(kRecordVariable);
  if (with_record) env.set(kRecordVariable, std::to_string(kRecordFd));
  cmd.env = env.entries();
  return cmd;
}

util::Result<std::string> launch_worker(const lib::ManagedState& app, const lib::AppState& state, PreparedJob job,
                                        std::string_view job_id, util::TaskRunner& tasks, util::DriveWaiter* waiter) {
  const std::string folder = job.output_dir.string();
  // Only a folder the job made gets a record, which the sweep would take
  // for a run of ours: in any other, neither a cancel nor a failure removes
  // anything but the run's scratch folder.
  auto folder_lock = job.folder ? JobLock::take(job.folder->get(), fs::path(job.output_dir).filename().string())
                                : util::Result<JobLock>(util::Error{util::ErrorCode::io, "not made for the job"});
  RunInfo info{std::string(job_id), folder, lib::job_code(job_id), job.profile, job.device, names_of(job), {}, job.input};
  if (!folder_lock) kLog("job {}: its folder cannot be locked ({})", info.code, folder_lock.error().message);
  // Made here and listed in the record, so that what goes with the run is
  // the very folder the run used, never one that only bears a like name.
  if (folder_lock) {
    if (auto made = folder_lock->make_scratch_folder()) job.scratch = std::move(*made);
    else kLog("job {}: no scratch folder made ({}); the worker makes its own", info.code, made.error().message);
  }
  const WorkerCommand cmd =
      worker_command(state, job, platform::Environment::for_children(), static_cast<bool>(folder_lock));
  // No run on the folder: it stays as prepared, and never counts as a leftover.
  auto unused = [&] {
    if (!folder_lock) return;
    if (auto record = folder_lock->record()) (void)remove_run_scratch(job.folder->get(), job.output_dir, *record);
    folder_lock->release();
  };

  // The slot stays locked from the busy check until the new id is in it, so
  // nobody sees it empty while a worker is being started.
  std::optional<util::Result<util::Child>> started;
  bool left = false;
  state.worker_pid->with([&](std::optional<std::uint32_t>& pid) {
    if (pid) return;
    // Nothing from here on reaches the job folder's drive: the request
    // waits for the rest, unless it has answered already.
    if (waiter && !waiter->settle()) {
      left = true;
      return;
    }
    state.job_cancel_requested->store(false);
    util::SpawnOptions options;
    options.env = cmd.env;
    options.out = util::Stdio::pipe;
    options.err = util::Stdio::pipe;
    // A group of its own, unlike the application's: a child that ignores
    // SIGTERM (FFmpeg waiting on a live playlist) and outlives the worker is
    // still found, and killed, through it at a cancel and at exit.
    options.new_process_group = true;
    // Its own group escapes a kill of the application's: the worker ends
    // with the application all the same, rather than run on for a minute
    // holding the files of a stick the user wants to unmount. Until the
    // worker's own watch of its parent takes over, which ends its children
    // with it (see worker/unmixer/parent_watch.h).
    options.parent_death_signal = SIGKILL;
    if (folder_lock) options.pass_fds.push_back(folder_lock->fd());  // kRecordFd in the worker
    info.start = std::chrono::steady_clock::now();
    started = util::Child::spawn(cmd.argv, options);
    if (*started) pid = static_cast<std::uint32_t>((*started)->pid());
  });
  if (!started || !*started) unused();
  if (left) return failure(std::string(kStartLeft));
  if (!started) return failure(lib::ensure_not_busy(*state.job_queue, job_id));
  if (!*started) {
    // The engine removed under the open app since the check at the start:
    // the same words as the check's.
    if (program_files_gone(state)) return failure(std::string(kProgramFilesGone));
    // The system's text alone, without the wrapper's own prefix.
    std::string error = started->error().message;
    if (auto colon = error.rfind(": "); colon != std::string::npos) error.erase(0, colon + 2);
    return failure("No se pudo lanzar worker: " + error);
  }

  // The worker's id holds the slot now: the start's hold ends here, before
  // the reader can end the job, so a start made from the job's final event
  // finds the slot free.
  state.start_slot->release(job_id);

  state.job_queue->with([&](lib::JobQueue& q) {
    if (lib::JobRecord* r = lib::find_job_record(q, job_id)) {
      r->status = lib::JobStatus::running;
      if (!r->pct) r->pct = 0;
      r->output_dir = folder;
    }
  });

  // A start is one of the times a record of a finished job's folder that
  // could not be written (a full data folder) is tried again.
  if (auto saved = app.try_get<lib::SavedJobRoots>()) saved->retry_pending();

  state.job_readers->fetch_add(1);
  auto run = std::make_shared<WorkerRun>(WorkerRun{std::move(info), std::move(started->value()),
                                                   folder_lock ? std::move(*folder_lock) : JobLock(), job.folder,
                                                   job.scratch,
                                                   state.job_cancel_requested, state.worker_pid, state.job_queue,
                                                   state.job_readers, &app, &tasks});
  run->memory_kills = memory_kills_of(run->process.pid());
  if (!tasks.spawn("worker-monitor", [run] { monitor_worker(*run); })) {
    // No reader: free the slot before the process is stopped and reaped, and
    // let the start fail the job.
    state.worker_pid->with([](std::optional<std::uint32_t>& pid) { pid.reset(); });
    if (folder_lock) *folder_lock = std::move(run->folder_lock);
    run.reset();
    unused();
    state.job_readers->fetch_sub(1);
    return failure("No se pudo lanzar worker: no se pudo iniciar el hilo lector");
  }
  return folder;
}

}  // namespace engine
