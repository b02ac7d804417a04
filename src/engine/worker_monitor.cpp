// SPDX-License-Identifier: MIT
#include "engine/worker_monitor.h"

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "account/account.h"
#include "account/clock.h"
#include "account/redaction.h"
#include "account_cmds/telemetry.h"
#include "engine/program_files.h"
#include "engine/worker_stop.h"
#include "history/saved_roots.h"
#include "lib/jobs.h"
#include "lib/requester_label.h"
#include "util/atomic_file.h"
#include "util/detached_thread.h"
#include "util/disk_error.h"
#include "util/drive_answer.h"
#include "util/drive_watch.h"
#include "util/folder_fd.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr util::Logger kLog{"worker"};

constexpr std::size_t kMaxErrorCodeChars = 64;
constexpr std::size_t kMaxStageNameBytes = 32;
constexpr std::array<std::string_view, 4> kUntimedStages = {"done", "error", "preflight", "progress"};
// How often the reader looks at the cancel flag and the process while the
// worker is silent.
constexpr int kPollMs = 200;
// How long the end of a job waits for the rest of standard error once the
// worker has ended (a process it left behind may still hold the pipe).
constexpr auto kStderrGrace = 2s;
constexpr int kRemoveAttempts = 5;
// How often the reader looks at the job folder's drive while the worker runs.
constexpr auto kDriveLookEvery = 1s;
// A look at it that has not answered in this long counts as a failed one.
constexpr auto kDriveLookQuiet = std::chrono::milliseconds(1500);
constexpr auto kRemovePause = 300ms;
constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<std::string> text_member(const util::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

lib::WorkerEvent final_event(std::string stage, std::uint32_t pct) {
  lib::WorkerEvent ev;
  ev.stage = std::move(stage);
  ev.pct = pct;
  return ev;
}

lib::WorkerEvent error_event(std::string error) {
  lib::WorkerEvent ev = final_event("error", 0);
  ev.error = std::move(error);
  return ev;
}

lib::WorkerEvent message_event(std::string stage, std::uint32_t pct, std::string_view message) {
  lib::WorkerEvent ev = final_event(std::move(stage), pct);
  ev.message = std::string(message);
  return ev;
}

// After a cancel, the worker's tree goes: the worker and whatever it
// started are killed once the grace has passed, and what it leaves behind
// (a child that ignores SIGTERM) as soon as it has ended. Both go by the
// worker's process group, whose id stays theirs: the reader has not reaped
// the worker, the group's leader.
class StopEscalation {
 public:
  // While the worker runs.
  void check(WorkerRun& run) {
    if (killed_) return;
    if (!run.cancel_requested->load()) {
      asked_.reset();
      return;
    }
    const auto now = Clock::now();
    if (!asked_) asked_ = now;
    if (now - *asked_ < kStopGrace) return;
    killed_ = true;
    kLog("job {} ignored the stop request; killing it", run.info.code);
    // A child that left the group is still the worker's child.
    signal_worker_children(static_cast<std::uint32_t>(run.process.pid()), SIGKILL);
    (void)run.process.signal_group(SIGKILL);
  }

  // The worker has ended, not yet reaped. When its folder is to be removed
  // (a cancel, or a failure with no result), what is left of its group goes
  // first: an FFmpeg the worker left behind would write on into the folder.
  void worker_ended(WorkerRun& run, bool folder_goes) {
    if (folder_goes) (void)run.process.signal_group(SIGKILL);
  }

 private:
  std::optional<Clock::time_point> asked_;
  bool killed_ = false;
};

// Standard error, drained on a thread of its own so that a chatty worker
// never blocks on a full pipe.
class StderrDrain {
 public:
  explicit StderrDrain(util::UniqueFd fd) {
    if (!fd) return;
    auto promise = std::make_shared<std::promise<std::string>>();
    text_ = promise->get_future();
    try {
      util::start_detached({}, [promise, fd = std::move(fd)]() mutable {
        promise->set_value(util::read_fd_to_string(std::move(fd)));
      });
    } catch (const std::system_error& e) {
      // The pipe closed with the thread's callable; standard output is read without it.
      kLog("cannot drain standard error: {}", e.what());
      text_ = {};
    }
  }

  // The tail of standard error; empty when the drain gave nothing in time.
  std::string take(std::chrono::milliseconds wait) {
    if (!text_.valid() || text_.wait_for(wait) != std::future_status::ready) return {};
    return text_.get();
  }

 private:
  std::future<std::string> text_;
};

// A worker's error that gives no errno of its own but names one in its
// words (FFmpeg's "…: Input/output error" reading the song, a library's
// "(os error 5)", Python's "[Errno 2] …"), for the song or a file of the
// job: the sentence for it, never those words.
std::optional<std::string> told_in_words(const WorkerRun& run, const std::string& text) {
  const auto errnum = util::errno_in_message(text);
  if (!errnum) return std::nullopt;
  const fs::path song(run.info.input);
  const bool names_song = !run.info.input.empty() && (text.find(run.info.input) != std::string::npos ||
                                                      (song.has_filename() &&
                                                       text.find(song.filename().string()) != std::string::npos));
  const bool names_job = !run.info.folder.empty() && text.find(run.info.folder) != std::string::npos;
  if (*errnum == ENOENT) {
    if (names_song) return util::song_gone_sentence(song);
    if (names_job) return util::job_file_gone_sentence(run.info.folder);
    return std::nullopt;
  }
  // A song is only read: what a drive does is all its words can tell.
  if (names_song && util::is_drive_gone(*errnum)) return util::folder_write_sentence(*errnum, song.parent_path());
  if (names_job) return util::folder_write_sentence(*errnum, fs::path(run.info.folder).parent_path());
  return std::nullopt;
}

// The sentence for the folder a worker's error names, where one is known
// (see name_refused_folder), and the lead its own words are recorded with.
std::optional<std::pair<std::string, std::string_view>> folder_sentence(const WorkerRun& run,
                                                                       const lib::WorkerEvent& event) {
  const auto code = text_member(*event.raw, "code");
  const auto errnum = code ? util::folder_errno_named(*code) : std::nullopt;
  if (!errnum) {
    auto sentence = told_in_words(run, *event.error);
    if (!sentence) return std::nullopt;
    return std::pair{std::move(*sentence), kWorkerFileFailedLead};
  }
  const fs::path job(run.info.folder);
  std::error_code ec;
  const fs::path real_job = fs::weakly_canonical(job, ec);
  std::optional<fs::path> folder;
  const auto path = text_member(*event.raw, "path");
  // A full disk and a drive that went away say the same whatever the file.
  const bool any_file = util::is_disk_full(*errnum) || util::is_drive_gone(*errnum);
  if (!path || util::lies_in(*path, job) || (!ec && util::lies_in(*path, real_job))) {
    // A file of any other folder may have refused a read as well.
    if (path || any_file) folder = job.parent_path();
  } else if (any_file) {
    folder = fs::path(*path).parent_path();
  }
  if (!folder) return std::nullopt;
  auto sentence = util::folder_write_sentence(*errnum, *folder);
  if (!sentence) return std::nullopt;
  return std::pair{std::move(*sentence), kWorkerWriteRefusedLead};
}

// A worker's error for a write its folder refused ("code", the errno's name,
// and "path", the file, when it knows it) reads as the sentence that names
// the folder: the one the job went into when the file lay in the job's
// folder or is not known, the file's own for a full disk elsewhere. Its own
// words go to the recent errors, for problem reports.
bool name_refused_folder(const WorkerRun& run, lib::WorkerEvent& event) {
  if (!event.raw || !event.raw->is_object() || !event.error || event.error->empty()) return false;
  auto told = folder_sentence(run, event);
  if (!told) return false;
  if (auto account = lib::managed_account(*run.app)) account->record_error(told->second, *event.error, run.info.names);
  (*event.raw)["error"] = told->first;
  event.error = std::move(told->first);
  return true;
}

void handle_line(WorkerRun& run, RunFacts& facts, std::string_view bytes) {
  auto event = lib::parse_worker_line(bytes);
  if (!event) return;
  const bool own_sentence = name_refused_folder(run, *event);
  if (event->raw && event->raw->is_object()) observe_line(facts, *event->raw, elapsed_ms(run.info.start));
  if (own_sentence) facts.last_error_own = true;
  lib::update_job_record(*run.app, *run.job_queue, run.info.job_id, std::move(*event));
}

// The job folder's drive, looked at while the worker runs (util::
// DriveVerdict says when it counts as gone). Each look runs on a thread of
// its own: a drive that does not answer never holds up the reader (a cancel
// still stops the worker), and counts as one that fails.
class DriveWatch {
 public:
  explicit DriveWatch(const WorkerRun& run) {
    if (!run.folder || !*run.folder) return;
    folder_ = std::make_shared<util::UniqueFd>(::fcntl(run.folder->get(), F_DUPFD_CLOEXEC, 0));
    if (*folder_) held_ = util::held_folder(folder_->get());
    named_ = run.info.folder;
  }

  // Looks when a look is due; the errno once the drive is gone.
  std::optional<int> look_if_due() {
    if (!held_ || verdict_.gone() || Clock::now() - last_ < kDriveLookEvery) return verdict_.gone();
    last_ = Clock::now();
    util::DriveLook looked = look();
    // Told by the sentence for a drive that stopped answering, whatever the system's error.
    if (looked.state == util::DriveLook::State::fails && !util::is_drive_gone(looked.errnum)) looked.errnum = EIO;
    verdict_.note(looked, last_);
    return verdict_.gone();
  }

  // At the job's end: gone as the looks found it, or as a mount taken away
  // since (a worker that ended meanwhile wrote into a folder nobody reaches
  // any more). One failed look proves nothing.
  std::optional<int> gone_at_end() {
    if (verdict_.gone() || !held_) return verdict_.gone();
    if (look().state == util::DriveLook::State::moved) return ENODEV;
    return std::nullopt;
  }

  // Whether the folder held answers a look now: a drive gone whose mount
  // was only taken away (files open keep it) still does.
  bool answers_now() {
    if (!held_) return false;
    auto answered = util::answer_within<bool>(key(), kDriveLookQuiet, [folder = folder_](util::Progress&) {
      struct statx s {};
      return ::statx(folder->get(), "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE, &s) == 0;
    });
    return answered.value_or(false);
  }

 private:
  std::string key() const { return "job folder " + named_.string(); }

  util::DriveLook look() {
    auto looked = util::answer_within<util::DriveLook>(
        key(), kDriveLookQuiet,
        [folder = folder_, held = *held_, named = named_](util::Progress&) {
          return util::look_at_drive(folder->get(), held, named);
        });
    return looked.value_or(util::DriveLook{util::DriveLook::State::fails, EIO});
  }

  std::shared_ptr<util::UniqueFd> folder_;
  std::optional<util::HeldFolder> held_;
  fs::path named_;
  util::DriveVerdict verdict_;
  Clock::time_point last_ = Clock::now();
};

// Reads standard output to its end, or until the worker has ended and
// nothing is left in the pipe (a process the worker left behind may keep
// the pipe open for long). A job folder whose drive is gone stops the
// worker at once: whatever it still computes can never be saved.
void read_output(WorkerRun& run, RunFacts& facts, StopEscalation& stop, DriveWatch& drive) {
  util::UniqueFd out = std::move(run.process.stdout_pipe());
  LineSplitter lines;
  const LineSplitter::OnLine on_line = [&](std::string_view line) { handle_line(run, facts, line); };
  char buf[8192];
  while (out) {
    stop.check(run);
    if (facts.drive_gone == 0) {
      if (const auto gone = drive.look_if_due()) {
        facts.drive_gone = *gone;
        kLog("job {}: the drive of its folder is gone ({}); stopping the worker", run.info.code,
             util::system_error_text(facts.drive_gone));
        (void)run.process.signal_group(SIGKILL);
      }
    }
    pollfd p{out.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) {
      auto ended = run.process.has_exited();
      if (ended && !*ended) continue;
      // Ended: whatever it wrote before is readable now; silence means the rest is not its own.
      pollfd again{out.get(), POLLIN, 0};
      if (::poll(&again, 1, 0) > 0) continue;
      break;
    }
    if (ready < 0) continue;
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  lines.finish(on_line);
  if (lines.dropped() > 0) kLog("job {}: {} overlong output lines dropped", run.info.code, lines.dropped());
}

// The run's scratch folder goes (once the worker has ended): the worker
// removes it itself, unless it was stopped first.
void remove_scratch(const WorkerRun& run) {
  if (!run.folder) return;
  const auto record = run.folder_lock.record();
  if (!record) return;
  if (auto removed = remove_run_scratch(run.folder->get(), run.info.folder, *record); !removed.ok())
    kLog("job {}: could not remove the scratch folder: {}", run.info.code, removed.describe());
}

// Removes what the run made in its folder, as its record lists it, each
// through the one-file-system removal, then the folder when nothing else is
// left in it, all under the folder's lock. A file the user put in the folder
// meanwhile (its only copy, perhaps), under a name the run uses or not,
// stays, and with it the folder: the note for the job's end says so. A
// removal that keeps failing leaves the marker, and the rest to the sweep.
std::optional<std::string> clear_job_folder(WorkerRun& run) {
  const fs::path folder(run.info.folder);
  util::RemoveResult removed;
  for (int attempt = 1; attempt <= kRemoveAttempts; ++attempt) {
    errno = 0;
    if (const auto record = run.folder_lock.record()) removed = remove_run_files(run.folder->get(), folder, *record);
    else removed = util::RemoveResult{errno != 0 ? errno : EIO, folder};
    // A file system mounted inside stays, however often asked.
    if (removed.ok() || removed.error == EXDEV) break;
    std::this_thread::sleep_for(kRemovePause);
  }
  if (!removed.ok() && removed.error != EXDEV) {
    util::write_line(fmt::format("No se pudo borrar {}: {}", run.info.folder, removed.describe()));
    run.folder_lock = JobLock();  // let go, the marker left for the sweep
    return std::nullopt;
  }
  if (!removed.ok()) {
    run.folder_lock.release();
  } else {
    // The folder that holds it now, reached from the folder itself: by its
    // path a mount taken away under the run (its files still open) leads
    // elsewhere.
    util::UniqueFd parent(::openat(run.folder->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
      const int e = errno;
      run.folder_lock.release();
      if (e == ENOENT) return std::nullopt;
    } else {
      const util::RemoveResult gone = run.folder_lock.release_with_folder(parent.get(), folder.filename().string());
      if (gone.ok() || gone.error == ENOENT) return std::nullopt;
      if (gone.error != ENOTEMPTY && gone.error != EEXIST && gone.error != ESTALE) {
        util::write_line(fmt::format("No se pudo borrar {}: {}", run.info.folder, gone.describe()));
        return std::nullopt;
      }
    }
  }
  kLog("job {}: its folder stays, it holds other files", run.info.code);
  return fmt::format(fmt::runtime(kFolderKept), run.info.folder);
}

// A cancelled or failed job leaves nothing of itself: what its run made
// goes, under the folder's lock, and the folder with it unless it holds
// something else. The failed job's files go on purpose, where the job end's
// rules would keep them: with no manifest the history never lists the
// folder and, its lock released, no sweep takes it, so the copy of the song
// and the stems cut short (a disk that filled, a missing model, a crash)
// would stay out of sight for good. Its failure text, recent job and
// telemetry are kept all the same. A folder with a manifest holds a complete
// result, and a folder the job did not make holds the user's own files:
// both stay, and only the run's scratch folder goes from them (once the
// worker has ended). `result_maybe`: the manifest is there, or cannot be
// ruled out (a folder that cannot be looked at, on a failing drive, may hold
// a complete result). Without the worker's end seen, a process of the run
// may still write: nothing is removed then, the marker stays and the sweep
// takes the run's files once nobody holds it. The note for the job's end
// when the folder stays for other files.
// `reachable`: false for a folder whose drive is gone and does not answer:
// nothing is tried there (a look could wait for as long as the drive hangs),
// and the marker with the run's files is left for the next look at the
// folder once the drive answers again.
std::optional<std::string> leave_no_partial_job(WorkerRun& run, bool result_maybe, bool worker_ended,
                                                bool reachable = true) {
  if (!reachable) {
    run.folder_lock = JobLock();  // let go, the marker left for the sweep
    return std::nullopt;
  }
  const bool clear = !result_maybe && run.folder && run.folder_lock;
  if (!worker_ended) {
    if (clear) run.folder_lock = JobLock();  // let go, the marker left for the sweep
    else run.folder_lock.release();
    return std::nullopt;
  }
  if (clear) return clear_job_folder(run);
  remove_scratch(run);
  run.folder_lock.release();
  return std::nullopt;
}

// The job's end as the user reads it: `text` followed by the note, if any.
std::string with_note(std::string text, const std::optional<std::string>& note) {
  if (note) text += (text.ends_with('.') ? " " : ". ") + *note;
  return text;
}

// requested-by.json for a job an assistant asked for, made new in the job
// folder as held (never through a link or over a file of that name), with
// the mode every file of the job has (the umask's); a failure is logged and
// the job still finishes.
void note_requester(const WorkerRun& run, const std::string& requester) {
  util::OrderedJson doc;
  doc["requester"] = lib::requester_label(requester);
  doc["v"] = 1;
  util::UniqueFd opened;
  int folder = run.folder ? run.folder->get() : -1;
  if (folder < 0) {
    // A folder the job did not make, named as the job has it.
    const fs::path path(run.info.folder);
    util::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) opened = util::open_folder_at(parent.get(), path.filename().c_str());
    folder = opened.get();
  }
  const auto written = folder >= 0 ? util::write_new_file_at(folder, "requested-by.json", doc.dump())
                                   : util::Result<void>(util::Error{util::ErrorCode::io, util::system_error_text(errno)});
  if (!written) util::write_line("history: could not note who asked: " + written.error().message);
}

util::Json run_details(const WorkerRun& run, const RunFacts& facts) {
  util::Json details = {{"profile", run.info.profile}, {"device", run.info.device}};
  add_run_details(facts, details);
  return details;
}

// The system's own words of a failed wait: the process layer names the call
// first ("wait: No child processes"), which the user has no use for.
std::string wait_failure_text(const util::Error& error) {
  const auto colon = error.message.find(": ");
  return colon == std::string::npos ? error.message : error.message.substr(colon + 2);
}

// Whether the job folder holds the run's result: its manifest.json, a
// regular file that the run's record lists (one the run did not write, put
// there by someone else, is no result); and whether one cannot be ruled out
// (a folder that cannot be looked at, on a failing drive, may hold it).
std::pair<bool, bool> look_for_result(const WorkerRun& run) {
  struct stat info {};
  bool seen = false;
  if (run.folder) seen = ::fstatat(run.folder->get(), "manifest.json", &info, AT_SYMLINK_NOFOLLOW) == 0;
  else seen = ::lstat((fs::path(run.info.folder) / "manifest.json").c_str(), &info) == 0;
  if (!seen) return {false, errno != ENOENT && errno != ENOTDIR};
  if (!S_ISREG(info.st_mode)) return {false, false};
  if (!run.folder || !run.folder_lock) return {true, true};
  const auto record = run.folder_lock.record();
  if (!record) return {false, true};
  const bool runs = holds_runs_manifest(run.folder->get(), *record);
  return {runs, runs};
}

// How a worker ended by SIGKILL was killed for want of memory (the status
// and the counter that rose), or none when nothing says it was.
std::optional<std::string> out_of_memory(const WorkerRun& run, const util::ExitStatus& status) {
  if (status.signal != SIGKILL || !run.memory_kills) return std::nullopt;
  const auto now = memory_kills_since(*run.memory_kills);
  if (!now) return std::nullopt;
  return fmt::format("{}, oom_kill {} → {} en {}", util::describe_exit(status), run.memory_kills->at_launch, *now,
                     run.memory_kills->file.filename().string());
}

void end_job(WorkerRun& run, RunFacts& facts, StopEscalation& stop, StderrDrain& stderr_drain, DriveWatch& drive) {
  const auto account = lib::managed_account(*run.app);
  const account::Names names = run.info.names;

  // Wait for the end without reaping, so the id stays this process's until the slot is clear.
  std::optional<std::string> wait_error;
  for (;;) {
    auto ended = run.process.wait_exited_for(std::chrono::milliseconds(kPollMs));
    if (!ended) {
      wait_error = wait_failure_text(ended.error());
      break;
    }
    if (*ended) break;
    stop.check(run);
  }
  facts.duration_ms = elapsed_ms(run.info.start);
  // Read before the slot is freed: a new job's launch clears the flag.
  const bool cancel_asked = run.cancel_requested->load();
  // A drive gone while the worker ran, or a mount taken away before it
  // ended: the job cannot have finished, whatever the worker said. What it
  // left is looked at only where the folder still answers.
  if (facts.drive_gone == 0) facts.drive_gone = drive.gone_at_end().value_or(0);
  const bool reachable = facts.drive_gone == 0 || drive.answers_now();
  const auto [has_manifest, result_maybe] = reachable ? look_for_result(run) : std::pair{false, true};
  if (!wait_error) stop.worker_ended(run, cancel_asked || !has_manifest);
  run.worker_pid->with([](std::optional<std::uint32_t>& pid) { pid.reset(); });

  std::optional<util::ExitStatus> status;
  if (!wait_error) {
    auto reaped = run.process.wait();
    if (reaped) status = *reaped;
    else wait_error = wait_failure_text(reaped.error());
  }
  const std::string stderr_text = stderr_drain.take(kStderrGrace);
  // The manifest is the last of the worker's results, written in one step
  // once every stem is: a stop that comes after it (the exit, a restart, a
  // late cancel) cuts short only the worker's own tidying, and the job has
  // finished. Only a job with no result is cancelled and removed.
  const bool stopped_after_result = cancel_asked && has_manifest && !(status && status->success());

  if (cancel_asked && !has_manifest) {
    // Under the folder's lock, which the sweep of leftovers respects.
    const auto note = leave_no_partial_job(run, result_maybe, !wait_error, reachable);
    if (account) account->push_recent_job(build_recent_job(facts, run.info, false, "cancelled", std::nullopt), names);
    lib::update_job_record(*run.app, *run.job_queue, run.info.job_id,
                           message_event("cancelled", 0, with_note(std::string(kJobCancelledMessage), note)));
    return;
  }

  if (stopped_after_result) {
    // The folder stays, the user's, and is never taken for a leftover.
    kLog("job {} was stopped after its result was complete; it has finished", run.info.code);
    if (!wait_error) remove_scratch(run);
  } else if (wait_error) {
    (void)leave_no_partial_job(run, result_maybe, false);
    const std::string text = "Error al esperar al worker: " + *wait_error;
    report_job_failure(run, {"Error al esperar al worker: ", *wait_error}, facts);
    lib::update_job_record(*run.app, *run.job_queue, run.info.job_id, error_event(text));
    return;
  } else if (!status->success() || facts.drive_gone != 0) {
    const auto note = leave_no_partial_job(run, result_maybe, true, reachable);
    const std::string ended = engine_ended_text(*status);
    const std::string trimmed_stderr(util::trim_unicode_space(stderr_text));
    std::string error = facts.last_error.value_or(
        trimmed_stderr.empty() ? ended : fmt::format("{} {}", ended, trimmed_stderr));
    // The detail in the worker's words, or in the application's own.
    account::ErrorWords detail{ended, {}};
    if (facts.last_error) detail = facts.last_error_own ? account::ErrorWords{*facts.last_error, {}}
                                                        : account::ErrorWords{{}, *facts.last_error};
    std::string_view lead = facts.last_error ? kWorkerFailedLead : std::string_view();
    // Killed by the system for want of memory: said as such, with what to
    // do, whatever the worker said last; the counter that tells it is the
    // detail (the worker's standard error still goes to the recent errors).
    const std::string memory_lead = fmt::format("{} Detalle: ", kOutOfMemory);
    const auto killed = out_of_memory(run, *status);
    const std::string counter = killed ? *killed + "." : std::string();
    if (killed) {
      error = memory_lead + counter;
      detail = {memory_lead, counter};
      lead = {};
    }
    if (auto state = run.app->try_get<lib::AppState>(); state && program_files_gone(*state))
      error = std::string(kProgramFilesGone);
    // The job folder's drive went away: that is what the user hears,
    // whatever the worker said last (a stopped worker says nothing).
    std::string gone_sentence, gone_words;
    if (const int gone = facts.drive_gone) {
      gone_sentence = *util::folder_write_sentence(gone, fs::path(run.info.folder).parent_path());
      gone_words = util::system_error_text(gone);
      if (!facts.last_error_own) detail = {gone_sentence, gone_words};
      error = gone_sentence;
      lead = {};
    }
    report_job_failure(run, detail, facts, lead);
    // The recorded words differ from the error the job ends with: a Spanish
    // lead, then the worker's own words as the detail.
    if (!facts.last_error && !trimmed_stderr.empty() && account)
      account->record_error(fmt::format(fmt::runtime(kWorkerStderrLead), ended), trimmed_stderr, names);
    lib::update_job_record(*run.app, *run.job_queue, run.info.job_id, error_event(with_note(std::move(error), note)));
    return;
  } else if (!has_manifest) {
    // Exit status 0 without the manifest is no finished job: nothing says the stems are complete.
    const auto note = leave_no_partial_job(run, result_maybe, true);
    report_job_failure(run, {kNoManifest, {}}, facts);
    lib::update_job_record(*run.app, *run.job_queue, run.info.job_id,
                           error_event(with_note(std::string(kNoManifest), note)));
    return;
  } else {
    // The folder stays, the user's, and is never taken for a leftover.
    remove_scratch(run);
  }

  if (auto record = lib::find_job(*run.job_queue, run.info.job_id); record && record->requester)
    note_requester(run, *record->requester);
  run.folder_lock.release();
  // Before the job is announced finished: a History that reloads then finds it.
  if (auto saved = run.app->try_get<lib::SavedJobRoots>())
    if (auto state = run.app->try_get<lib::AppState>()) saved->remember_job(run.info.folder, state->jobs_dir);
  lib::update_job_record(*run.app, *run.job_queue, run.info.job_id,
                         message_event("finished", 100, kJobFinishedMessage));
  if (account) account->push_recent_job(build_recent_job(facts, run.info, true, std::nullopt, std::nullopt), names);
  account_cmds::spawn_telemetry(*run.app, run.info.names, true, "song_separated", run_details(run, facts),
                                *run.tasks);
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const OnLine& on_line) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf == std::string_view::npos ? bytes.size() : lf + 1);
    bytes.remove_prefix(piece.size());
    if (!overlong_ && line_.size() + piece.size() > max_) {
      overlong_ = true;
      line_.clear();
      line_.shrink_to_fit();
    }
    if (!overlong_) line_.append(piece);
    if (lf == std::string_view::npos) continue;
    if (overlong_) ++dropped_;
    else on_line(line_);
    line_.clear();
    overlong_ = false;
  }
}

