// SPDX-License-Identifier: MIT
#include "unmixer/parent_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace unmixer {
namespace {

constexpr auto kParentLookEvery = std::chrono::milliseconds(250);

[[noreturn]] void end_with_parent() {
  if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
  ::_exit(1);
}

}  // namespace

void watch_parent() {
  const pid_t parent = ::getppid();
  if (parent <= 1) return;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  try {
    std::thread([pidfd, parent] {
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      } else {
        while (::getppid() == parent) std::this_thread::sleep_for(kParentLookEvery);
      }
      end_with_parent();
    }).detach();
  } catch (...) {
    // No thread: the launch's parent-death signal, if any, stays in charge.
    if (pidfd >= 0) ::close(pidfd);
    return;
  }
  (void)::prctl(PR_SET_PDEATHSIG, 0);
  // Ended before the watch began: its signal may have been cleared unsent.
  if (::getppid() != parent) end_with_parent();
}

}  // namespace unmixer
