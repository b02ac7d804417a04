// SPDX-License-Identifier: MIT
// What the system knows of the TCP sockets on this machine: the user that
// owns the far end of a loopback connection, and whether a process holds a
// given listening socket. On Linux the kernel's socket table is asked
// through sock_diag (one exact lookup, or a dump of the listening sockets
// alone); elsewhere the answer is always "cannot tell".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform {

struct SocketOwner {
  enum class Status {
    found,    // `uid` owns the socket
    none,     // no such socket: it has been closed, or its process ended
    unknown,  // the system cannot tell
  };
  Status status = Status::unknown;
  uid_t uid = 0;
};

// The owner of the other end of the connected TCP socket `fd`, when that end
// is a socket of this machine (a connection over the loopback): the socket
// whose local address is `fd`'s peer address and whose remote address is
// `fd`'s own.
SocketOwner loopback_peer_owner(int fd);

// Whether process `pid` holds, among its open files, the TCP socket
// listening on 127.0.0.1 (or on every IPv4 address) at `port`; none when the
// system cannot tell. A process of another user counts as not holding it
// (its files cannot be seen).
std::optional<bool> process_listens_on_loopback(std::int64_t pid, std::uint16_t port);

}  // namespace platform