void LineSplitter::finish(const OnLine& on_line) {
  if (overlong_) ++dropped_;
  else if (!line_.empty()) on_line(line_);
  line_.clear();
  overlong_ = false;
}

void observe_line(RunFacts& facts, const util::Json& line, std::uint64_t elapsed) {
  const auto stage = text_member(line, "stage");
  if (stage == "done") {
    facts.device_used = text_member(line, "device_used");
    facts.device_name = text_member(line, "device_name");
    auto fallback = line.find("device_fallback");
    facts.device_fallback =
        fallback != line.end() && fallback->is_boolean() ? std::optional<bool>(fallback->get<bool>()) : std::nullopt;
    auto stems = line.find("stems");
    facts.stem_count.reset();
    if (stems != line.end() && (stems->is_object() || stems->is_array()))
      facts.stem_count = static_cast<std::uint32_t>(
          std::min<std::size_t>(stems->size(), std::numeric_limits<std::uint32_t>::max()));
  }
  if (auto code = text_member(line, "code")) {
    std::string cleaned = account::truncate_chars(account::scrub_and_clip(*code, {}), kMaxErrorCodeChars);
    if (!cleaned.empty()) facts.error_code = std::move(cleaned);
  }
  if (stage) {
    std::string name = account::scrub_and_clip(*stage, {});
    const bool untimed = std::find(kUntimedStages.begin(), kUntimedStages.end(), name) != kUntimedStages.end();
    const bool repeated = !facts.stage_timings.empty() && facts.stage_timings.back().first == name;
    if (!name.empty() && !untimed && name.size() <= kMaxStageNameBytes && !repeated)
      facts.stage_timings.emplace_back(std::move(name), elapsed);
  }
  if (auto error = text_member(line, "error"); error && !error->empty()) {
    facts.last_error = std::move(error);
    facts.last_error_own = false;
  }
}

