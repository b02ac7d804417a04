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
#include <climits>
#include <cstring>
#include <filesystem>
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

// The inodes of the IPv4 sockets listening on 127.0.0.1 or on every address
// at `port`; none when the kernel cannot tell.
std::optional<std::vector<std::uint64_t>> listeners_by_kernel(std::uint16_t port) {
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << kTcpListen;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::uint64_t> inodes;
  const auto query = diag_query(request, true, [&](const inet_diag_msg& record) {
    const std::uint32_t address = record.id.idiag_src[0];
    if (record.idiag_state == kTcpListen && ntohs(record.id.idiag_sport) == port && record.idiag_inode != 0 &&
        (address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY)))
      inodes.push_back(record.idiag_inode);
  });
  if (query != Query::answered) return std::nullopt;
  return inodes;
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
  if (!fd) return false;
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

// A connection whose owner is looked for in the tables: our end and the
// peer's, and what has been seen of them.
struct Pending {
  Endpoint own, peer;
  SocketOwner* answer = nullptr;
  std::optional<uid_t> peer_uid;
  bool own_seen = false;
};

// The owners of the pending connections' peers, all from one reading of the
// tables: the rows are matched through their two ports.
void owners_in_tables(std::vector<Pending>& pending) {
  for (const int family : {AF_INET, AF_INET6}) {
    std::unordered_multimap<std::uint32_t, Pending*> by_ports;
    const auto key = [](const Endpoint& local, const Endpoint& remote) {
      return std::uint32_t{local.port} << 16 | remote.port;
    };
    for (auto& p : pending)
      if (p.own.family == family) {
        by_ports.emplace(key(p.peer, p.own), &p);
        by_ports.emplace(key(p.own, p.peer), &p);
      }
    if (by_ports.empty()) continue;
    std::size_t left = by_ports.size() / 2;
    const bool read = scan_table(family, [&](const TableRow& row) {
      if (row.state == kTcpListen) return false;
      const auto [first, last] = by_ports.equal_range(key(row.local, row.remote));
      for (auto it = first; it != last; ++it) {
        Pending& p = *it->second;
        // A socket that no file holds (inode 0: one being closed, or
        // waiting out its last packets) belongs to nobody any more.
        if (!p.peer_uid && same_endpoint(row.local, p.peer) && same_endpoint(row.remote, p.own) && row.inode != 0) {
          p.peer_uid = row.uid;
          --left;
        }
        if (same_endpoint(row.local, p.own) && same_endpoint(row.remote, p.peer)) p.own_seen = true;
      }
      return left == 0;
    });
    if (!read) continue;
    for (auto& p : pending) {
      if (p.own.family != family) continue;
      if (p.peer_uid) *p.answer = {SocketOwner::Status::found, *p.peer_uid};
      // Our own end must be there for the table to be believed about the
      // peer.
      else if (p.own_seen) *p.answer = {SocketOwner::Status::none, 0};
    }
  }
}

std::optional<std::vector<std::uint64_t>> listeners_in_tables(std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  const bool read = scan_table(AF_INET, [&](const TableRow& row) {
    const std::uint32_t address = row.local.address[0];
    if (row.state == kTcpListen && ntohs(row.local.port) == port && row.inode != 0 &&
        (address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY)))
      inodes.push_back(row.inode);
    return false;
  });
  if (!read) return std::nullopt;
  return inodes;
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
    p.own = local;
    p.peer = remote;
    p.answer = &owners[i];
  }
  if (!pending.empty()) owners_in_tables(pending);
  return owners;
}

SocketOwner loopback_peer_owner(int fd, SocketSource source) { return loopback_peer_owners({fd}, source).front(); }

std::optional<bool> process_listens_on_loopback(std::int64_t pid, std::uint16_t port, SocketSource source) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  std::optional<std::vector<std::uint64_t>> inodes;
  if (source != SocketSource::tables) inodes = listeners_by_kernel(port);
  if (!inodes && source != SocketSource::kernel) inodes = listeners_in_tables(port);
  if (!inodes) return std::nullopt;
  if (inodes->empty()) return false;
  std::vector<std::string> names;
  for (const auto inode : *inodes) names.push_back("socket:[" + std::to_string(inode) + "]");

  // The process's open files: readable for our own processes only. One
  // that cannot be read (a /proc mounted with hidepid, a process that is not
  // dumpable) cannot tell; one that is gone holds nothing.
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::filesystem::directory_iterator it(fds, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::optional<bool>(false) : std::nullopt;
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(it->path(), link_ec);
    if (link_ec) continue;
    for (const auto& name : names)
      if (target.native() == name) return true;
  }
  return false;
}

#else

std::vector<SocketOwner> loopback_peer_owners(const std::vector<int>& fds, SocketSource) {
  return std::vector<SocketOwner>(fds.size());
}

SocketOwner loopback_peer_owner(int, SocketSource) { return {}; }

std::optional<bool> process_listens_on_loopback(std::int64_t, std::uint16_t, SocketSource) { return std::nullopt; }

#endif

}  // namespace platform
