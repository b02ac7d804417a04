// SPDX-License-Identifier: MIT
#include "platform/loopback_sockets.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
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

}  // namespace

SocketOwner loopback_peer_owner(int fd) {
  sockaddr_storage own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    // Not connected any more: the peer has reset the connection.
    return {errno == ENOTCONN ? SocketOwner::Status::none : SocketOwner::Status::unknown, 0};
  }
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return {};
  Endpoint local, remote;
  if (!endpoint_of(own, local) || !endpoint_of(peer, remote) || local.family != remote.family) return {};

  SocketOwner owner;
  switch (find_socket(remote, local, owner)) {
    case Query::answered:
      owner.status = SocketOwner::Status::found;
      return owner;
    case Query::failed:
      return {};
    case Query::not_found:
      break;
  }
  // The kernel answers "no such socket" also when it has no lookup for the
  // family at all: our own end, which surely exists, tells the two apart.
  SocketOwner self;
  if (find_socket(local, remote, self) != Query::answered) return {};
  return {SocketOwner::Status::none, 0};
}

std::optional<bool> process_listens_on_loopback(std::int64_t pid, std::uint16_t port) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = 1u << kTcpListen;
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::vector<std::string> names;
  const auto query = diag_query(request, true, [&](const inet_diag_msg& record) {
    const std::uint32_t address = record.id.idiag_src[0];
    if (record.idiag_state == kTcpListen && ntohs(record.id.idiag_sport) == port && record.idiag_inode != 0 &&
        (address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY)))
      names.push_back("socket:[" + std::to_string(record.idiag_inode) + "]");
  });
  if (query != Query::answered) return std::nullopt;
  if (names.empty()) return false;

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

SocketOwner loopback_peer_owner(int) { return {}; }

std::optional<bool> process_listens_on_loopback(std::int64_t, std::uint16_t) { return std::nullopt; }

#endif

}  // namespace platform