account::RecentJob build_recent_job(const RunFacts& facts, const RunInfo& info, bool ok,
                                    std::optional<std::string> error_code, std::optional<std::string> detail) {
  account::RecentJob job;
  job.kind = "separation";
  if (!info.code.empty()) job.code = info.code;
  job.at = account::now_unix_secs();
  job.mode = info.profile;
  job.stems = facts.stem_count;
  job.device = facts.device_used.value_or(info.device);
  const auto& t = facts.stage_timings;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const std::uint64_t end = i + 1 < t.size() ? t[i + 1].second : facts.duration_ms;
    const std::uint64_t ms = end > t[i].second ? end - t[i].second : 0;
    auto same = std::find_if(job.stages.begin(), job.stages.end(),
                             [&](const account::Stage& s) { return s.name == t[i].first; });
    if (same == job.stages.end()) job.stages.push_back(account::Stage{t[i].first, ms});
    else same->ms = ms > kMaxMs - same->ms ? kMaxMs : same->ms + ms;
  }
  job.duration_ms = facts.duration_ms;
  job.ok = ok;
  job.error_code = std::move(error_code);
  job.error_detail = std::move(detail);
  return job;
}

void add_run_details(const RunFacts& facts, util::Json& details) {
  details["duration_ms"] = facts.duration_ms;
  if (facts.device_used) details["device_used"] = *facts.device_used;
  if (facts.device_name) details["device_name"] = *facts.device_name;
  if (facts.device_fallback) details["device_fallback"] = *facts.device_fallback;
}

