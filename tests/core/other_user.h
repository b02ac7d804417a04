// SPDX-License-Identifier: MIT
// Connections of another user, for the tests of who may use the loopback
// bridge: a child process that takes nobody's uid (so the test must run as
// root), connects and keeps its connections.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "util/child_process.h"

namespace testutil {

// A child process of another user (nobody's uid) that opens `count`
// connections to a port and keeps them; told to go on, it reports how many
// of them the server had ended without sending a byte.
class OtherUsersConnections {
 public:
  static constexpr uid_t kUid = 65534;

  static constexpr int kMaxCount = 64;

  OtherUsersConnections(std::uint16_t port, int count) {
    if (count > kMaxCount) return;
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Plain system calls only, no allocation: the parent has threads.
      ::close(up[0]);
      ::close(down[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0)
        ::_exit(3);
      int fds[kMaxCount];
      for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
        fds[i] = fd;
      }
      char byte = 1;
      (void)!::write(up[1], &byte, 1);
      // A byte, or the parent's end closing.
      (void)!::read(down[0], &byte, 1);
      int ended = 0;
      for (int i = 0; i < count; ++i) {
        pollfd p{fds[i], POLLIN, 0};
        char c;
        if (::poll(&p, 1, 2000) == 1 && ::recv(fds[i], &c, 1, 0) <= 0) ++ended;
      }
      (void)!::write(up[1], &ended, sizeof ended);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    if (pid_ < 0) {
      ::close(up[0]);
      ::close(down[1]);
      return;
    }
    from_child_ = util::UniqueFd(up[0]);
    to_child_ = util::UniqueFd(down[1]);
  }
  OtherUsersConnections(const OtherUsersConnections&) = delete;
  OtherUsersConnections& operator=(const OtherUsersConnections&) = delete;
  ~OtherUsersConnections() {
    to_child_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool connected() {
    char byte = 0;
    return pid_ > 0 && ::read(from_child_.get(), &byte, 1) == 1;
  }
  int ended_without_a_byte() {
    char byte = 1;
    (void)!::write(to_child_.get(), &byte, 1);
    int ended = -1;
    return ::read(from_child_.get(), &ended, sizeof ended) == sizeof ended ? ended : -1;
  }

 private:
  pid_t pid_ = -1;
  util::UniqueFd from_child_, to_child_;
};

}  // namespace testutil
