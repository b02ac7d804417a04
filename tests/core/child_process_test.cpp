// SPDX-License-Identifier: MIT
#include "util/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "job_road.h"
#include "temp_tree.h"

namespace util {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

Result<CapturedOutput> sh(const std::string& script, SpawnOptions options = {}) {
  const Args argv = {"/bin/sh", "-c", script};
  return run_captured(argv, std::move(options), 20s);
}

std::string read_all(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One line from a child's pipe, without waiting for the pipe's end.
std::string read_line(UniqueFd& fd) {
  std::string out;
  char c;
  while (::read(fd.get(), &c, 1) == 1 && c != '\n') out += c;
  return out;
}

TEST(ChildProcess, PassesArgumentsUnchangedWithoutAShell) {
  const Args argv = {"printf", "%s|", "two words", "$HOME", "a;b", "'q'", ""};
  auto r = run_captured(argv, {}, 10s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->out, "two words|$HOME|a;b|'q'||");
  EXPECT_TRUE(r->status.success());
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
  auto code = sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->status.code, 3);
  EXPECT_EQ(code->status.signal, 0);
  EXPECT_EQ(code->out, "out\n");
  EXPECT_EQ(code->err, "err\n");

  auto sig = sh("kill -TERM $$");
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(sig->status.signal, SIGTERM);
  EXPECT_FALSE(sig->status.success());
}

TEST(ChildProcess, StartFailureCarriesTheSystemText) {
  const Args missing = {"/no/such/program"};
  auto r = Child::spawn(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::process);
  EXPECT_EQ(r.error().message, "spawn /no/such/program: No such file or directory");
  const Args empty;
  EXPECT_FALSE(Child::spawn(empty).ok());
}

// Every descriptor but the three standard streams stays in this process,
// even one opened without close-on-exec.
TEST(ChildProcess, ChildGetsOnlyTheStandardStreams) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 77), 0);
  ::close(leaked);
  auto r = sh("for f in /proc/$$/fd/*; do echo ${f##*/}; done");
  ::close(77);
  ASSERT_TRUE(r.ok());
  std::set<std::string> fds;
  std::istringstream lines(r->out);
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  // The shell may hold one descriptor of its own while it reads the folder.
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2")) << r->out;
  EXPECT_FALSE(fds.count("77")) << r->out;
  EXPECT_LE(fds.size(), 4u) << r->out;
}

