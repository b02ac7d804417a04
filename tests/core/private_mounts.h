// SPDX-License-Identifier: MIT
// A child process with a mount namespace of its own, for tests that mount
// file systems where the app removes folders: as root directly, else inside
// a user namespace that maps the caller to root. Where the system allows
// neither, the child says why and the test skips.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace testutil {

constexpr int kSkipped = 77;

inline void write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
}

// A mount namespace of this process's own (a child's, after fork): as root
// directly, else inside a user namespace that maps the caller to root.
// Empty on success, else why not.
inline std::string enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const int direct = errno;
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return fmt::format("no private mount namespace: {}; no user namespace: {}", std::strerror(direct),
                         std::strerror(errno));
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", fmt::format("0 {} 1", uid));
    write_text("/proc/self/gid_map", fmt::format("0 {} 1", gid));
  }
  // Mounts made here must not reach the namespace the test came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fmt::format("cannot make the mounts private: {}", std::strerror(errno));
  return {};
}

// Whether this process is root of the machine, not only inside a user
// namespace of its own (as enter_private_mounts makes an ordinary user):
// its uid is 0 and the namespace's map gives 0 for 0.
inline bool root_of_the_machine() {
  if (::getuid() != 0) return false;
  const int fd = ::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  unsigned inside = 1, outside = 1;
  return n > 0 && std::sscanf(buf, "%u %u", &inside, &outside) == 2 && inside == 0 && outside == 0;
}

struct ChildOutcome {
  std::string skipped;  // why the child could not run the case
  std::string problems; // what the child found wrong, one per line
};

// Everything a child writes into the pipe's read end `fd`, which is closed.
inline std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs `body` in a child with a private mount namespace; `body` returns the
// problems it found (empty when none).
inline ChildOutcome in_private_mounts(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {"", "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string why = enter_private_mounts();
    const int code = why.empty() ? 0 : kSkipped;
    const std::string report = why.empty() ? body() : why;
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  const std::string report = read_to_end(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) return {report, ""};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"", "the child failed: " + report};
  return {"", report};
}

// Set in a test run again by rerun_in_private_mounts.
inline constexpr const char* kPrivateMountsRun = "TRAKO_TEST_PRIVATE_MOUNTS";

// Whether this process is the run of the current test that
// rerun_in_private_mounts started.
inline bool in_private_mounts_run() { return std::getenv(kPrivateMountsRun) != nullptr; }

// Runs the current test again, in a new process of this program that has a
// mount namespace of its own: for a test whose body starts child processes
// of its own (the core's process helpers keep threads that a forked copy of
// a test process lacks). The test checks in_private_mounts_run() and does
// its work there. The outcome's problems are that run's output when it
// failed; skipped says why it could not run.
inline ChildOutcome rerun_in_private_mounts() {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {"", "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    const std::string why = enter_private_mounts();
    if (!why.empty()) {
      (void)!::write(STDOUT_FILENO, why.data(), why.size());
      ::_exit(kSkipped);
    }
    ::setenv(kPrivateMountsRun, "1", 1);
    ::execl("/proc/self/exe", "core_tests", filter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  const std::string output = read_to_end(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) return {output, ""};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"", output};
  // A filter that matched nothing passes too: the run must have run the test.
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos) return {output, ""};
  if (output.find("[  PASSED  ] 1 test.") == std::string::npos) return {"", "the test did not run again:\n" + output};
  return {"", ""};
}

}  // namespace testutil

// Runs the current test again in a mount namespace of its own, where the
// test does its work (rerun_in_private_mounts); in that run it goes on.
#define IN_PRIVATE_MOUNTS()                                               \
  if (!testutil::in_private_mounts_run()) {                               \
    const auto outcome = testutil::rerun_in_private_mounts();             \
    if (!outcome.skipped.empty()) GTEST_SKIP() << outcome.skipped;        \
    EXPECT_EQ(outcome.problems, "");                                      \
    return;                                                               \
  }
