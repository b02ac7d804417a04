// SPDX-License-Identifier: MIT
#include "platform/loopback_sockets.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/child_process.h"
#endif

namespace platform {

#ifdef __linux__
namespace {

// The TCP state numbers of the kernel's socket table.
constexpr unsigned kTcpListen = 10;
constexpr std::uint32_t kSequence = 1;

enum class Query { answered, not_found, failed };

// Sends one sock_diag request for TCP sockets and hands each socket record
// of the kernel's reply to `each`: one record for an exact lookup, every
// matching one for a dump. not_found: the kernel has no such socket (or, for
// a dump, no handler for the family).
template <class Each>
Query diag_query(const inet_diag_req_v2& request, bool dump, Each&& each) {
  util::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return Query::failed;
  // The kernel answers while the request is sent; the time-out only bounds
  // a kernel that never does.
  timeval tv{1, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  message.header.nlmsg_seq = kSequence;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return Query::failed;

  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(nl.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Query::failed;
    if (from.nl_pid != 0) continue;  // only the kernel's messages count
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != kSequence) continue;
      if (h->nlmsg_type == NLMSG_DONE) return Query::answered;
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Query::failed;
        nlmsgerr error{};
        std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        return error.error == -ENOENT ? Query::not_found : Query::failed;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      inet_diag_msg record{};
      std::memcpy(&record, NLMSG_DATA(h), sizeof record);
      each(record);
      if (!dump) return Query::answered;
    }
  }
}

struct Endpoint {
  int family = AF_UNSPEC;
  std::uint16_t port = 0;  // network order
  std::uint32_t address[4] = {};
};

bool endpoint_of(const sockaddr_storage& storage, Endpoint& out) {
  out.family = storage.ss_family;
  if (storage.ss_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &storage, sizeof in);
    out.port = in.sin_port;
    std::memcpy(out.address, &in.sin_addr, sizeof in.sin_addr);
    return true;
  }
  if (storage.ss_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &storage, sizeof in6);
    out.port = in6.sin6_port;
    std::memcpy(out.address, &in6.sin6_addr, sizeof in6.sin6_addr);
    return true;
  }
  return false;
}

// The exact lookup of the TCP socket whose local end is `local` and whose
// remote end is `remote`.
Query find_socket(const Endpoint& local, const Endpoint& remote, SocketOwner& owner) {
  inet_diag_req_v2 request{};
  request.sdiag_family = static_cast<std::uint8_t>(local.family);
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = local.port;
  request.id.idiag_dport = remote.port;
  std::memcpy(request.id.idiag_src, local.address, sizeof local.address);
  std::memcpy(request.id.idiag_dst, remote.address, sizeof remote.address);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  bool matched = false;
  const auto query = diag_query(request, false, [&](const inet_diag_msg& record) {
    // A socket that no file holds (one being closed, or waiting out its
    // last packets) belongs to nobody any more; a listener is not the peer.
    matched = record.idiag_inode != 0 && record.idiag_state != kTcpListen && record.id.idiag_sport == local.port &&
              record.id.idiag_dport == remote.port;
    owner.uid = record.idiag_uid;
  });
  if (query == Query::answered && !matched) return Query::not_found;
  return query;
}

// The same lookup in the kernel's socket table, and "no such socket" told
// apart from a kernel that has no lookup for the family at all: our own
// end, which surely exists, must be found.
SocketOwner owner_by_kernel(const Endpoint& own, const Endpoint& peer) {
  SocketOwner owner;
  switch (find_socket(peer, own, owner)) {
    case Query::answered:
      owner.status = SocketOwner::Status::found;
      return owner;
    case Query::failed:
      return {};
    case Query::not_found:
      break;
  }
  SocketOwner self;
  if (find_socket(own, peer, self) != Query::answered) return {};
  return {SocketOwner::Status::none, 0};
}

// --- The socket tables ---------------------------------------------------------