void report_job_failure(const WorkerRun& run, const account::ErrorWords& detail, const RunFacts& facts,
                        std::string_view lead) {
  const account::Names names = run.info.names;
  const std::string whole = std::string(detail.own) + std::string(detail.quoted);
  if (auto account = lib::managed_account(*run.app)) {
    account->record_error(std::string(lead) + std::string(detail.own), detail.quoted, names);
    account->push_recent_job(build_recent_job(facts, run.info, false, facts.error_code, whole), names, detail);
  }
  util::Json details = {{"stage", "separation"}, {"profile", run.info.profile}, {"device", run.info.device},
                        {"error", whole}};
  add_run_details(facts, details);
  account_cmds::spawn_telemetry(*run.app, run.info.names, false, "separation_failed", std::move(details), *run.tasks);
}

void monitor_worker(WorkerRun& run) {
  // Given back on every way out, so that the exit never waits for a reader that has gone.
  struct ReaderShare {
    std::atomic<int>& readers;
    ~ReaderShare() { readers.fetch_sub(1); }
  } share{*run.readers};
  RunFacts facts;
  StopEscalation stop;
  StderrDrain stderr_drain(std::move(run.process.stderr_pipe()));
  DriveWatch drive(run);
  read_output(run, facts, stop, drive);
  end_job(run, facts, stop, stderr_drain, drive);
}

std::string engine_ended_text(const util::ExitStatus& status) {
  if (status.signal == 0) return fmt::format("El motor terminó con el código de error {}.", status.code);
#ifdef __GLIBC__
  if (const char* name = ::sigabbrev_np(status.signal))
    return fmt::format("El motor se detuvo de golpe: lo terminó la señal {} (SIG{}).", status.signal, name);
#endif
  return fmt::format("El motor se detuvo de golpe: lo terminó la señal {}.", status.signal);
}

}  // namespace engine
