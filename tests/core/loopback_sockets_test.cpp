// SPDX-License-Identifier: MIT
// The system's answers about loopback TCP sockets: the user at the other end
// of a connection (ours, another user's, one that has gone) and the process
// that holds a listening socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "other_user.h"
#include "platform/loopback_sockets.h"
#include "util/child_process.h"

namespace {

using platform::SocketOwner;
using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

struct LoopbackListener {
  util::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;

  LoopbackListener() {
    auto addr = loopback(0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  util::UniqueFd accept() const { return util::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

util::UniqueFd connect_to(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto addr = loopback(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(LoopbackSockets, PeerOwnerIsTheUserAtTheOtherEnd) {
  LoopbackListener listener;
  auto client = connect_to(listener.port);
  const auto accepted = listener.accept();
  const auto owner = platform::loopback_peer_owner(accepted.get());
  EXPECT_EQ(owner.status, SocketOwner::Status::found);
  EXPECT_EQ(owner.uid, ::geteuid());
  // The client's own side sees the listener's socket, ours as well.
  const auto back = platform::loopback_peer_owner(client.get());
  EXPECT_EQ(back.status, SocketOwner::Status::found);
  EXPECT_EQ(back.uid, ::geteuid());
}

TEST(LoopbackSockets, PeerThatHasClosedIsNoOnesAnyMore) {
  LoopbackListener listener;
  auto client = connect_to(listener.port);
  const auto accepted = listener.accept();
  client.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(platform::loopback_peer_owner(accepted.get()).status, SocketOwner::Status::none);
}

TEST(LoopbackSockets, PeerOwnerOfAnotherUsersConnection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LoopbackListener listener;
  testutil::OtherUsersConnections other(listener.port, 1);
  ASSERT_TRUE(other.connected());
  const auto accepted = listener.accept();
  const auto owner = platform::loopback_peer_owner(accepted.get());
  EXPECT_EQ(owner.status, SocketOwner::Status::found);
  EXPECT_EQ(owner.uid, testutil::OtherUsersConnections::kUid);
}

TEST(LoopbackSockets, ListenerIsFoundInTheProcessThatHoldsIt) {
  LoopbackListener listener;
  EXPECT_EQ(platform::process_listens_on_loopback(::getpid(), listener.port), std::optional<bool>(true));

  // A live process that holds no such socket.
  const std::vector<std::string> argv{"sleep", "30"};
  auto other = util::Child::spawn(argv);
  ASSERT_TRUE(other);
  EXPECT_EQ(platform::process_listens_on_loopback(other->pid(), listener.port), std::optional<bool>(false));

  // A port nobody listens on any more.
  LoopbackListener gone;
  const auto port = gone.port;
  gone.fd.reset();
  EXPECT_EQ(platform::process_listens_on_loopback(::getpid(), port), std::optional<bool>(false));

  EXPECT_EQ(platform::process_listens_on_loopback(0, listener.port), std::optional<bool>(false));
  EXPECT_EQ(platform::process_listens_on_loopback(-1, listener.port), std::optional<bool>(false));
}

TEST(LoopbackSockets, AcceptedConnectionOnThePortIsNoListener) {
  // The listener is gone; the connection it accepted, on its port, stays.
  LoopbackListener listener;
  auto client = connect_to(listener.port);
  const auto accepted = listener.accept();
  listener.fd.reset();
  EXPECT_EQ(platform::process_listens_on_loopback(::getpid(), listener.port), std::optional<bool>(false));
}

}  // namespace