// One line of /proc/net/tcp or tcp6.
struct TableRow {
  Endpoint local, remote;
  unsigned state = 0;
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

template <class Number>
bool parse_number(std::string_view text, Number& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90": each 32-bit word of the address as the kernel holds it
// (network order in memory), printed as a hexadecimal number; then the port,
// in host order.
bool parse_table_endpoint(std::string_view text, int family, Endpoint& out) {
  const std::size_t words = family == AF_INET ? 1 : 4;
  if (text.size() != words * 8 + 1 + 4 || text[words * 8] != ':') return false;
  out = Endpoint{};
  out.family = family;
  for (std::size_t i = 0; i < words; ++i)
    if (!parse_number(text.substr(i * 8, 8), out.address[i], 16)) return false;
  std::uint16_t port = 0;
  if (!parse_number(text.substr(words * 8 + 1), port, 16)) return false;
  out.port = htons(port);
  return true;
}

// The fields: "sl", the two ends, "st", "tx_queue:rx_queue", "tr:tm->when",
// "retrnsmt", "uid", "timeout", "inode", then more of no use here.
bool parse_table_row(std::string_view line, int family, TableRow& row) {
  std::string_view fields[10];
  std::size_t count = 0;
  for (std::size_t at = 0; count < std::size(fields);) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const auto end = std::min(line.find(' ', at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  return count == std::size(fields) && parse_table_endpoint(fields[1], family, row.local) &&
         parse_table_endpoint(fields[2], family, row.remote) && parse_number(fields[3], row.state, 16) &&
         parse_number(fields[7], row.uid, 10) && parse_number(fields[9], row.inode, 10);
}

// Hands each socket of the family's table to `each` until it answers true
// (enough); false when the table cannot be read or is not in the form above
// (then it tells nothing). The table holds every TCP socket of the system,
// closed ones waiting out their last packets included, so it is read in
// large pieces and only as far as needed.
template <class Each>
bool scan_table(int family, Each&& each) {
  util::UniqueFd fd(::open(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", O_RDONLY | O_CLOEXEC));
  // A system without IPv6 has no tcp6 table, and no socket to list in it.
  if (!fd) return errno == ENOENT;
  std::string text;
  std::vector<char> piece(1 << 16);
  bool header = true;
  for (bool ended = false; !ended;) {
    const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      ended = true;
      if (!text.empty() && text.back() != '\n') text.push_back('\n');
    }
    text.append(piece.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string_view line(text.data() + at, end - at);
      const auto first = line.find_first_not_of(' ');
      if (header) {
        if (first == std::string_view::npos || line.substr(first, 3) != "sl ") return false;
        header = false;
        continue;
      }
      if (first == std::string_view::npos) continue;
      TableRow row;
      if (!parse_table_row(line, family, row)) return false;
      if (each(row)) return true;
    }
    text.erase(0, at);
  }
  return !header;
}

bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && a.port == b.port && std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
// stands for: a dual-stack socket connected to an IPv4 listener is listed in
// tcp6 with such addresses, its peer in tcp with plain ones.
Endpoint canonical(const Endpoint& e) {
  if (e.family != AF_INET6 || e.address[0] != 0 || e.address[1] != 0 || e.address[2] != htonl(0xFFFF)) return e;
  Endpoint v4;
  v4.family = AF_INET;
  v4.port = e.port;
  v4.address[0] = e.address[3];
  return v4;
}

// A connection whose owner is looked for in the tables: our end and the
// peer's (canonical), and what has been seen of them.
struct Pending {
  Endpoint own, peer;
  SocketOwner* answer = nullptr;
  std::optional<uid_t> peer_uid;
  bool own_seen = false;
};

// The owners of the pending connections' peers, from one reading of the
// tables: the rows are matched through their two ports. Both tables are read
// whatever the family of our end: the two ends of one connection may be
// listed in different tables (read in our end's alone, a dual-stack client
// was taken for one that had gone).
void owners_in_tables(std::vector<Pending>& pending) {
  std::unordered_multimap<std::uint32_t, Pending*> by_ports;
  const auto key = [](const Endpoint& local, const Endpoint& remote) {
    return std::uint32_t{local.port} << 16 | remote.port;
  };
  for (auto& p : pending) {
    by_ports.emplace(key(p.peer, p.own), &p);
    by_ports.emplace(key(p.own, p.peer), &p);
  }
  std::size_t left = pending.size();
  bool complete = true;
  for (const int family : {AF_INET, AF_INET6}) {
    if (left == 0) break;
    const bool read = scan_table(family, [&](const TableRow& row) {
      if (row.state == kTcpListen) return false;
      const Endpoint local = canonical(row.local), remote = canonical(row.remote);
      const auto [first, last] = by_ports.equal_range(key(local, remote));
      for (auto it = first; it != last; ++it) {
        Pending& p = *it->second;
        // A socket that no file holds (inode 0: one being closed, or
        // waiting out its last packets) belongs to nobody any more.
        if (!p.peer_uid && same_endpoint(local, p.peer) && same_endpoint(remote, p.own) && row.inode != 0) {
          p.peer_uid = row.uid;
          --left;
        }
        if (same_endpoint(local, p.own) && same_endpoint(remote, p.peer)) p.own_seen = true;
      }
      return left == 0;
    });
    complete = complete && read;
  }
  for (auto& p : pending) {
    if (p.peer_uid) *p.answer = {SocketOwner::Status::found, *p.peer_uid};
    // Our own end must be there, and both tables read, for the tables to be
    // believed about the peer.
    else if (p.own_seen && complete) *p.answer = {SocketOwner::Status::none, 0};
  }
}

}  // namespace

std::vector<SocketOwner> loopback_peer_owners(const std::vector<int>& fds, SocketSource source) {
  std::vector<SocketOwner> owners(fds.size());
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    sockaddr_storage own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getpeername(fds[i], reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      // Not connected any more: the peer has reset the connection.
      if (errno == ENOTCONN) owners[i].status = SocketOwner::Status::none;
      continue;
    }
    if (::getsockname(fds[i], reinterpret_cast<sockaddr*>(&own), &own_len) != 0) continue;
    Endpoint local, remote;
    if (!endpoint_of(own, local) || !endpoint_of(peer, remote) || local.family != remote.family) continue;
    if (source != SocketSource::tables) {
      owners[i] = owner_by_kernel(local, remote);
      if (owners[i].status != SocketOwner::Status::unknown || source == SocketSource::kernel) continue;
    }
    Pending& p = pending.emplace_back();
    p.own = canonical(local);
    p.peer = canonical(remote);
    p.answer = &owners[i];
  }
  if (!pending.empty()) owners_in_tables(pending);
  return owners;
}

SocketOwner loopback_peer_owner(int fd, SocketSource source) { return loopback_peer_owners({fd}, source).front(); }

#else

std::vector<SocketOwner> loopback_peer_owners(const std::vector<int>& fds, SocketSource) {
  return std::vector<SocketOwner>(fds.size());
}

SocketOwner loopback_peer_owner(int, SocketSource) { return {}; }

#endif

}  // namespace platform
