// SPDX-License-Identifier: MIT
// What the system knows of the TCP sockets on this machine: the user that
// owns the far end of a loopback connection. On Linux the kernel's socket
// table is asked through sock_diag (one exact lookup); where the kernel
// refuses that lookup (some sandboxes and container runtimes), the socket
// tables it publishes to every process are read instead (/proc/net/tcp and
// tcp6, both whatever the connection's family: each socket's two ends,
// state, owner and inode). Elsewhere the answer is always "cannot tell".
#pragma once

#include <sys/types.h>

#include <vector>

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

// Where an answer comes from: the kernel's lookup and, when it cannot tell,
// the socket tables (any); or one of the two alone.
enum class SocketSource { any, kernel, tables };

// The owner of the other end of the connected TCP socket `fd`, when that end
// is a socket of this machine (a connection over the loopback): the socket
// whose local address is `fd`'s peer address and whose remote address is
// `fd`'s own.
SocketOwner loopback_peer_owner(int fd, SocketSource source = SocketSource::any);

// The same for several connections, in their order; the socket tables, where
// they are needed, are read once for all of them (they list every TCP socket
// of the system and take milliseconds to read).
std::vector<SocketOwner> loopback_peer_owners(const std::vector<int>& fds, SocketSource source = SocketSource::any);

}  // namespace platform
