// SPDX-License-Identifier: MIT
// A folder mirrored through FUSE by one of the tests' Python file systems
// (tests/fixtures/flaky), in the test's own mount namespace
// (IN_PRIVATE_MOUNTS): flaky_folder.py fails looks at job folders on
// demand, held_folder.py holds calls on demand, as a drive that hangs does.
// Each is told what to do through a control file outside the mount, and
// writes what it did to its log. The daemon is killed and the mount taken
// away when the folder goes, so nothing waits on it after the test.
#pragma once

#include <fmt/format.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "usb_stick.h"

namespace testutil {

class MirrorFolder {
 public:
  MirrorFolder() = default;
  MirrorFolder(const MirrorFolder&) = delete;
  MirrorFolder& operator=(const MirrorFolder&) = delete;
  ~MirrorFolder() {
    for (pid_t p : daemons_) ::kill(p, SIGKILL);
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

  // Mounts `source` at `at` through `script`, told through `control`,
  // logging to `log`. Empty on success, else why the machine cannot (the
  // test skips).
  std::string mount(const char* script, const std::filesystem::path& source, const std::filesystem::path& at,
                    const std::filesystem::path& control, const std::filesystem::path& log) {
    using namespace std::chrono_literals;
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE device here (/dev/fuse)";
    if (shell(fmt::format("{} -c 'import fusepy'", TRAKO_TEST_PYTHON)))
      return "python3-fusepy is not installed (scripts/install.sh installs it)";
    at_ = at;
    log_ = log;
    control_ = control;
    std::filesystem::create_directories(at);
    if (auto failed = shell(fmt::format("{} {} {} {} {} 2>{} >/dev/null &", TRAKO_TEST_PYTHON, script,
                                        shell_quote(source.string()), shell_quote(at.string()),
                                        shell_quote(control.string()), shell_quote(log.string()))))
      return *failed;
    for (int wait = 0; wait < 200 && !mounted_at(at); ++wait) std::this_thread::sleep_for(50ms);
    if (!mounted_at(at)) return "the mirrored folder is not mounted";
    daemons_ = processes_with_argument(at.string());
    return daemons_.empty() ? "no daemon serves the mirrored folder" : "";
  }

  // Replaces the control file's text in one step.
  void tell(const std::string& text) const {
    const std::filesystem::path temp = control_.string() + ".new";
    std::ofstream(temp) << text;
    std::filesystem::rename(temp, control_);
  }
  // The lines of the log that begin with `prefix`.
  int logged(std::string_view prefix) const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

 private:
  std::filesystem::path at_, log_, control_;
  std::vector<pid_t> daemons_;
};

// A drive that hangs: held_folder.py. The calls it holds have reached the
// drive, and their callers wait in the kernel until they are let go.
class HeldFolder {
 public:
  std::string mount(const std::filesystem::path& source, const std::filesystem::path& at,
                    const std::filesystem::path& log) {
    hold_ = log.parent_path() / "held.hold";
    return mirror_.mount(TRAKO_HELD_FOLDER, source, at, hold_, log);
  }
  ~HeldFolder() { let_go(); }

  // Holds the calls named (FUSE operation names, "*" for all).
  void hold(const std::string& calls) { mirror_.tell(calls + "\n"); }
  // Lets every held call go on.
  void let_go() {
    std::error_code ec;
    std::filesystem::remove(hold_, ec);
  }
  // How many calls named `call` it has held.
  int held(std::string_view call) const { return mirror_.logged(fmt::format("held: {} ", call)); }

 private:
  MirrorFolder mirror_;
  std::filesystem::path hold_;
};

}  // namespace testutil
