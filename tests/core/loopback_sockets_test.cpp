// SPDX-License-Identifier: MIT
// The system's answers about loopback TCP sockets: the user at the other end
// of a connection (ours, another user's, one that has gone, one whose two
// ends are of different families); each from the kernel's lookup and from
// the socket tables alone, where the kernel refuses the lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>
#include <thread>

#include "other_user.h"
#include "platform/loopback_sockets.h"
#include "util/child_process.h"

namespace {

using platform::SocketOwner;
using namespace std::chrono_literals;

// An IPv4 address for the loopback interface, with the address and port in network byte order.
// Port 0 lets bind pick a free port.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A listener on loopback at a port the kernel picks. The constructor reads the chosen port back
// with getsockname, so clients can connect to it.
struct LoopbackListener {
  util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  LoopbackListener() {
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A backlog of 16 leaves room for the six connections one test has pending at most.
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  // Blocks until a connection is queued. Callers accept only after their connect has returned. The
  // peer's address is not asked for.
  util::UniqueFd accept() const { return util::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// Blocking connect, so it returns once the connection is established and the listener can accept
// it without waiting.
util::UniqueFd connect_to(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto addr = loopback(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

using platform::SocketSource;

// Closes the client's end; once that has reached `accepted`, its peer
// belongs to no one.
void expect_no_peer_once_closed(util::UniqueFd& client, const util::UniqueFd& accepted, SocketSource source) {
  // Closing the client sends end-of-stream to the accepted socket. poll waits up to ten seconds
  // for that to make it readable, so the lookup runs only after the peer has gone.
  client.reset();
  pollfd p{accepted.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_EQ(platform::loopback_peer_owner(accepted.get(), source).status, SocketOwner::Status::none);
}

class LoopbackSockets : public testing::TestWithParam<SocketSource> {};

TEST_P(LoopbackSockets, PeerOwnerIsTheUserAtTheOtherEnd) {
  LoopbackListener listener;
  auto client = connect_to(listener.port);
  const auto accepted = listener.accept();
  // Looks up the accepted socket's peer, the client, through the source under test.
  const auto owner = platform::loopback_peer_owner(accepted.get(), GetParam());
  EXPECT_EQ(owner.status, SocketOwner::Status::found);
  EXPECT_EQ(owner.uid, ::geteuid());
  // The client's own side sees the listener's socket, ours as well.
  const auto back = platform::loopback_peer_owner(client.get(), GetParam());
  EXPECT_EQ(back.status, SocketOwner::Status::found);
  EXPECT_EQ(back.uid, ::geteuid());
}

TEST_P(LoopbackSockets, PeerThatHasClosedIsNoOnesAnyMore) {
  LoopbackListener listener;
  auto client = connect_to(listener.port);
  const auto accepted = listener.accept();
  expect_no_peer_once_closed(client, accepted, GetParam());
}

TEST_P(LoopbackSockets, PeerOwnerOfAnotherUsersConnection) {
  // Skipped without root, since testutil::OtherUsersConnections connects as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LoopbackListener listener;
  // Opens one connection to the listener as OtherUsersConnections::kUid.
  testutil::OtherUsersConnections other(listener.port, 1);
  ASSERT_TRUE(other.connected());
  const auto accepted = listener.accept();
  const auto owner = platform::loopback_peer_owner(accepted.get(), GetParam());
  EXPECT_EQ(owner.status, SocketOwner::Status::found);
  EXPECT_EQ(owner.uid, testutil::OtherUsersConnections::kUid);
}

TEST_P(LoopbackSockets, SeveralPeersAtOnceEachGetTheirOwn) {
  LoopbackListener listener;
  // Three of ours, one that has gone again, and (as root) two of another
  // user's, accepted in that order. (The other user's program goes last,
  // once our ends are closed.)
  std::optional<testutil::OtherUsersConnections> other;
  // Declared after `other`, so these sockets are destroyed before it, as the comment above
  // requires.
  std::vector<util::UniqueFd> ours;
  std::vector<util::UniqueFd> accepted;
  for (int i = 0; i < 3; ++i) {
    ours.push_back(connect_to(listener.port));
    accepted.push_back(listener.accept());
  }
  {
    // Closes at the end of the block once its connection is accepted.
    auto gone = connect_to(listener.port);
    accepted.push_back(listener.accept());
  }
  // Waits for the closed connection's end-of-stream to reach its accepted socket before the
  // lookup.
  pollfd p{accepted.back().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  if (::geteuid() == 0) {
    other.emplace(listener.port, 2);
    ASSERT_TRUE(other->connected());
    accepted.push_back(listener.accept());
    accepted.push_back(listener.accept());
  }
  std::vector<int> fds;
  for (const auto& fd : accepted) fds.push_back(fd.get());
  // owners is indexed like fds: 0 to 2 are ours, 3 is the closed one, and 4 on are the other
  // user's (as root only).
  const auto owners = platform::loopback_peer_owners(fds, GetParam());
  ASSERT_EQ(owners.size(), accepted.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(owners[i].status, SocketOwner::Status::found) << i;
    EXPECT_EQ(owners[i].uid, ::geteuid()) << i;
  }
  EXPECT_EQ(owners[3].status, SocketOwner::Status::none);
  // Without root there are no entries past index 3 and this loop does nothing.
  for (std::size_t i = 4; i < owners.size(); ++i) {
    EXPECT_EQ(owners[i].status, SocketOwner::Status::found) << i;
    EXPECT_EQ(owners[i].uid, testutil::OtherUsersConnections::kUid) << i;
  }
}

// Zero-initialized, so the port is 0 and bind picks one. getsockname then writes it into addr,
// which the client reuses to connect.
TEST_P(LoopbackSockets, PeerOwnerOverIpv6) {
  util::UniqueFd listening(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  // A host without IPv6 fails at socket or at bind, and the test is skipped rather than failed.
  if (!listening || ::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  util::UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const util::UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const auto owner = platform::loopback_peer_owner(accepted.get(), GetParam());
  EXPECT_EQ(owner.status, SocketOwner::Status::found);
  EXPECT_EQ(owner.uid, ::geteuid());
  expect_no_peer_once_closed(client, accepted, GetParam());
}

// A dual-stack IPv6 socket (IPV6_V6ONLY off); invalid where IPv6 is off.
util::UniqueFd dual_stack_socket() {
  util::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int off = 0;
  // If IPV6_V6ONLY cannot be turned off, the socket is dropped, so the caller sees an invalid
  // descriptor and skips.
  if (fd && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) fd.reset();
  return fd;
}

// The IPv4 loopback address in IPv6-mapped form, for use on a dual-stack socket. inet_pton returns
// 1 when it parses the text.
sockaddr_in6 v4_mapped_loopback(std::uint16_t port) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr), 1);
  return addr;
}

TEST_P(LoopbackSockets, DualStackClientOfAnIpv4ListenerIsFoundAndItsEndSeen) {
  // The client's socket is listed in tcp6 (as ::ffff:127.0.0.1), ours in tcp.
  LoopbackListener listener;
  auto client = dual_stack_socket();
  if (!client) GTEST_SKIP() << "no IPv6 here";
  const auto addr = v4_mapped_loopback(listener.port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const auto accepted = listener.accept();
  const auto owner = platform::loopback_peer_owner(accepted.get(), GetParam());
  EXPECT_EQ(owner.status, SocketOwner::Status::found);
  EXPECT_EQ(owner.uid, ::geteuid());
  expect_no_peer_once_closed(client, accepted, GetParam());
}

TEST_P(LoopbackSockets, Ipv4ClientOfADualStackListenerIsFound) {
  // The other way round: our end in tcp6 with mapped addresses, the peer in tcp.
  auto listening = dual_stack_socket();
  if (!listening) GTEST_SKIP() << "no IPv6 here";
  // Port 0 again, so bind picks one and getsockname reads it back for the plain IPv4 client.
  auto addr = v4_mapped_loopback(0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  ASSERT_EQ(::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto client = connect_to(ntohs(addr.sin6_port));
  const util::UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const auto owner = platform::loopback_peer_owner(accepted.get(), GetParam());
  EXPECT_EQ(owner.status, SocketOwner::Status::found);
  EXPECT_EQ(owner.uid, ::geteuid());
}

// Each test runs three times, once for each source, and the lambda gives the test-name suffix. any
// breaks out of the switch to the final return.
INSTANTIATE_TEST_SUITE_P(Sources, LoopbackSockets,
                         testing::Values(SocketSource::kernel, SocketSource::tables, SocketSource::any),
                         [](const testing::TestParamInfo<SocketSource>& info) -> std::string {
                           switch (info.param) {
                             case SocketSource::kernel:
                               return "Kernel";
                             case SocketSource::tables:
                               return "Tables";
                             case SocketSource::any:
                               break;
                           }
                           return "Any";
                         });

}  // namespace
