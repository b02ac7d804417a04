// SPDX-License-Identifier: MIT
// Test-only preload: the kernel's socket lookup is refused, as some
// sandboxes and container runtimes refuse it. A netlink socket of the
// NETLINK_SOCK_DIAG family cannot be made (EPERM); every other socket is
// made as usual. Run a program with LD_PRELOAD naming this library. Not
// shipped.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol) noexcept {
  if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}
