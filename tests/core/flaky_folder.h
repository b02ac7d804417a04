// SPDX-License-Identifier: MIT
// A folder mirrored through FUSE (tests/fixtures/flaky/flaky_folder.py)
// that fails, lags or hangs on demand as a drive that hiccups, fails, is
// slow or stops answering does: the looks at its job folders, every read of
// a file's contents for a while, one call in n, or every call served late;
// the calls it is told to hold wait in the kernel until let go; its clock
// may run ahead of this machine's (a network share's). Mounted in the
// caller's mount namespace (a test's private one); its daemon is killed and
// the mount taken away with the object, which ends every call it holds.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "usb_stick.h"

namespace testutil {

class FlakyFolder {
 public:
  using path = std::filesystem::path;

  // Mirrors `source` at `at`, its file times `ahead` later than the
  // source's. Empty on success, else why the machine cannot (the test skips).
  std::string mount(const path& source, const path& at, const path& log, std::chrono::seconds ahead = {}) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE device here (/dev/fuse)";
    if (shell(fmt::format("{} -c 'import fusepy'", TRAKO_TEST_PYTHON)))
      return "python3-fusepy is not installed (scripts/install.sh installs it)";
    at_ = at;
    log_ = log;
    std::filesystem::create_directories(at);
    control_ = log.parent_path() / "flaky.control";
    if (auto failed = shell(fmt::format("{} {} {} {} {} {} 2>{} >/dev/null &", TRAKO_TEST_PYTHON, TRAKO_FLAKY_FOLDER,
                                        shell_quote(source.string()), shell_quote(at.string()),
                                        shell_quote(control_.string()), ahead.count(), shell_quote(log.string()))))
      return *failed;
    for (int wait = 0; wait < 200 && !mounted_at(at); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!mounted_at(at)) return "the flaky folder is not mounted";
    daemons_ = processes_with_argument(at.string());
    return daemons_.empty() ? "no daemon serves the flaky folder" : "";
  }
  FlakyFolder() = default;
  FlakyFolder(const FlakyFolder&) = delete;
  FlakyFolder& operator=(const FlakyFolder&) = delete;
  ~FlakyFolder() {
    for (pid_t p : daemons_) ::kill(p, SIGKILL);
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

  // The next `looks` looks at a job folder within `within` fail with EIO.
  void fail(int looks, std::chrono::milliseconds within) { control(fmt::format("{} {}", looks, seconds(within))); }
  // Every read of a file's contents fails with EIO for `lasting` from now
  // (what the kernel holds in its cache still reads).
  void fail_reads(std::chrono::milliseconds lasting) { control(fmt::format("reads {}", seconds(lasting))); }
  // Holds the calls named from now (FUSE operation names joined by commas,
  // "*" for all), as a drive that stops answering mid-call does: each has
  // reached the drive, and its caller waits in the kernel, whatever signal
  // it gets, until let_go(). Each returns once the daemon has taken it.
  void hold(const std::string& calls) { told_hold("hold " + calls); }
  void let_go() { told_hold("hold -"); }
  // The calls named `call` it has held so far.
  int held(const std::string& call) const { return logged("flaky: held " + call + " "); }
  // One call in `n`, of any kind, fails with EIO (0: none does).
  void fail_one_in(int n) {
    every_ = n;
    write_control();
  }
  // Every call takes from `least` to `most` before it is served.
  void slow(std::chrono::milliseconds least, std::chrono::milliseconds most) {
    delay_ = {least, most};
    write_control();
  }
  // Answering every call again, at once.
  void heal() {
    every_ = 0;
    delay_ = {};
    write_control();
  }
  // The looks it failed so far.
  int failed() const { return logged("flaky: failed a look"); }
  // The calls it failed so far (fail_one_in).
  int failed_calls() const { return logged("flaky: failed a call"); }

 private:
  static double seconds(std::chrono::milliseconds d) { return d.count() / 1000.0; }
  void control(const std::string& line) {
    armed_ = fmt::format("{} {}", ++serial_, line);
    write_control();
  }
  void write_control() {
    const path temp = control_.string() + ".new";
    {
      std::ofstream out(temp);
      if (!armed_.empty()) out << armed_ << "\n";
      if (every_ > 0) out << "every " << every_ << "\n";
      if (delay_.second.count() > 0) out << "delay " << delay_.first.count() << " " << delay_.second.count() << "\n";
    }
    std::filesystem::rename(temp, control_);
  }
  void told_hold(const std::string& line) {
    control(line);
    ++holds_;
    for (int wait = 0; wait < 1000 && logged("flaky: holding ") < holds_; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int logged(const std::string& prefix) const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  path at_, log_, control_;
  int serial_ = 0;
  int holds_ = 0;
  std::string armed_;
  int every_ = 0;
  std::pair<std::chrono::milliseconds, std::chrono::milliseconds> delay_{};
  std::vector<pid_t> daemons_;
};

}  // namespace testutil