// Handed-on descriptors arrive as 3, 4, ... in order, whatever their numbers
// here (one of them already 3), and share this process's open file: a lock
// taken here is held for as long as the child keeps its copy.
TEST(ChildProcess, HandedOnDescriptorsArriveFromThreeUpAndShareTheirLock) {
  testutil::TempTree t;
  const auto lock_file = t.write("lock", "");
  UniqueFd locked(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd three(::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(locked && three);
  ASSERT_EQ(::flock(locked.get(), LOCK_EX | LOCK_NB), 0);

  SpawnOptions o;
  o.pass_fds = {locked.get(), three.get()};
  o.out = Stdio::pipe;
  // Names what 3 and 4 are, then keeps them while it sleeps. The built-in
  // echo runs once readlink and ls, which had copies too, have ended.
  const Args argv = {"/bin/sh", "-c",
                     "readlink /proc/$$/fd/3 /proc/$$/fd/4; ls /proc/$$/fd; echo ready; exec sleep 30"};
  auto c = Child::spawn(argv, o);
  ASSERT_TRUE(c.ok()) << c.error().message;
  locked.reset();
  three.reset();

  std::string seen;
  char buf[512];
  while (!seen.ends_with("ready\n")) {
    const ssize_t n = ::read(c->stdout_pipe().get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(seen.starts_with(lock_file.string() + "\n/dev/null\n0\n1\n2\n3\n4\n")) << seen;

  UniqueFd other(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "the child still holds the lock";
  ASSERT_TRUE(c->send_signal(SIGKILL).ok());
  ASSERT_TRUE(c->wait().ok());
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "its end released it";
}

TEST(ChildProcess, EnvironmentAndWorkingFolderAreTheCallers) {
  testutil::TempTree t;
  SpawnOptions o;
  o.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  o.cwd = t.root();
  auto r = sh("env | sort; pwd", o);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("ONLY=this\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("HOME="), std::string::npos) << r->out;
  EXPECT_TRUE(r->out.ends_with(t.root().string() + "\n")) << r->out;
}

TEST(ChildProcess, SignalsStartAtTheirDefaults) {
  // SIGPIPE ignored here must not stay ignored in the child.
  struct sigaction old {}, ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto r = sh("grep SigIgn /proc/self/status");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.ok());
  // SigIgn is a hex mask; SIGPIPE (13) is bit 12, 0x1000.
  const auto mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & 0x1000u, 0u) << r->out;
}

TEST(ChildProcess, StandardInputPipe) {
  const Args argv = {"/bin/cat"};
  SpawnOptions o;
  o.in = Stdio::pipe;
  o.out = Stdio::pipe;
  auto c = Child::spawn(argv, o);
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_EQ(::write(c->stdin_pipe().get(), "hello", 5), 5);
  c->stdin_pipe().reset();
  EXPECT_EQ(read_all(c->stdout_pipe()), "hello");
  auto st = c->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(ChildProcess, NewSessionMakesTheChildItsLeader) {
  SpawnOptions o;
  o.new_session = true;
  // Field 6 of /proc/<pid>/stat is the session id.
  auto r = sh("read -r a b c d e sid rest < /proc/$$/stat; echo $sid $$", o);
  ASSERT_TRUE(r.ok());
  std::istringstream in(r->out);
  long sid = 0, pid = 1;
  in >> sid >> pid;
  EXPECT_EQ(sid, pid) << r->out;
}

TEST(ChildProcess, WaitForTimesOutThenSignalEndsIt) {
  const Args argv = {"/bin/sleep", "30"};
  auto c = Child::spawn(argv);
  ASSERT_TRUE(c.ok());
  auto early = c->wait_for(50ms);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_value());
  EXPECT_FALSE(*c->has_exited());
  ASSERT_TRUE(c->send_signal(SIGTERM).ok());
  auto ended = c->wait_for(10s);
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_EQ((*ended)->signal, SIGTERM);
  // Reaped: no more signals, no second wait.
  EXPECT_FALSE(c->send_signal(SIGTERM).ok());
  EXPECT_FALSE(c->wait().ok());
}

TEST(ChildProcess, HasExitedDoesNotReap) {
  const Args argv = {"/bin/true"};
  auto c = Child::spawn(argv);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 500 && !*c->has_exited(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(*c->has_exited());
  // Still not reaped: the process id is still ours, so signalling it is safe.
  EXPECT_TRUE(c->send_signal(0).ok());
  auto st = c->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(ChildProcess, WaitingForTheEndWithoutReapingKeepsTheIdReserved) {
  const Args argv = {"/bin/sh", "-c", "sleep 0.2; exit 7"};
  auto c = Child::spawn(argv);
  ASSERT_TRUE(c.ok());
  auto early = c->wait_exited_for(10ms);
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(*early);
  auto ended = c->wait_exited_for(10s);
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(*ended);
  // Ended but not reaped: a signal still reaches this process (a zombie), nobody else's.
  EXPECT_TRUE(c->send_signal(SIGTERM).ok());
  auto st = c->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 7);
}

TEST(ChildProcess, DroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    const Args argv = {"/bin/sleep", "30"};
    auto c = Child::spawn(argv);
    ASSERT_TRUE(c.ok());
    pid = c->pid();
  }
  // Reaped: the id no longer names a process of ours (not even a zombie).
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, CaptureKillsAtTheDeadline) {
  const Args argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
  const auto start = std::chrono::steady_clock::now();
  auto r = run_captured(argv, {}, 300ms);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildProcess, CaptureKeepsAtMostTheLimit) {
  const Args argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero"};
  auto r = run_captured(argv, {}, 20s, 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->status.success()) << "the rest is read and dropped, so the writer never blocks";
}

TEST(ChildProcess, EndingTheChildrenBeforeExecLeavesNoneUnreaped) {
  // One that has ended already (a zombie until someone reaps it), one that
  // ends on SIGTERM, one that ignores SIGTERM, and one that leads a process
  // group of its own with a child of its own.
  const Args ended_argv = {"/bin/true"};
  auto ended = Child::spawn(ended_argv);
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(*ended->wait_exited_for(10s));
  const Args sleeper_argv = {"/bin/sleep", "30"};
  auto sleeper = Child::spawn(sleeper_argv);
  ASSERT_TRUE(sleeper.ok());
  SpawnOptions piped;
  piped.out = Stdio::pipe;
  const Args stubborn_argv = {"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"};
  auto stubborn = Child::spawn(stubborn_argv, piped);
  ASSERT_TRUE(stubborn.ok());
  ASSERT_EQ(read_line(stubborn->stdout_pipe()), "ready");
  SpawnOptions grouped = piped;
  grouped.new_process_group = true;
  const Args leader_argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
  auto leader = Child::spawn(leader_argv, grouped);
  ASSERT_TRUE(leader.ok());
  const pid_t grandchild = static_cast<pid_t>(std::stol(read_line(leader->stdout_pipe())));

  // The killed one is reaped within the second grace: on a machine with every
  // core busy, a process killed may wait a few hundred ms to be scheduled and end.
  constexpr auto grace = 1000ms;
  const auto start = std::chrono::steady_clock::now();
  end_child_processes(grace);
  const auto spent = std::chrono::steady_clock::now() - start;

  // None is a child of this process any more, not even a zombie.
  for (pid_t pid : {ended->pid(), sleeper->pid(), stubborn->pid(), leader->pid()}) {
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << pid;
  }
  // The one that ignored SIGTERM was killed after the grace.
  EXPECT_GE(spent, grace);
  EXPECT_LT(spent, 2 * grace + 1s);
  // The group leader's own child ended with it (its new parent reaps it).
  EXPECT_TRUE(testutil::wait_ended(grandchild, 5s));
}

TEST(ChildProcess, EndingTheChildrenEndsAStoppedOneWithoutWaitingForTheGrace) {
  const Args argv = {"/bin/sleep", "30"};
  auto stopped = Child::spawn(argv);
  ASSERT_TRUE(stopped.ok());
  ASSERT_TRUE(stopped->send_signal(SIGSTOP).ok());
  const auto state = [&] {
    const std::string stat = testutil::slurp("/proc/" + std::to_string(stopped->pid()) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (state() != 'T' && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state(), 'T');

  constexpr auto grace = 5s;
  const auto start = std::chrono::steady_clock::now();
  end_child_processes(grace);
  EXPECT_LT(std::chrono::steady_clock::now() - start, grace) << "it ended on SIGTERM";
  errno = 0;
  EXPECT_EQ(::waitpid(stopped->pid(), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, CloseOnExecMarksTheDescriptorsFromTheFirstOnAndKeepsThemOpen) {
  // Three files opened without the flag, as a library may leave them.
  UniqueFd below(::open("/dev/null", O_RDONLY));
  UniqueFd first(::open("/dev/null", O_RDONLY));
  UniqueFd above(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(below && first && above);
  ASSERT_LT(below.get(), first.get());
  ASSERT_LT(first.get(), above.get());

  close_on_exec_from(first.get());

  EXPECT_EQ(::fcntl(below.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(first.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(above.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

// Field 19 of /proc/<pid>/stat: the nice value.
int nice_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the name may hold spaces
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;
  return std::stoi(field);
}

// The priority is the child's before it runs the program, so that nothing
// it does runs at this process's priority; with or without the signal that
// ends it with this process.
TEST(ChildProcess, NiceValueIsInPlaceWhenSpawnReturns) {
  for (const int death_signal : {0, SIGKILL}) {
    SpawnOptions o;
    o.parent_death_signal = death_signal;
    o.nice = 7;
    const Args argv = {"/bin/sleep", "30"};
    auto c = Child::spawn(argv, o);
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(nice_of(c->pid()), 7) << "death signal " << death_signal;
    ASSERT_TRUE(c->send_signal(SIGKILL).ok());
    ASSERT_TRUE(c->wait().ok());
  }
}

// --- children that end with this process ------------------------------------

SpawnOptions ending_with_this_process() {
  SpawnOptions o;
  o.parent_death_signal = SIGKILL;
  return o;
}

// Such a child is forked by hand rather than by posix_spawn; it is set up
// as every other one: its streams and handed-on descriptors only, the
// caller's environment and folder, a group of its own, no signal ignored or
// blocked (the thread that forks it blocks them all).
TEST(ChildEndingWithThisProcess, IsSetUpAsEveryOtherChild) {
  testutil::TempTree t;
  const auto handed_file = t.write("handed", "");
  UniqueFd handed(::open(handed_file.c_str(), O_RDONLY | O_CLOEXEC));
  int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_TRUE(handed && leaked >= 0);
  ASSERT_GE(::dup2(leaked, 77), 0);
  ::close(leaked);
  struct sigaction old {}, ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);

  SpawnOptions o = ending_with_this_process();
  o.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  o.cwd = t.root();
  o.pass_fds = {handed.get()};
  o.new_process_group = true;
  auto r = sh("for f in /proc/$$/fd/*; do printf '%s ' ${f##*/}; done; echo; readlink /proc/$$/fd/3; "
              "env | grep -c =; pwd; read -r a b c d group rest < /proc/$$/stat; echo $group $$",
              o);
  // The shell clears its own signal mask; grep shows the one it was given.
  const Args masks = {"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  auto m = run_captured(masks, ending_with_this_process(), 20s);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(77);
  ASSERT_TRUE(r.ok() && m.ok());
  ASSERT_TRUE(r->status.success()) << r->err;

  std::istringstream lines(r->out + m->out);
  std::string fd_line, link, env_count, pwd, group_line, blocked, ignored;
  std::getline(lines, fd_line);
  std::getline(lines, link);
  std::getline(lines, env_count);
  std::getline(lines, pwd);
  std::getline(lines, group_line);
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  std::set<std::string> fds;
  std::istringstream fd_words(fd_line);
  for (std::string fd; fd_words >> fd;) fds.insert(fd);
  // The shell may hold one descriptor of its own while it reads the folder.
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2") && fds.count("3")) << fd_line;
  EXPECT_FALSE(fds.count("77")) << fd_line;
  EXPECT_LE(fds.size(), 5u) << fd_line;
  EXPECT_EQ(link, handed_file.string());
  // ONLY and PATH, and the shell's own PWD (dash adds none otherwise).
  EXPECT_LE(std::stoi(env_count), 3) << r->out;
  EXPECT_EQ(pwd, t.root().string());
  std::istringstream ids(group_line);
  long group = 0, pid = 1;
  ids >> group >> pid;
  EXPECT_EQ(group, pid) << group_line;
  // Masks in hexadecimal: nothing ignored (SIGPIPE was, here), nothing
  // blocked. The C library's own signals (32 up to SIGRTMIN) cannot be reset
  // through it, for any child: they stay as this process got them (ctest may
  // start it with one ignored), and the C library of the program takes them
  // over anyway.
  std::uint64_t c_library_own = 0;
  for (int s = 32; s < SIGRTMIN; ++s) c_library_own |= std::uint64_t{1} << (s - 1);
  EXPECT_EQ(std::stoull(ignored.substr(ignored.find(':') + 1), nullptr, 16) & ~c_library_own, 0u) << ignored;
  EXPECT_EQ(std::stoull(blocked.substr(blocked.find(':') + 1), nullptr, 16) & ~c_library_own, 0u) << blocked;
}

TEST(ChildEndingWithThisProcess, StartFailuresCarryTheSameTextsAsOtherChildren) {
  testutil::TempTree t;
  const std::string plain = t.write("plain", "#!/bin/sh\n").string();  // not executable
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"/no/such/program"}, "spawn /no/such/program: No such file or directory"},
      {{plain}, "spawn " + plain + ": Permission denied"},
      {{"no-such-program-anywhere"}, "spawn no-such-program-anywhere: No such file or directory"},
  };
  for (const SpawnOptions& o : {SpawnOptions{}, ending_with_this_process()}) {
    for (const auto& [argv, text] : cases) {
      auto r = Child::spawn(argv, o);
      ASSERT_FALSE(r.ok()) << argv[0];
      EXPECT_EQ(r.error().message, text);
    }
  }
  // A bare name is looked up in this process's PATH, as posix_spawnp does.
  const Args bare = {"true"};
  auto c = Child::spawn(bare, ending_with_this_process());
  ASSERT_TRUE(c.ok()) << c.error().message;
  auto st = c->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

// The kernel sends the signal when the thread that forked the child ends;
// commands start children from task threads that end long before them.
TEST(ChildEndingWithThisProcess, OutlivesTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread([&child] {
    const Args argv = {"/bin/sleep", "30"};
    auto c = Child::spawn(argv, ending_with_this_process());
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child.has_value());
  auto ended = child->wait_exited_for(500ms);
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(*ended) << "the child ended with the thread";
  ASSERT_TRUE(child->send_signal(SIGKILL).ok());
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST(PipeTail, KeepsTheLastBytesOfALongStreamAndClosesThePipe) {
  SpawnOptions o;
  o.out = Stdio::pipe;
  // 100,000 bytes: "a" * 99,990 then "0123456789"; the writer never blocks.
  const Args argv = {"/bin/sh", "-c", "head -c 99990 /dev/zero | tr '\\0' a; printf 0123456789"};
  auto c = Child::spawn(argv, o);
  ASSERT_TRUE(c.ok());
  const std::string tail = read_fd_to_string(std::move(c->stdout_pipe()), 16);
  EXPECT_EQ(tail, "aaaaaa0123456789");
  EXPECT_FALSE(c->stdout_pipe());
  EXPECT_TRUE(c->wait()->success());
}

TEST(PipeTail, ReplacesInvalidUtf8AndGivesShortStreamsWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd reader(p[0]);
  {
    UniqueFd writer(p[1]);
    ASSERT_EQ(::write(writer.get(), "ok \xff!", 5), 5);
  }
  EXPECT_EQ(read_fd_to_string(std::move(reader)), "ok \xEF\xBF\xBD!");
}

TEST(ExitDescription, NamesTheStatusOrTheSignal) {
  EXPECT_EQ(describe_exit(ExitStatus{1, 0}), "exit status: 1");
  EXPECT_EQ(describe_exit(ExitStatus{0, 0}), "exit status: 0");
  EXPECT_EQ(describe_exit(ExitStatus{-1, SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit(ExitStatus{-1, SIGSEGV}), "signal: 11 (SIGSEGV)");
}

}  // namespace
}  // namespace util
