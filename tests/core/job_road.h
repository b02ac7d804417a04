// SPDX-License-Identifier: MIT
// What the job-road tests share: fake workers written as small Python
// scripts, checks on processes, and a fixture with the managed state of a
// running application whose events a recording sink keeps.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "account/account.h"
#include "account/http_api.h"
#include "account_fixture.h"
#include "engine/job_prep.h"
#include "engine/worker_launch.h"
#include "lib/jobs.h"
#include "lib/state.h"
#include "recording_sink.h"
#include "service_standin.h"
#include "temp_tree.h"
#include "util/tasks.h"

namespace testutil {

// Sets a variable of this process for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Whether the process has ended: gone, or a zombie nobody has reaped yet.
inline bool process_ended(long pid) {
  // Read with the system calls: a process reaped between the open and the
  // read fails the read (ESRCH), which a stream would throw for.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  const std::string stat(buf, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

inline bool wait_ended(long pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline void make_executable(const std::filesystem::path& p) { ::chmod(p.c_str(), 0755); }

// How a test stops a running job: the user's cancel, or the application's exit.
enum class StopBy { cancel, exit };
inline const char* stop_by_name(StopBy by) { return by == StopBy::cancel ? "cancel" : "exit"; }
inline void PrintTo(StopBy by, std::ostream* os) { *os << stop_by_name(by); }

// The start of every fake worker: its options, and helpers that do what
// the real worker does.
inline constexpr std::string_view kFakeWorkerPrelude = R"py(
import json, os, signal, subprocess, sys, time
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
out = args.get("--out", ".")
def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()
# The file system's handle of an entry, as the record writes it; its source
# for the fake's own children too.
HANDLE = """
def handle(path):
    import ctypes
    buf = ctypes.create_string_buffer(8 + 128)
    ctypes.c_uint.from_buffer(buf, 0).value = 128
    mount = ctypes.c_int()
    if ctypes.CDLL(None).name_to_handle_at(-100, os.fsencode(path), buf, ctypes.byref(mount), 0) != 0:
        return "-"
    size, kind = ctypes.c_uint.from_buffer(buf, 0).value, ctypes.c_int.from_buffer(buf, 4).value
    return f"{kind:x}:" + buf.raw[8:8 + size].hex()
"""
exec(HANDLE)
def made(path, kind="f"):
    # Lists a file (or, kind "d", a folder) the run made in the job's record,
    # as the real worker does; its birth time unknown (0).
    record = os.environ.get("TRAKO_JOB_RECORD")
    if not record:
        return
    st = os.stat(path, follow_symlinks=False)
    dev = (os.major(st.st_dev) << 32) | os.minor(st.st_dev)
    os.write(int(record), f"{kind} {dev} {st.st_ino} 0 {handle(path)}\n".encode())
def manifest():
    with open(os.path.join(out, "manifest.json"), "w") as f:
        f.write("{}")
    made(os.path.join(out, "manifest.json"))
def note(name, value):
    with open(os.path.join(os.environ["FAKE_NOTES"], name), "w") as f:
        f.write(str(value))
)py";

// A fake worker's body of which nothing ends on SIGTERM: the worker and its
// child, which it notes as "worker" and "child".
inline constexpr const char* kTreeIgnoringTerm = R"(
signal.signal(signal.SIGTERM, signal.SIG_IGN)
child = subprocess.Popen(["sleep", "300"])  # inherits the ignored signal
note("worker", os.getpid())
note("child", child.pid)
emit(stage="init", pct=2)
while True:
    time.sleep(1)
)";

// A job-road fixture: an application whose worker is a Python script of
// the test's, run by the system's Python 3, with a signed-in account whose
// consents allow telemetry.
class JobRoad : public testing::Test {
 protected:
  JobRoad() : notes_env_("FAKE_NOTES", (t / "notes").string()) {
    t.mkdir("notes");
    t.mkdir("jobs");
    state->python = TRAKO_TEST_PYTHON;
    state->worker_script = t / "worker" / "separate.py";
    state->engine_home = t / "engine-home";
    state->jobs_dir = t / "jobs";
    state->ffmpeg = std::nullopt;
    app.manage(state);
    app.manage<lib::EventSink>(sink);
    song = t.write("music/My Song.wav", "not really audio").string();
  }

  // The fake worker: the prelude, then `body`.
  void fake_worker(std::string_view body) {
    t.write("worker/separate.py", std::string(kFakeWorkerPrelude) + std::string(body));
  }

  // A signed-in account with both consents, and the service's stand-in.
  void sign_in_with_service() {
    service.emplace(ServiceStandin::Options{});
    account::AccountFile f = testutil::signed_in_ana();
    f.settings = account::Settings{true, true};
    account = std::make_shared<account::Account>(t / "data" / "account.json", f);
    t.mkdir("data");
    ASSERT_TRUE(account->save_now().ok());
    auto api = account::HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service->base()}}));
    ASSERT_TRUE(api.ok());
    app.manage(std::make_shared<account::HttpApi>(*api));
    app.manage(account);
  }

  // The account file as saved.
  account::AccountFile saved_account() { return account::Account::load(t / "data").account->snapshot(); }

  // Registers, prepares and launches a job the way the separation start
  // does; the job id, or none when the launch failed (its text in `failure`).
  std::optional<std::string> start(lib::SeparateRequest request, std::optional<std::string> requester = {}) {
    auto id = lib::new_job_id();
    if (!id) return std::nullopt;
    lib::register_job(*state->job_queue, *id, request.profile, requester);
    auto job = engine::prepare_job(app, *state, request);
    if (!job) {
      failure = job.error().message;
      return std::nullopt;
    }
    folder = job->output_dir;
    auto launched = engine::launch_worker(app, *state, *job, *id, tasks);
    if (!launched) {
      failure = launched.error().message;
      return std::nullopt;
    }
    return *id;
  }
  std::optional<std::string> start() { return start(lib::SeparateRequest{song}); }

  // Waits for the job's end (the reader and the tasks it started).
  void wait_for_end(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    ASSERT_TRUE(tasks.wait_idle(timeout)) << "the job did not end";
  }

  std::optional<lib::JobRecord> record(const std::string& id) { return lib::find_job(*state->job_queue, id); }
  std::optional<std::uint32_t> running_pid() {
    return state->worker_pid->with([](std::optional<std::uint32_t>& p) { return p; });
  }
  long noted_pid(const char* name) { return std::stol(slurp(t / "notes" / name)); }

  TempTree t;
  ScopedEnv notes_env_;
  std::optional<ServiceStandin> service;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<lib::AppState> state = std::make_shared<lib::AppState>();
  std::shared_ptr<account::Account> account;
  lib::ManagedState app;
  std::string song;
  std::filesystem::path folder;
  std::string failure;
  // Last, so that it is destroyed first: it waits for the job's tasks.
  util::TaskRunner tasks;
};

}  // namespace testutil
