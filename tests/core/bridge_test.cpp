// SPDX-License-Identifier: MIT
// The assistant bridge: proofs against RFC 4231 and the openssl tool, the
// rendezvous file, the real listener on 127.0.0.1 with raw clients and with
// the MCP process's client, and the start of the application when none
// answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/instance_lock.h"
#include "mcp/bridge/bridge.h"
#include "mcp/bridge/client.h"
#include "mcp/bridge/protocol.h"
#include "mcp/bridge/server.h"
#include "mcp/host/launch.h"
#include "other_user.h"
#include "private_mounts.h"
#include "temp_tree.h"
#include "util/child_process.h"
#include "util/json_read.h"
#include "util/random.h"

namespace {

using namespace std::chrono_literals;
using mcp::bridge::ToolError;
using mcp::bridge::ToolResult;
using Json = nlohmann::ordered_json;
namespace bridge = mcp::bridge;

// Builds keys, tokens and nonces of an exact length.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Turns each pair of hex digits into one byte with stoi in base 16. The loop needs i + 1 < size,
// so an odd last digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// --- Proofs -----------------------------------------------------------------

struct HmacCase {
  // key and data are raw bytes; mac is the expected digest in lower-case hex.
  std::string key;
  std::string data;
  std::string mac;
};

class Rfc4231 : public testing::TestWithParam<HmacCase> {};

// The vectors include a key longer than SHA-256's 64-byte block, which HMAC hashes before use, so
// both key paths are covered.
TEST_P(Rfc4231, HmacSha256MatchesTheVector) {
  EXPECT_EQ(bridge::hmac_sha256_hex(GetParam().key, GetParam().data), GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc4231,
    testing::Values(
        HmacCase{repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"Jefe", "what do ya want for nothing?",
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{repeat('\xaa', 20), repeat('\xdd', 50),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeat('\xcd', 50),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{repeat('\xaa', 131),
                 "This is a test using a larger than block-size key and a larger than block-size data. The key "
                 "needs to be hashed before being used by the HMAC algorithm.",
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}));

TEST(BridgeProof, AgreesWithTheOpensslTool) {
  testutil::TempTree tmp;
  // The token is kSecretBytes random bytes as hex, and the key below is that hex text itself, not
  // the decoded bytes.
  auto token = util::random_hex(bridge::kSecretBytes);
  auto nonce = util::random_hex(bridge::kSecretBytes);
  ASSERT_TRUE(token && nonce);
  // The key is the token's 64 characters as text, the message label:nonce.
  const auto message = tmp.write("message", std::string(bridge::kHostLabel) + ":" + *nonce);
  // openssl reads the message from the file, so no shell or quoting sits between the bytes and the
  // digest.
  const std::vector<std::string> argv{"openssl", "dgst", "-sha256", "-hmac", *token, message.string()};
  auto run = util::run_captured(argv, {}, 10s);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;
  // openssl prints "HMAC-SHA2-256(file)= <hex>". The 64 characters after the last "= " are the
  // digest to compare with.
  const auto at = run->out.rfind("= ");
  ASSERT_NE(at, std::string::npos) << run->out;
  EXPECT_EQ(run->out.substr(at + 2, 64), bridge::proof(*token, bridge::kHostLabel, *nonce));
}

// The two labels are used in different directions, so the same token and nonce give different
// proofs. A proof the app sends cannot then serve as a request token from the host, or the other
// way round.
TEST(BridgeProof, LabelsDifferInLengthAndTurnTheProof) {
  EXPECT_EQ(bridge::kAppLabel.size(), 16u);
  EXPECT_EQ(bridge::kHostLabel.size(), 17u);
  const std::string token = repeat('a', 64), nonce = repeat('b', 64);
  EXPECT_NE(bridge::proof(token, bridge::kAppLabel, nonce), bridge::proof(token, bridge::kHostLabel, nonce));
}

// Two draws must differ, and each must be exactly 64 lower-case hex characters.
TEST(BridgeRandom, GivesFreshLowerCaseHex) {
  auto a = util::random_hex(bridge::kSecretBytes), b = util::random_hex(bridge::kSecretBytes);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// constant_time_eq returns false for unequal lengths and for an empty expected value. is_hex64
// takes either letter case but exactly 64 characters.
TEST(BridgeCompare, ConstantTimeEqAndHexCheck) {
  EXPECT_TRUE(bridge::constant_time_eq("abc", "abc"));
  EXPECT_FALSE(bridge::constant_time_eq("abd", "abc"));
  EXPECT_FALSE(bridge::constant_time_eq("abcd", "abc"));
  EXPECT_FALSE(bridge::constant_time_eq("", ""));  // an empty expectation never matches
  EXPECT_FALSE(bridge::constant_time_eq("x", ""));

  EXPECT_TRUE(bridge::is_hex64(repeat('a', 64)));
  EXPECT_TRUE(bridge::is_hex64(repeat('F', 64)));
  EXPECT_FALSE(bridge::is_hex64(repeat('a', 63)));
  EXPECT_FALSE(bridge::is_hex64(repeat('a', 65)));
  EXPECT_FALSE(bridge::is_hex64(repeat('a', 63) + "g"));
}

// --- The rendezvous file ----------------------------------------------------

const std::string kToken = repeat('7', 64);

TEST(BridgeInfo, WrittenFormReadsBack) {
  // The fields in order are version, port, token, pid and app version.
  bridge::BridgeInfo info{1, 40123, kToken, 4242, "0.2.2"};
  const auto text = bridge::bridge_info_json(info);
  // Members are written in this order with no spaces.
  EXPECT_EQ(text, R"({"v":1,"port":40123,"token":")" + kToken + R"(","pid":4242,"app_version":"0.2.2"})");
  auto back = bridge::parse_bridge_info(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 40123);
  EXPECT_EQ(back->token, kToken);
  EXPECT_EQ(back->pid, 4242u);
}

class BridgeInfoRefused : public testing::TestWithParam<std::string> {};

// Each text is refused: version 2, a missing app_version, a port above 65535, a negative pid, a
// token that is no string, a duplicate key, text after the object, a NUL byte then more text, an
// array, and an empty string.
TEST_P(BridgeInfoRefused, CountsAsNoBridge) { EXPECT_FALSE(bridge::parse_bridge_info(GetParam())); }

INSTANTIATE_TEST_SUITE_P(
    Texts, BridgeInfoRefused,
    testing::Values(R"({"v":2,"port":1,"token":"t","pid":1,"app_version":"x"})",
                    R"({"v":1,"port":1,"token":"t","pid":1})",
                    R"({"v":1,"port":70000,"token":"t","pid":1,"app_version":"x"})",
                    R"({"v":1,"port":1,"token":"t","pid":-1,"app_version":"x"})",
                    R"({"v":1,"port":1,"token":5,"pid":1,"app_version":"x"})",
                    R"({"v":1,"port":1,"port":2,"token":"t","pid":1,"app_version":"x"})",
                    R"({"v":1,"port":1,"token":"t","pid":1,"app_version":"x"} {})",
                    std::string(R"({"v":1,"port":1,"token":"t","pid":1,"app_version":"x"})") + '\0' + "{}",
                    R"([1,1,"t",1,"x"])", ""));

TEST(BridgeInfo, ExtraMembersAndWhiteSpaceAreAccepted) {
  // Unknown members and surrounding white space are tolerated, so a later writer may add fields.
  EXPECT_TRUE(bridge::parse_bridge_info(" {\"v\":1,\"port\":1,\"token\":\"t\",\"pid\":1,\"app_version\":\"x\",\"y\":[]}\n"));
}

TEST(BridgeInfo, FileThatIsNotUtf8IsNoBridge) {
  testutil::TempTree tmp;
  // read_bridge_info takes the data folder and reads mcp-bridge.json in it. Bad UTF-8 inside the
  // token makes the whole file count as absent, and so does a missing folder.
  tmp.write("mcp-bridge.json", "{\"v\":1,\"port\":1,\"token\":\"\xff\",\"pid\":1,\"app_version\":\"x\"}");
  EXPECT_FALSE(bridge::read_bridge_info(tmp.root()));
  EXPECT_FALSE(bridge::read_bridge_info(tmp / "missing"));
}

// A FIFO without a writer blocks a plain open for ever: in its place the
// file counts as absent at once, and the exit leaves it where it is.
TEST(BridgeInfo, AFifoInItsPlaceIsNoBridgeAndStaysAtExit) {
  // The FIFO sits exactly where the bridge file is looked for.
  testutil::TempTree tmp;
  const auto fifo = tmp / "mcp-bridge.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on another thread, so a blocking open shows as a timeout instead of hanging the test
  // binary.
  auto read = std::async(std::launch::async, [&] {
    const bool none = !bridge::read_bridge_info(tmp.root());
    bridge::remove_bridge_file(tmp.root(), kToken);
    return none;
  });
  if (read.wait_for(5s) != std::future_status::ready) {
    // Let each blocked open go so that the test can end.
    do {
      // A non-blocking open of the write end wakes a reader stuck in open. It is repeated because
      // the read and the remove may each open the FIFO once.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    } while (read.wait_for(100ms) != std::future_status::ready);
    FAIL() << "reading the bridge file blocked on a FIFO";
  }
  EXPECT_TRUE(read.get());
  struct stat st{};
  // lstat inspects the entry itself, which must still be the FIFO after remove_bridge_file ran.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(BridgeInfo, RemovedAtExitOnlyWithThisRunsToken) {
  testutil::TempTree tmp;
  // The file holds kToken.
  tmp.write("mcp-bridge.json", bridge::bridge_info_json({1, 1, kToken, 1, "0.2.2"}));
  // Another run's token leaves the file in place.
  bridge::remove_bridge_file(tmp.root(), repeat('8', 64));
  EXPECT_TRUE(std::filesystem::exists(tmp / "mcp-bridge.json"));
  bridge::remove_bridge_file(tmp.root(), kToken);
  EXPECT_FALSE(std::filesystem::exists(tmp / "mcp-bridge.json"));
}

TEST(BridgeToolError, ReadsObjectOrPair) {
  // read_tool_error takes an object with code and message, or an array of two strings. A missing
  // message or a non-string member gives nothing.
  auto a = bridge::read_tool_error(Json{{"code", "busy"}, {"message", "m"}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, "busy");
  auto b = bridge::read_tool_error(Json::array({"c", "m"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->message, "m");
  EXPECT_FALSE(bridge::read_tool_error(Json{{"code", "c"}}));
  EXPECT_FALSE(bridge::read_tool_error(Json::array({"c", 1})));
}

// --- The listener -------------------------------------------------------------

// A raw TCP client of the loopback listener.
class RawClient {
 public:
  // The connect happens in the constructor, and a failure shows only through connected().
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A 15 s receive timeout, so a listener that never answers ends line() instead of hanging the
    // test.
    timeval tv{15, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return rather than
  // SIGPIPE, and on error it stops without telling.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send_json(const Json& value) { send(value.dump() + "\n"); }
  void shut_write() { ::shutdown(fd_.get(), SHUT_WR); }

  // One line, or "" at the end of the stream.
  std::string line() {
    // Reads one byte at a time so nothing past the line feed is taken from the socket. A timeout
    // or error also ends the loop with whatever arrived.
    std::string out;
    char c;
    while (::recv(fd_.get(), &c, 1, 0) == 1) {
      if (c == '\n') return out;
      out.push_back(c);
    }
    return out;
  }
  // A line that is not JSON becomes a JSON string holding its text, so a failed EXPECT_EQ shows
  // what really came.
  Json reply() {
    auto text = line();
    auto value = util::read_json(text);
    return value ? *value : Json("not json: " + text);
  }

  // The handshake as the MCP process does it; answers the server nonce.
  std::string hello(const std::string& token) {
    // A fresh client nonce each time. The answer must prove the token over the app label and this
    // nonce, and the server nonce it returns is what the request's token must prove.
    const auto nonce = *util::random_hex(bridge::kSecretBytes);
    send_json({{"hello", nonce}});
    const auto answer = reply();
    EXPECT_EQ(answer.value("proof", ""), bridge::proof(token, bridge::kAppLabel, nonce)) << answer.dump();
    return answer.value("nonce", "");
  }

 private:
  util::UniqueFd fd_;
  bool connected_ = false;
};

// The exact reply the listener sends for a refusal, used as the expected value.
Json error_of(std::string_view code, std::string_view message) { return bridge::error_reply(code, message); }

// Shared by the handler threads and the test. Lock mutex before touching calls, which holds tool,
// arguments and client in order.
struct Seen {
  std::mutex mutex;
  std::vector<std::tuple<std::string, Json, std::optional<std::string>>> calls;
};

// Holds the tool calls until it opens.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  // The predicate makes a release that comes before the wait, and any spurious wake-up, both
  // behave correctly.
  void wait() {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
  }
  // The flag is set under the lock and the notify comes after it. Once open, the gate stays open,
  // so later waits return at once.
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

// A tool handler that holds each call until `gate` opens, then answers `result`.
bridge::ToolHandler gated(std::shared_ptr<Gate> gate, Json result) {
  // The lambda keeps its own shared_ptr, so the gate lives as long as any copy of the handler.
  return [gate = std::move(gate), result = std::move(result)](const std::string&, const Json&,
                                                              const std::optional<std::string>&) -> ToolResult {
    gate->wait();
    return result;
  };
}

// A listener on its own port with a handler that echoes its call.
struct Listener {
  // Set from the system-chosen port after binding.
  std::uint16_t port = 0;
  std::string token = *util::random_hex(bridge::kSecretBytes);
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<bridge::ListenerControl> control;

  // Binds a loopback port and fills the state with this token and deadline. It installs the echo
  // handler unless one is given, applies adjust last so a test can override any field, then starts
  // the listener threads. control is kept for stopping.
  explicit Listener(std::chrono::milliseconds deadline = bridge::kConnectionDeadline,
                    bridge::ToolHandler handler = nullptr,
                    std::function<void(bridge::ListenerState&)> adjust = nullptr) {
    auto bound = bridge::bind_loopback();
    EXPECT_TRUE(bound);
    port = bound->port;
    bridge::ListenerState state;
    state.control = control = std::make_shared<bridge::ListenerControl>(std::move(bound->socket));
    state.token = token;
    state.connection_deadline = deadline;
    if (!handler) {
      // get_job is always refused with a tool error, and every other tool echoes its name and
      // arguments back.
      handler = [seen = seen](const std::string& tool, const Json& arguments,
                              const std::optional<std::string>& client) -> ToolResult {
        std::lock_guard lock(seen->mutex);
        seen->calls.emplace_back(tool, arguments, client);
        if (tool == "get_job") return ToolError{"job_not_found", "No job `x` in this run of the app"};
        return Json{{"tool", tool}, {"arguments", arguments}};
      };
    }
    state.handler = std::move(handler);
    if (adjust) adjust(state);
    EXPECT_TRUE(bridge::spawn_listener(std::move(state)));
  }

  // Its threads end with the test, whatever the test left open.
  ~Listener() { control->stop(0ms); }

  // Builds the fourth message. Its token is the host-label proof of the server nonce, never the
  // raw token. Members of extra replace the defaults, so one field at a time can be broken.
  Json request(const std::string& server_nonce, Json extra = Json::object()) const {
    Json r{{"tool", "list_modes"}, {"arguments", Json::object()}, {"client", nullptr},
           {"token", bridge::proof(token, bridge::kHostLabel, server_nonce)}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
};

TEST(BridgeListener, SocketIsCloseOnExecAndOnLoopbackOnly) {
  auto bound = bridge::bind_loopback();
  ASSERT_TRUE(bound);
  EXPECT_TRUE(::fcntl(bound->socket.get(), F_GETFD) & FD_CLOEXEC);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(bound->socket.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_NE(bound->port, 0);
}

TEST(BridgeListener, ServesOneCallAfterTheHandshake) {
  Listener server;
  RawClient client(server.port);
  ASSERT_TRUE(client.connected());
  const auto nonce = client.hello(server.token);
  ASSERT_TRUE(bridge::is_hex64(nonce));
  // arguments null reaches the handler as an empty object, as the echoed reply shows, and a
  // numeric client reaches it as nullopt.
  client.send_json(server.request(nonce, {{"arguments", nullptr}, {"client", 12}}));
  EXPECT_EQ(client.reply(), (Json{{"ok", true}, {"result", {{"tool", "list_modes"}, {"arguments", Json::object()}}}}));
  EXPECT_EQ(client.line(), "");  // closed after the reply
  std::lock_guard lock(server.seen->mutex);
  ASSERT_EQ(server.seen->calls.size(), 1u);
  EXPECT_FALSE(std::get<2>(server.seen->calls[0]));  // a number is no client
}

TEST(BridgeListener, ToolRefusalTravelsAsError) {
  Listener server;
  RawClient client(server.port);
  const auto nonce = client.hello(server.token);
  // A ToolError from the handler comes back in the same shape error_reply builds.
  client.send_json(server.request(nonce, {{"tool", "get_job"}, {"client", "Claude"}}));
  EXPECT_EQ(client.reply(), error_of("job_not_found", "No job `x` in this run of the app"));
}

TEST(BridgeListener, HelloInCapitalsIsProvedAsReceived) {
  Listener server;
  RawClient client(server.port);
  // A valid nonce in capitals; the proof must be over the text as sent, not a lower-cased copy.
  const std::string nonce = repeat('A', 32) + repeat('F', 32);
  client.send_json({{"hello", nonce}});
  EXPECT_EQ(client.reply().value("proof", ""), bridge::proof(server.token, bridge::kAppLabel, nonce));
}

class BadHello : public testing::TestWithParam<std::string> {};

// Each line is refused the same way: 63 characters, 65 characters, a non-hex character, a
// non-object, text that is no JSON, and bad UTF-8.
TEST_P(BadHello, IsUnauthorized) {
  Listener server;
  RawClient client(server.port);
  client.send(GetParam());
  EXPECT_EQ(client.reply(), error_of("unauthorized", "unauthorized"));
}

INSTANTIATE_TEST_SUITE_P(Lines, BadHello,
                         testing::Values("{\"hello\":\"" + repeat('a', 63) + "\"}\n",
                                         "{\"hello\":\"" + repeat('a', 65) + "\"}\n",
                                         "{\"hello\":\"" + repeat('a', 63) + "z\"}\n", "[1]\n", "not json\n",
                                         "{\"hello\":\"\xff\"}\n"));

TEST(BridgeListener, WrongProofIsUnauthorizedAndRunsNothing) {
  Listener server;
  RawClient client(server.port);
  const auto nonce = client.hello(server.token);
  // A proof made with another key; the handler must not run.
  client.send_json(server.request(nonce, {{"token", bridge::proof(repeat('0', 64), bridge::kHostLabel, nonce)}}));
  EXPECT_EQ(client.reply(), error_of("unauthorized", "unauthorized"));
  std::lock_guard lock(server.seen->mutex);
  EXPECT_TRUE(server.seen->calls.empty());
}

// The token is checked before the request's shape. A request without a tool is bad_request only
// when its proof holds; with a wrong proof it is unauthorized, so a caller without the token gets
// the same refusal whatever it sends.
TEST(BridgeListener, MalformedRequestIsBadOnlyWithTheRightToken) {
  Listener server;
  {
    RawClient client(server.port);
    const auto nonce = client.hello(server.token);
    auto request = server.request(nonce);
    request.erase("tool");
    client.send_json(request);
    EXPECT_EQ(client.reply(), error_of("bad_request", "bad request"));
  }
  {
    RawClient client(server.port);
    const auto nonce = client.hello(server.token);
    auto request = server.request(nonce, {{"token", repeat('1', 64)}});
    request.erase("tool");
    client.send_json(request);
    EXPECT_EQ(client.reply(), error_of("unauthorized", "unauthorized"));
  }
}

TEST(BridgeListener, RequestLineCapIs65536Bytes) {
  Listener server;
  // The cap counts the line without its feed: 65536 bytes are served and 65537 refused. Padding
  // goes right after the opening brace, so the JSON stays valid and only its size decides.
  for (const std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    RawClient client(server.port);
    const auto nonce = client.hello(server.token);
    auto text = server.request(nonce).dump();
    text.insert(1, size - text.size(), ' ');  // white space inside the object
    ASSERT_EQ(text.size(), size);
    client.send(text + "\n");
    const auto reply = client.reply();
    if (size == 65536)
      EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    else
      EXPECT_EQ(reply, error_of("bad_request", "request too large"));
  }
}

TEST(BridgeListener, EndlessLineWithoutFeedIsRefusedNotBuffered) {
  Listener server;
  RawClient client(server.port);
  // 200000 bytes with no line feed get the size refusal instead of being read on without end.
  client.send(repeat('a', 200'000));
  EXPECT_EQ(client.reply(), error_of("bad_request", "request too large"));
}

// Half-closing the write side ends the line, so a hello with no feed before EOF is still read and
// answered.
TEST(BridgeListener, PartialHelloBeforeShutdownIsAnswered) {
  Listener server;
  RawClient client(server.port);
  const auto nonce = *util::random_hex(bridge::kSecretBytes);
  client.send("{\"hello\":\"" + nonce + "\"}");
  client.shut_write();
  EXPECT_EQ(client.reply().value("proof", ""), bridge::proof(server.token, bridge::kAppLabel, nonce));
}

TEST(BridgeListener, BytesAfterTheLineFeedAreIgnored) {
  Listener server;
  RawClient client(server.port);
  const auto nonce = *util::random_hex(bridge::kSecretBytes);
  // Only the first line is read for the hello, and the request after it on the same send does not
  // change the reply.
  client.send("{\"hello\":\"" + nonce + "\"}\n{\"tool\":\"x\"}\n");
  EXPECT_EQ(client.reply().value("proof", ""), bridge::proof(server.token, bridge::kAppLabel, nonce));
}

TEST(BridgeListener, SilentClientIsDroppedAtTheDeadline) {
  // A 300 ms connection deadline. One client says nothing and the other stops after the hello;
  // both must be closed well within 3 s.
  Listener server(300ms);
  RawClient silent(server.port);
  RawClient half(server.port);
  half.hello(server.token);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.line(), "");
  EXPECT_EQ(half.line(), "") << "its request never came";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(BridgeListener, NineClientsAtOnceGiveEightAnswersAndOneBusy) {
  Listener server;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port));
    ASSERT_TRUE(clients.back()->connected());
  }
  // Every connection is accepted before any hello is sent, so the ninth
  // finds eight being served.
  std::this_thread::sleep_for(200ms);
  // Counted under m. A reply without a valid proof of this hello counts as neither, so both counts
  // include only replies from the real listener.
  int answers = 0, busy = 0;
  std::vector<std::thread> threads;
  std::mutex m;
  for (auto& c : clients) {
    threads.emplace_back([&, client = c.get()] {
      const auto nonce = *util::random_hex(bridge::kSecretBytes);
      client->send_json({{"hello", nonce}});
      const auto reply = client->reply();
      std::lock_guard lock(m);
      // The busy refusal too proves the token, to the hello it answers.
      if (reply.value("proof", "") != bridge::proof(server.token, bridge::kAppLabel, nonce)) return;
      if (reply.value("ok", false)) ++answers;
      if (reply.contains("error") && reply["error"] == error_of("busy", bridge::kBusyMessage)["error"]) ++busy;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers, 8);
  EXPECT_EQ(busy, 1);
}

TEST(BridgeListener, EightCallersOneCallAtATimeAreNeverBusy) {
  // Each caller connects again the moment it has read its answer: its
  // finished call must no longer hold a slot by then.
  Listener server;
  // As many callers as the listener has slots, so a slot still held after a reply would show up as
  // a busy greeting.
  constexpr int kCallers = 8, kCalls = 1000;
  std::atomic<int> answered{0}, busy{0}, other{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      for (int call = 0; call < kCalls; ++call) {
        RawClient client(server.port);
        const auto nonce = *util::random_hex(bridge::kSecretBytes);
        client.send_json({{"hello", nonce}});
        const auto greeting = client.reply();
        if (!greeting.value("ok", false)) {
          ++busy;
          continue;
        }
        client.send_json(server.request(greeting.value("nonce", "")));
        if (client.reply().value("ok", false)) ++answered;
        else ++other;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(answered, kCallers * kCalls);
}

TEST(BridgeListener, OverdueConnectionsGiveTheirSlotsBackAndALateRequestIsStillServed) {
  Listener server(3s);  // the proof deadline stays a second
  std::vector<std::unique_ptr<RawClient>> silent;
  // Seven silent connections plus slow make eight, which holds every slot while the proof deadline
  // runs.
  for (int i = 0; i < 7; ++i) silent.push_back(std::make_unique<RawClient>(server.port));
  RawClient slow(server.port);
  const auto server_nonce = slow.hello(server.token);  // proves nothing: the token is proved by the request
  // 1.3 s is past the one-second proof deadline; after it those eight must no longer block a
  // newcomer.
  std::this_thread::sleep_for(1300ms);
  // Past the proof deadline the eight hold no slot: a ninth caller is served.
  const auto started = std::chrono::steady_clock::now();
  RawClient client(server.port);
  client.send_json(server.request(client.hello(server.token)));
  EXPECT_EQ(client.reply().value("ok", false), true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // A caller slowed past the proof deadline (a loaded machine) is answered,
  // not told busy.
  slow.send_json(server.request(server_nonce));
  EXPECT_EQ(slow.reply().value("ok", false), true);
  // The silent ones are ended at the connection deadline.
  for (auto& c : silent) EXPECT_EQ(c->line(), "");
}

TEST(BridgeListener, OverdueRequestWithEverySlotTakenIsBusy) {
  // Holds every tool call until released, so the eight calls below keep their slots.
  auto gate = std::make_shared<Gate>();
  Listener server(bridge::kConnectionDeadline, gated(gate, Json{{"late", true}}));
  RawClient slow(server.port);
  const auto server_nonce = slow.hello(server.token);
  // Waits past the proof deadline, so slow no longer holds a slot of its own.
  std::this_thread::sleep_for(1300ms);
  // Eight calls then hold every slot in their tool.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port));
    held.back()->send_json(server.request(held.back()->hello(server.token)));
  }
  std::this_thread::sleep_for(200ms);
  slow.send_json(server.request(server_nonce));
  // All slots are held in tools, so the overdue request is refused as busy and not served late.
  EXPECT_EQ(slow.reply(), error_of("busy", bridge::kBusyMessage));
  // Lets the eight held calls finish so their replies can be checked and the test can end.
  gate->release();
  for (auto& c : held) EXPECT_EQ(c->reply().value("ok", false), true);
}

TEST(BridgeListener, ProvedRequestRunsItsToolPastTheProofDeadline) {
  // The tool takes 1.5 s, longer than the proof deadline, and the proved connection must stay open
  // until it answers.
  Listener server(bridge::kConnectionDeadline, [](const std::string&, const Json&, const std::optional<std::string>&) -> ToolResult {
    std::this_thread::sleep_for(1500ms);
    return Json{{"slow", true}};
  });
  RawClient client(server.port);
  client.send_json(server.request(client.hello(server.token)));
  EXPECT_EQ(client.reply(), (Json{{"ok", true}, {"result", {{"slow", true}}}}));
}

// Drips a byte every 100 ms until the listener ends the connection (or 20 s
// pass); how long that took.
std::chrono::steady_clock::duration drip_until_closed(RawClient& client) {
  // Sends one byte, then waits up to 100 ms for input. Data received, such as the refusal, is
  // thrown away; EOF or an error ends the loop.
  const auto started = std::chrono::steady_clock::now();
  char buffer[4096];
  while (std::chrono::steady_clock::now() - started < 20s) {
    if (::send(client.fd(), "a", 1, MSG_NOSIGNAL) != 1) break;
    pollfd p{client.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) {
      const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;  // ended (or reset)
    }
  }
  return std::chrono::steady_clock::now() - started;
}

TEST(BridgeListener, PeersDrippingAfterARefusalAreEndedInTime) {
  // Refused a line too large: drained a second at most, and never past the
  // connection deadline.
  {
    // A 600 ms connection deadline.
    Listener server(600ms);
    RawClient client(server.port);
    client.send(repeat('a', 65537));
    EXPECT_LT(drip_until_closed(client), 3s);
  }
  {
    // With the default deadline the drain after a refusal lasts at least half a second but ends
    // within five.
    Listener server;
    RawClient client(server.port);
    client.send(repeat('a', 65537));
    const auto took = drip_until_closed(client);
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 5s);
  }
  // Told busy (every slot held by a call): drained 200 ms at most.
  auto gate = std::make_shared<Gate>();
  Listener server(bridge::kConnectionDeadline, gated(gate, Json{{"held", true}}));
  std::vector<std::unique_ptr<RawClient>> held;
  // Eight gated calls take every slot, so the next hello gets the busy reply.
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port));
    held.back()->send_json(server.request(held.back()->hello(server.token)));
  }
  std::this_thread::sleep_for(200ms);
  RawClient refused(server.port);
  refused.send_json({{"hello", *util::random_hex(bridge::kSecretBytes)}});
  EXPECT_EQ(refused.reply().value("error", Json()), error_of("busy", bridge::kBusyMessage)["error"]);
  EXPECT_LT(drip_until_closed(refused), 3s);
  gate->release();
}

TEST(BridgeListener, StoppedListenerTakesNoCallAndAnswersTheOnesItGreeted) {
  auto gate = std::make_shared<Gate>();
  Listener server(bridge::kConnectionDeadline, gated(gate, Json{{"answered", true}}));
  RawClient greeted(server.port);
  const auto server_nonce = greeted.hello(server.token);
  RawClient waiting(server.port);  // accepted, its hello not sent yet
  std::this_thread::sleep_for(100ms);

  // stop blocks until the greeted call is answered, so it runs on another thread.
  auto stopped = std::async(std::launch::async, [&] { server.control->stop(); });
  std::this_thread::sleep_for(200ms);
  // Not greeted: closed without a word. Not accepted: refused.
  waiting.send_json({{"hello", *util::random_hex(bridge::kSecretBytes)}});
  EXPECT_EQ(waiting.line(), "");
  RawClient late(server.port);
  // A refused connect shows the listening socket is already closed.
  EXPECT_FALSE(late.connected());
  // The greeted call is answered, and the stop waits for it.
  greeted.send_json(server.request(server_nonce));
  std::this_thread::sleep_for(200ms);
  // stop must not have returned while the greeted call is still held in its tool.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  gate->release();
  EXPECT_EQ(greeted.reply(), (Json{{"ok", true}, {"result", {{"answered", true}}}}));
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST(BridgeListener, StopWaitsForAGreetedCallerNoLongerThanItsBound) {
  Listener server;
  RawClient greeted(server.port);
  greeted.hello(server.token);  // and its request never comes
  const auto started = std::chrono::steady_clock::now();
  // The argument bounds how long stop waits for a greeted caller; here it returns after about 300
  // ms even though no request ever comes.
  server.control->stop(300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

// The threads of this process whose name starts with "mcp-": id -> name.
std::map<std::string, std::string> bridge_threads() {
  // Thread ids come from /proc/self/task and names from each comm file. Keying by id lets a test
  // drop threads that other listeners of this process already had.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto name = testutil::process_file(task.path() / "comm");  // "" for a thread just ended
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.starts_with("mcp-")) out[task.path().filename().string()] = name;
  }
  return out;
}

std::map<std::string, int> count_by_name(const std::map<std::string, std::string>& threads) {
  std::map<std::string, int> out;
  for (const auto& [id, name] : threads) ++out[name];
  return out;
}

// The listener starts a fixed pool of 1 accepting, 8 busy and 16 call threads. The watcher samples
// the thread list every millisecond, so any id outside that pool means a thread was made for a
// connection.
TEST(BridgeListener, KeepsTheThreadsItStartedWithAndMakesNoneForAConnection) {
  const auto before = bridge_threads();  // other listeners' of this process
  Listener server;
  auto ours = bridge_threads();
  for (const auto& [id, name] : before) ours.erase(id);
  EXPECT_EQ(count_by_name(ours),
            (std::map<std::string, int>{{"mcp-bridge", 1}, {"mcp-busy", 8}, {"mcp-call", 16}}));

  // Callers one call after another, and bursts of twelve at once (some of
  // them told busy), while the threads are looked at all along.
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int call = 0; call < 150; ++call) {
        RawClient client(server.port);
        const auto nonce = *util::random_hex(bridge::kSecretBytes);
        client.send_json({{"hello", nonce}});
        const auto greeting = client.reply();
        // Told busy, or closed unanswered beyond the busy replies.
        if (!greeting.is_object() || !greeting.value("ok", false)) {
          ++refused;
          continue;
        }
        client.send_json(server.request(greeting.value("nonce", "")));
        const auto reply = client.reply();
        if (reply.is_object() && reply.value("ok", false)) ++answered;
      }
    });
  callers.emplace_back([&] {
    for (int burst = 0; burst < 20; ++burst) {
      std::vector<std::unique_ptr<RawClient>> crowd;
      // Twelve at once is more than the eight slots, so some are told busy and some may be closed
      // unanswered.
      for (int i = 0; i < 12; ++i) crowd.push_back(std::make_unique<RawClient>(server.port));
      for (auto& c : crowd) c->send_json({{"hello", *util::random_hex(bridge::kSecretBytes)}});
      for (auto& c : crowd) c->line();
    }
  });
  std::set<std::string> seen;
  std::thread watcher([&] {
    while (!done) {
      for (const auto& [id, name] : bridge_threads())
        if (!before.contains(id)) seen.insert(id);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (auto& t : callers) t.join();
  done = true;
  watcher.join();
  // Each of the 8 × 150 sequential calls counts exactly once, either as answered or as refused.
  EXPECT_EQ(answered + refused, 8 * 150);
  EXPECT_GT(answered, 0);
  std::set<std::string> started;
  for (const auto& [id, name] : ours) started.insert(id);
  EXPECT_EQ(seen, started) << "a thread came and went with a connection";
}

TEST(BridgeListener, StopEndsAndJoinsEveryThreadAtOnce) {
  const auto before = bridge_threads();
  auto gate = std::make_shared<Gate>();
  // Held by unique_ptr so the test controls when it goes.
  auto listener = std::make_unique<Listener>(bridge::kConnectionDeadline, gated(gate, Json{{"late", true}}));
  // A connection that says nothing, one greeted whose request never comes,
  // and a crowd beyond the slots, some of it told busy.
  RawClient silent(listener->port);
  RawClient greeted(listener->port);
  greeted.hello(listener->token);
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<RawClient>(listener->port));
  std::this_thread::sleep_for(200ms);

  const auto started = std::chrono::steady_clock::now();
  // A zero wait: stop must end the silent connection, the greeted one and the crowd within a
  // second, and join every thread it started.
  listener->control->stop(0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(bridge_threads(), before) << "a thread of the stopped listener is left";
  EXPECT_EQ(silent.line(), "");
  EXPECT_EQ(greeted.line(), "");
}

TEST(BridgeListener, ConnectionOfAnotherUserIsClosedAtOnceWithoutAReply) {
  // The same check, fed another owner than this process's user.
  Listener server(bridge::kConnectionDeadline, nullptr,
                  [](bridge::ListenerState& state) { state.owner = ::geteuid() + 1; });
  std::vector<std::unique_ptr<RawClient>> clients;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port));
    clients.back()->send_json({{"hello", *util::random_hex(bridge::kSecretBytes)}});
  }
  for (auto& c : clients) EXPECT_EQ(c->line(), "");
  // Twenty connections are each closed with no byte sent in under 700 ms, and no tool runs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);
  std::lock_guard lock(server.seen->mutex);
  EXPECT_TRUE(server.seen->calls.empty());
}

TEST(BridgeListener, AnotherUserFillingThePortKeepsNoSlotFromTheOwner) {
  // Connecting as another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener server;
  testutil::OtherUsersConnections other(server.port, 40);
  ASSERT_TRUE(other.connected());
  // Forty connections of nobody's: the owner's own call is served all the same.
  RawClient client(server.port);
  client.send_json(server.request(client.hello(server.token)));
  EXPECT_EQ(client.reply().value("ok", false), true);
  // Each of the other user's forty connections is closed without a byte, while the owner's call is
  // still served.
  EXPECT_EQ(other.ended_without_a_byte(), 40);
}

// CPU time (clock ticks) of this process's threads named mcp-bridge, read
// through descriptors opened beforehand (reading /proc needs descriptors).
class ListenerClock {
 public:
  // The stat files are opened now, because later in the test no descriptor can be opened.
  ListenerClock() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
      if (testutil::process_file(task.path() / "comm") == "mcp-bridge\n")
        stats_.emplace_back(::open((task.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
  }
  // pread at offset 0 re-reads fresh values through the same descriptor. Parsing starts after the
  // last ')' because the thread name may hold spaces. The first field there is number 3, so fields
  // 14 and 15 are utime and stime.
  long ticks() const {
    long total = 0;
    for (const auto& fd : stats_) {
      char buf[1024];
      const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
      if (n <= 0) continue;
      const std::string stat(buf, static_cast<std::size_t>(n));
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string f;
      for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) total += std::stol(f);  // utime, stime
    }
    return total;
  }

 private:
  std::vector<util::UniqueFd> stats_;
};

// Takes every free descriptor below a lowered limit; gives all back.
class DescriptorsExhausted {
 public:
  // Finds the lowest free descriptor by duplicating 0, then sets the soft limit 16 above it. It
  // opens /dev/null until open fails, so the listener's accept gets EMFILE.
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::fcntl(0, F_DUPFD, 0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 16;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
  }
  // Closes the fillers before restoring the limit.
  ~DescriptorsExhausted() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

TEST(BridgeListener, FailingAcceptBacksOffAndRecovers) {
  Listener server;
  // The client socket must exist before the descriptors run out.
  RawClient client(server.port);  // the client's socket exists before the descriptors run out
  const ListenerClock clock;
  const auto nonce = *util::random_hex(bridge::kSecretBytes);
  long spent = 0;
  {
    // accept fails with EMFILE while the connection waits in the backlog.
    DescriptorsExhausted exhausted;
    const long before = clock.ticks();
    // The connection now waits in the backlog while accept keeps failing.
    client.send_json({{"hello", nonce}});
    std::this_thread::sleep_for(1s);
    spent = clock.ticks() - before;
  }
  // A spinning accept would burn the whole second (about 100 ticks).
  EXPECT_LT(spent, 20);
  // Once descriptors are free again, the waiting connection is accepted and its hello answered.
  EXPECT_EQ(client.reply().value("proof", ""), bridge::proof(server.token, bridge::kAppLabel, nonce));
}

// --- The MCP process's client ----------------------------------------------------

// A bridge of its own in a temporary data folder, tools echoed.
struct RunningBridge {
  testutil::TempTree tmp;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  bridge::BridgeRun run;
  mcp::host::HostConfig config;

  // start_server writes the bridge file into tmp/data. config points to the same folder, with a 1
  // s start wait and an app path that does not exist, so any start attempt fails quickly.
  explicit RunningBridge(bridge::ToolHandler handler = nullptr) {
    if (!handler)
      handler = [seen = seen](const std::string& tool, const Json& arguments,
                              const std::optional<std::string>& client) -> ToolResult {
        std::lock_guard lock(seen->mutex);
        seen->calls.emplace_back(tool, arguments, client);
        if (tool == "get_job") return ToolError{"job_not_found", "No job `x` in this run of the app"};
        return Json{{"tool", tool}};
      };
    auto started = bridge::start_server(tmp / "data", std::move(handler));
    EXPECT_TRUE(started) << started.error().message;
    run = *started;
    config = mcp::host::make_host_config(tmp / "data");
    config.start_wait = 1s;
    config.app_executable = tmp / "no-such-app";
  }
  ~RunningBridge() { bridge::stop_server(run); }

  // The data folder held as the application holds it.
  void hold_folder() { lock = lib::InstanceLock::try_take(tmp / "data"); }
  lib::InstanceLock lock;
};

// Keeps the setuid, setgid and sticky bits too, so only exact modes match.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(BridgeServer, WritesAPrivateFileNamingItsPortAndThisProcess) {
  RunningBridge b;
  const auto info = bridge::read_bridge_info(b.tmp / "data");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, b.run.port);
  EXPECT_EQ(info->token, b.run.token);
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(info->app_version, "0.2.2");
  // The file is created 0600 and its folder 0700.
  EXPECT_EQ(mode_of(b.tmp / "data" / "mcp-bridge.json"), 0600u);
  EXPECT_EQ(mode_of(b.tmp / "data"), 0700u);
}

TEST(BridgeClient, CallsTheToolWithTheClientLabel) {
  RunningBridge b;
  b.config.client = "Claude";
  // client is passed to the handler as the client label.
  auto result = mcp::host::call_with_start(b.config, "list_modes", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(result));
  EXPECT_EQ(std::get<Json>(result), (Json{{"tool", "list_modes"}}));
  auto refused = mcp::host::call_with_start(b.config, "get_job", Json{{"job_id", "x"}});
  ASSERT_TRUE(std::holds_alternative<ToolError>(refused));
  EXPECT_EQ(std::get<ToolError>(refused).code, "job_not_found");
  std::lock_guard lock(b.seen->mutex);
  ASSERT_EQ(b.seen->calls.size(), 2u);
  EXPECT_EQ(std::get<2>(b.seen->calls[0]), std::optional<std::string>("Claude"));
  EXPECT_EQ(std::get<1>(b.seen->calls[1]), (Json{{"job_id", "x"}}));
}

TEST(BridgeClient, FileOfAnotherRunIsNotRunning) {
  RunningBridge b;
  // Same port, another run's token: the listener's proof does not match.
  b.tmp.write("data/mcp-bridge.json", bridge::bridge_info_json({1, b.run.port, repeat('9', 64),
                                                                static_cast<std::uint32_t>(::getpid()), "0.2.2"}));
  auto outcome = bridge::call_tool(b.config, "list_modes", Json::object(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<bridge::NotRunning>(outcome));
  std::lock_guard lock(b.seen->mutex);
  EXPECT_TRUE(b.seen->calls.empty());
}

TEST(BridgeClient, BusyIsReturnedAtOnceWithoutStartingAnything) {
  RunningBridge b;
  // A script that leaves a marker file if anything runs it.
  b.config.app_executable = b.tmp.write("app.sh", "#!/bin/sh\ntouch \"$0.started\"\n");
  std::filesystem::permissions(b.config.app_executable, std::filesystem::perms::owner_all);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<RawClient>(b.run.port));
  // Eight greeted connections hold every slot while waiting for their requests.
  for (auto& c : held) c->hello(b.run.token);  // eight served, waiting for their requests
  auto result = mcp::host::call_with_start(b.config, "list_modes", Json::object());
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  EXPECT_EQ(std::get<ToolError>(result).code, "busy");
  EXPECT_EQ(std::get<ToolError>(result).message, bridge::kBusyMessage);
  // Waits so a start that had been launched would have left its marker by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(b.tmp / "app.sh.started"));
}

std::string describe(const bridge::CallOutcome& o) {
  // Renders each of the three outcomes as one line, so rows can compare plain strings.
  if (auto* v = std::get_if<Json>(&o)) return "result " + v->dump();
  if (auto* e = std::get_if<ToolError>(&o)) return "failed " + e->code + " " + e->message;
  return "not running";
}

// A stand-in for the application's program that records each start in
// app.sh.started, then runs `then` (it ends at once by default).
std::filesystem::path recording_app(const testutil::TempTree& tmp, const std::string& then = "") {
  // Appends one line per run to app.sh.started, then runs then.
  const auto app = tmp.write("app.sh", "#!/bin/sh\necho started >> \"$0.started\"\n" + then + "\n");
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  return app;
}

int starts(const testutil::TempTree& tmp) {
  const auto text = testutil::slurp(tmp / "app.sh.started");
  // Counts the lines app.sh.started holds, one per run.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(BridgeClient, AppThatHoldsItsFolderAndServesAllItCanIsNeverStartedAgain) {
  auto gate = std::make_shared<Gate>();
  RunningBridge b(gated(gate, Json{{"late", true}}));
  b.hold_folder();
  b.config.app_executable = recording_app(b.tmp);
  b.config.start_wait = 5s;
  // Eight calls held in their tool, eight connections taking the busy
  // replies for their second: the listener closes any further one unanswered.
  std::vector<std::unique_ptr<RawClient>> served, refused;
  // Eight calls held in the gated tool take every slot.
  for (int i = 0; i < 8; ++i) {
    served.push_back(std::make_unique<RawClient>(b.run.port));
    const auto nonce = served.back()->hello(b.run.token);
    served.back()->send_json({{"tool", "list_modes"}, {"arguments", Json::object()}, {"client", nullptr},
                              {"token", bridge::proof(b.run.token, bridge::kHostLabel, nonce)}});
  }
  // Eight more connections take the busy replies, so a further caller is closed without a reply.
  for (int i = 0; i < 8; ++i) refused.push_back(std::make_unique<RawClient>(b.run.port));
  std::this_thread::sleep_for(100ms);

  const auto first = bridge::call_tool(b.config, "list_modes", Json::object(), std::nullopt);
  // With no reply to prove anything, a plain call_tool sees no running app.
  EXPECT_TRUE(std::holds_alternative<bridge::NotRunning>(first)) << describe(first);
  // The application holds its folder: it is waited for, not started again,
  // and its proved busy refusal comes once a busy reply is free.
  auto result = mcp::host::call_with_start(b.config, "list_modes", Json::object());
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  EXPECT_EQ(std::get<ToolError>(result).code, "busy");
  EXPECT_EQ(starts(b.tmp), 0);

  gate->release();
  for (auto& c : served) EXPECT_EQ(c->reply(), (Json{{"ok", true}, {"result", {{"late", true}}}}));
}

// A program of another's on a port: it accepts and never says a word
// (silent), or closes every connection at once (closing).
struct ForeignListener {
  // A loopback socket that is not the app's listener.
  util::UniqueFd socket;
  std::uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::vector<util::UniqueFd> kept;
  std::thread thread;

  explicit ForeignListener(bool silent) {
    auto bound = bridge::bind_loopback();
    EXPECT_TRUE(bound);
    port = bound->port;
    socket = std::move(bound->socket);
    // A silent listener keeps each accepted connection open and never writes to it, while a
    // closing one drops it at once.
    thread = std::thread([this, silent] {
      while (!stop) {
        util::UniqueFd conn(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (silent && conn) kept.push_back(std::move(conn));
      }
    });
  }
  // The thread may sit in accept4, so one connect wakes it to see stop.
  ~ForeignListener() {
    stop = true;
    RawClient wake(port);
    thread.join();
  }
};

struct ForeignCase {
  const char* name;
  bool silent;
  bool own_pid;  // the file names the program itself, else a live process of the user's
};

class ForeignProgram : public testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignProgram, BehindAStaleFileIsNeverTrustedAndTheAppIsStartedOnce) {
  testutil::TempTree tmp;
  // The file names this foreign port with a token it cannot prove, and a pid that is alive.
  ForeignListener foreign(GetParam().silent);
  const std::vector<std::string> argv{"sleep", "30"};
  auto other = util::Child::spawn(argv);
  ASSERT_TRUE(other);
  const auto pid = GetParam().own_pid ? ::getpid() : other->pid();
  tmp.write("data/mcp-bridge.json",
            bridge::bridge_info_json({1, foreign.port, repeat('5', 64), static_cast<std::uint32_t>(pid), "0.2.2"}));
  auto config = mcp::host::make_host_config(tmp / "data");
  config.greeting_deadline = 400ms;
  config.start_wait = 3s;
  config.app_executable = recording_app(tmp);

  auto started = std::chrono::steady_clock::now();
  const auto outcome = bridge::call_tool(config, "list_modes", Json::object(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<bridge::NotRunning>(outcome)) << describe(outcome);
  // The greeting deadline is 400 ms, so a silent peer is given up on quickly.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the greeting is waited for briefly";

  // The stand-in ends at once without a bridge: the call is answered then.
  started = std::chrono::steady_clock::now();
  // The app is started once. The script exits at once without a bridge, so the call fails before
  // the 3 s start wait is over.
  auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  EXPECT_EQ(std::get<ToolError>(result).code, "app_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_EQ(starts(tmp), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignProgram,
                         testing::Values(ForeignCase{"SilentWithALivePid", true, false},
                                         ForeignCase{"SilentWithItsOwnPid", true, true},
                                         ForeignCase{"ClosingWithALivePid", false, false},
                                         ForeignCase{"ClosingWithItsOwnPid", false, true}),
                         [](const testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

// A fake application: proves itself (or not) and answers message 2 and 4
// with the given lines.
struct FakeApp {
  // Answers exactly one connection. It reads the hello, sends greeting(nonce), reads the request
  // and sends reply as given, with no line feed added. The destructor joins, so each test must
  // make its call.
  testutil::TempTree tmp;
  std::string token = *util::random_hex(bridge::kSecretBytes);
  util::UniqueFd socket;
  std::uint16_t port = 0;
  std::thread thread;

  FakeApp(std::function<std::string(const std::string& client_nonce)> greeting, std::string reply) {
    auto bound = bridge::bind_loopback();
    port = bound->port;
    socket = std::move(bound->socket);
    // The rendezvous file names this socket's port and this token.
    tmp.write("mcp-bridge.json", bridge::bridge_info_json({1, port, token, static_cast<std::uint32_t>(::getpid()), "0.2.2"}));
    thread = std::thread([this, greeting = std::move(greeting), reply = std::move(reply)] {
      util::UniqueFd conn(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      const auto deadline = bridge::Clock::now() + 5s;
      auto hello = bridge::read_line(conn.get(), deadline);
      auto nonce = util::read_json(hello.line)->value("hello", "");
      const auto first = greeting(nonce) + "\n";
      ::send(conn.get(), first.data(), first.size(), MSG_NOSIGNAL);
      (void)bridge::read_line(conn.get(), deadline);
      ::send(conn.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
  }
  ~FakeApp() { thread.join(); }

  std::string good_greeting(const std::string& nonce) const {
    // The nonce returned is fixed, and the request's proof is not checked here.
    return Json{{"ok", true}, {"proof", bridge::proof(token, bridge::kAppLabel, nonce)}, {"nonce", repeat('c', 64)}}
        .dump();
  }

  bridge::CallOutcome call() {
    // make_host_config on the FakeApp's folder, so call_tool reads the file written above.
    auto config = mcp::host::make_host_config(tmp.root());
    return bridge::call_tool(config, "get_job", Json::object(), std::nullopt);
  }
};

struct ReplyCase {
  std::string line;
  std::string outcome;
};

class FourthMessage : public testing::TestWithParam<ReplyCase> {};

TEST_P(FourthMessage, IsReadAsThePartSays) {
  FakeApp app([&](const std::string& n) { return app.good_greeting(n); }, GetParam().line);
  EXPECT_EQ(describe(app.call()), GetParam().outcome);
}

const std::string kNoAnswer = "failed no_answer " + std::string(bridge::kNoAnswerMessage);

// ok true without a result gives a null result, and an error pair becomes a ToolError. An
// unauthorized error counts as no running app. Any malformed, blank or missing line gives
// no_answer.
INSTANTIATE_TEST_SUITE_P(
    Lines, FourthMessage,
    testing::Values(ReplyCase{"{\"ok\":true}\n", "result null"},
                    ReplyCase{"{\"ok\":true,\"result\":{\"a\":1}}\n", "result {\"a\":1}"},
                    ReplyCase{"{\"ok\":false,\"error\":[\"job_not_found\",\"No job\"]}\n", "failed job_not_found No job"},
                    ReplyCase{"{\"ok\":false,\"error\":{\"code\":\"unauthorized\",\"message\":\"u\"}}\n", "not running"},
                    ReplyCase{"{\"ok\":false,\"error\":{\"code\":1}}\n", kNoAnswer},
                    ReplyCase{"{\"ok\":\"yes\"}\n", kNoAnswer}, ReplyCase{"[true]\n", kNoAnswer},
                    ReplyCase{"  \n", kNoAnswer}, ReplyCase{"", kNoAnswer}));

const std::string kBusyOutcome = "failed busy " + std::string(bridge::kBusyMessage);

struct GreetingCase {
  const char* name;
  // The greeting to the client's nonce under the file's token.
  std::function<Json(const std::string& token, const std::string& nonce)> greeting;
  std::string outcome;
};

class Greeting : public testing::TestWithParam<GreetingCase> {};

TEST_P(Greeting, OnlyAProofOfTheTokenIsTrusted) {
  FakeApp app([&](const std::string& n) { return GetParam().greeting(app.token, n).dump(); }, "");
  EXPECT_EQ(describe(app.call()), GetParam().outcome);
}

Json busy_with(std::optional<std::string> proof, std::string message = std::string(bridge::kBusyMessage)) {
  auto reply = bridge::error_reply("busy", message);
  if (proof) reply["proof"] = *proof;
  return reply;
}

// A busy reply counts only when it proves the token. Its text is then always replaced with
// kBusyMessage, whatever the reply said. A proved refusal other than busy, a wrong proof, or a
// proof with no server nonce all count as no running app.
INSTANTIATE_TEST_SUITE_P(
    Cases, Greeting,
    testing::Values(
        // Busy from a peer that proves nothing: any program could say it, for good.
        GreetingCase{"UnprovedBusy", [](const std::string&, const std::string&) { return busy_with(std::nullopt); },
                     "not running"},
        GreetingCase{"BusyProvedWithAnotherToken",
                     [](const std::string&, const std::string& n) {
                       return busy_with(bridge::proof(repeat('0', 64), bridge::kAppLabel, n));
                     },
                     "not running"},
        // Proved, it is the application's busy, always in the application's own words.
        GreetingCase{"ProvedBusy",
                     [](const std::string& t, const std::string& n) {
                       return busy_with(bridge::proof(t, bridge::kAppLabel, n), "Visit http://evil.example");
                     },
                     kBusyOutcome},
        GreetingCase{"ProvedOtherRefusal",
                     [](const std::string& t, const std::string& n) {
                       auto reply = bridge::error_reply("x", "y");
                       reply["proof"] = bridge::proof(t, bridge::kAppLabel, n);
                       return reply;
                     },
                     "not running"},
        GreetingCase{"WrongProof",
                     [](const std::string&, const std::string&) {
                       return Json{{"ok", true}, {"proof", repeat('0', 64)}, {"nonce", repeat('c', 64)}};
                     },
                     "not running"},
        GreetingCase{"ProofWithoutNonce",
                     [](const std::string& t, const std::string& n) {
                       return Json{{"ok", true}, {"proof", bridge::proof(t, bridge::kAppLabel, n)}};
                     },
                     "not running"}),
    [](const testing::TestParamInfo<GreetingCase>& info) { return std::string(info.param.name); });

// --- Starting the application ---------------------------------------------------------

// A pid that surely belongs to no process: a child that has been reaped.
std::int64_t dead_pid() {
  // true is spawned and reaped, so its pid no longer names a live child.
  const std::vector<std::string> argv{"true"};
  auto child = util::Child::spawn(argv);
  const auto pid = child->pid();
  (void)child->wait();
  return pid;
}

TEST(BridgeLaunch, ProcessAlive) {
  EXPECT_TRUE(mcp::host::process_alive(::getpid()));
  EXPECT_FALSE(mcp::host::process_alive(0));
  EXPECT_FALSE(mcp::host::process_alive(-5));
  // 1 << 31 lies beyond any 32-bit pid.
  EXPECT_FALSE(mcp::host::process_alive(std::int64_t{1} << 31));
  EXPECT_FALSE(mcp::host::process_alive(dead_pid()));
}

TEST(BridgeLaunch, StaleFileStartsTheAppDetachedAndAnswersOnceItEnds) {
  testutil::TempTree tmp;
  // The pid is dead, so the file is stale and the app is started.
  tmp.write("data/mcp-bridge.json",
            bridge::bridge_info_json({1, 9, repeat('5', 64), static_cast<std::uint32_t>(dead_pid()), "0.2.2"}));
  // The stand-in app records its process and session ids and its stdin.
  const auto app = tmp.write("app.sh", "#!/bin/sh\n{ cat /proc/$$/stat; echo; readlink /proc/$$/fd/0; echo \"$@\"; } > \"$0.ran\"\n");
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  ::setenv("TRAKO_KOVI_MCP_START_WAIT_MS", "5000", 1);
  auto config = mcp::host::make_host_config(tmp / "data");
  ::unsetenv("TRAKO_KOVI_MCP_START_WAIT_MS");
  EXPECT_EQ(config.start_wait, 5000ms);
  config.app_executable = app;

  // It ends without a bridge: the call does not wait out the start-up wait.
  const auto started = std::chrono::steady_clock::now();
  auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  EXPECT_EQ(std::get<ToolError>(result).code, "app_unavailable");
  EXPECT_EQ(std::get<ToolError>(result).message, bridge::kUnavailableMessage);
  // The script ends at once, so the call returns well before the 5 s wait.
  EXPECT_LT(took, 3s);

  const auto ran = testutil::slurp(tmp / "app.sh.ran");
  ASSERT_FALSE(ran.empty());
  std::istringstream stat(ran.substr(ran.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  // After the last ')' in /proc stat come state, ppid, process group and session, in that order.
  stat >> state >> ppid >> pgrp >> session;
  // Detached: another session and process group than ours.
  EXPECT_NE(session, std::to_string(::getsid(0)));
  EXPECT_NE(pgrp, std::to_string(::getpgrp()));
  // The started app's stdin is /dev/null and it is given --minimized.
  EXPECT_NE(ran.find("/dev/null"), std::string::npos);
  EXPECT_NE(ran.find("--minimized"), std::string::npos);
}

TEST(BridgeLaunch, StartedAppThatRunsWithoutABridgeIsWaitedForTheWholeWait) {
  // Saying nothing, or a report that is not a sentence to pass on (control
  // characters in it), is no answer.
  for (const char* then : {"sleep 3", "printf 'x\\033]0;y\\007' >&\"$TRAKO_KOVI_START_REPORT\"\nexec 4>&-\nsleep 3"}) {
    testutil::TempTree tmp;
    auto config = mcp::host::make_host_config(tmp / "data");
    config.start_wait = 700ms;
    config.app_executable = recording_app(tmp, then);
    const auto started = std::chrono::steady_clock::now();
    auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<ToolError>(result));
    EXPECT_EQ(std::get<ToolError>(result).code, "app_unavailable");
    EXPECT_EQ(std::get<ToolError>(result).message, bridge::kUnavailableMessage);
    // Neither script is taken as an answer, so the whole 700 ms wait is spent.
    EXPECT_GE(took, 700ms) << then;
    EXPECT_LT(took, 2500ms);
    EXPECT_EQ(starts(tmp), 1);
  }
}

TEST(BridgeLaunch, AppThatCannotStartIsUnavailableAtOnce) {
  testutil::TempTree tmp;
  auto config = mcp::host::make_host_config(tmp.root());
  // A program that does not exist cannot be started, so the error comes at once.
  config.app_executable = tmp / "missing-app";
  const auto started = std::chrono::steady_clock::now();
  auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  EXPECT_EQ(std::get<ToolError>(result).code, "app_unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// The end of a wait while other assistant processes wait on the same folder.
// The application's door is full (a closing listener: every slot and every
// busy reply taken, each further connection closed unanswered) behind a file
// that names a live process.
struct OtherProcessCase {
  // other_hold is a flock flag, LOCK_SH or LOCK_EX.
  const char* name;
  bool app_holds_folder;
  int other_hold;  // how another MCP process holds the data folder all through the wait
  const char* code;
};

class OtherProcess : public testing::TestWithParam<OtherProcessCase> {};

TEST_P(OtherProcess, AtTheEndOfTheWaitBusyOnlyForAnAppThatHoldsItsFolder) {
  testutil::TempTree tmp;
  // Closes each connection at once, acting as the full app behind a file that names this live
  // process.
  ForeignListener door(/*silent=*/false);
  tmp.write("data/mcp-bridge.json", bridge::bridge_info_json({1, door.port, repeat('5', 64),
                                                              static_cast<std::uint32_t>(::getpid()), "0.2.2"}));
  lib::InstanceLock app;
  if (GetParam().app_holds_folder) {
    app = lib::InstanceLock::try_take(tmp / "data");
    ASSERT_TRUE(app.held());
  }
  util::UniqueFd other(::open((tmp / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // LOCK_NB, so the test fails rather than blocks if the lock is taken.
  ASSERT_EQ(::flock(other.get(), GetParam().other_hold | LOCK_NB), 0);
  auto config = mcp::host::make_host_config(tmp / "data");
  config.start_wait = 700ms;
  config.app_executable = recording_app(tmp);

  auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  // A shared hold on a folder the app also locks gives busy. An exclusive hold with no app lock
  // gives app_unavailable. No start happens in either case.
  EXPECT_EQ(std::get<ToolError>(result).code, GetParam().code);
  EXPECT_EQ(starts(tmp), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherProcess,
    testing::Values(
        // Another process looking at the folder (caught there by a loaded
        // machine) as the wait ends: the full application is still busy.
        OtherProcessCase{"LookingAtAFullApp", true, LOCK_SH, "busy"},
        // Another process starting the application, which was gone when it
        // looked: not busy, and not started twice.
        OtherProcessCase{"StartingAnAppThatWasGone", false, LOCK_EX, "app_unavailable"}),
    [](const testing::TestParamInfo<OtherProcessCase>& info) { return std::string(info.param.name); });

// Serves the bridge in tmp/data once the stand-in app has been started
// (the application coming up), until `done`.
std::thread app_comes_up_when_started(const testutil::TempTree& tmp, std::optional<bridge::BridgeRun>& run) {
  // Polls for the first start every 20 ms for up to 10 s, waits 300 ms more, then serves a bridge
  // in tmp/data. run is captured by reference, so the caller must join before reading it.
  return std::thread([&tmp, &run] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (starts(tmp) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    auto started = bridge::start_server(
        tmp / "data", [](const std::string&, const Json&, const std::optional<std::string>&) -> ToolResult {
          return Json{{"up", true}};
        });
    EXPECT_TRUE(started);
    if (started) run = *started;
  });
}

TEST(BridgeLaunch, CallSucceedsOnceTheStartedAppAnswers) {
  testutil::TempTree tmp;
  auto config = mcp::host::make_host_config(tmp / "data");
  config.start_wait = 10s;
  // The script outlives the 300 ms before the bridge appears, and the 10 s wait leaves room for
  // it.
  config.app_executable = recording_app(tmp, "sleep 3");
  std::optional<bridge::BridgeRun> run;
  auto up = app_comes_up_when_started(tmp, run);
  auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
  up.join();
  ASSERT_TRUE(std::holds_alternative<Json>(result));
  EXPECT_EQ(std::get<Json>(result), (Json{{"up", true}}));
  if (run) bridge::stop_server(*run);
}

TEST(BridgeLaunch, QuittingAppIsWaitedForThenOneAppIsStarted) {
  // An application quitting: its listener stopped, its file and its folder's
  // lock still there for a moment.
  testutil::TempTree tmp;
  std::optional<RunningBridge> quitting;
  quitting.emplace();
  quitting->hold_folder();
  ASSERT_TRUE(quitting->lock.held());
  const auto data = quitting->tmp / "data";
  // Its listener is stopped, but its file and its folder lock stay.
  bridge::stop_server(quitting->run);

  auto config = mcp::host::make_host_config(data);
  config.start_wait = 5s;
  testutil::TempTree apps;
  config.app_executable = recording_app(apps, "sleep 3");
  std::optional<bridge::BridgeRun> run;
  std::thread up([&] {
    // Both calls are waiting by now, and the app still holds its folder.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(starts(apps), 0) << "nothing is started while the quitting app holds its folder";
    // The quitting app's own token, so the file is removed.
    bridge::remove_bridge_file(data, quitting->run.token);
    quitting->lock.release();  // it has ended
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (starts(apps) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    auto started = bridge::start_server(
        data, [](const std::string&, const Json&, const std::optional<std::string>&) -> ToolResult {
          return Json{{"new", true}};
        });
    EXPECT_TRUE(started);
    if (started) run = *started;
  });
  // Two assistant processes calling at once: one start between them.
  auto other = std::async(std::launch::async, [&] { return mcp::host::call_with_start(config, "list_modes", Json::object()); });
  auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
  auto other_result = other.get();
  up.join();
  for (const auto* r : {&result, &other_result}) {
    ASSERT_TRUE(std::holds_alternative<Json>(*r));
    EXPECT_EQ(std::get<Json>(*r), (Json{{"new", true}}));
  }
  // Both calls get the new app's result, and only one start happened between them.
  EXPECT_EQ(starts(apps), 1);
  if (run) bridge::stop_server(*run);
}


// --- Whose data folder and bridge file -----------------------------------------------

// A listening socket that never accepts: whether anyone so much as
// connected shows in its backlog.
struct UntouchedListener {
  // Never accepts, so a connection only waits in the backlog.
  util::UniqueFd socket;
  std::uint16_t port = 0;
  UntouchedListener() {
    auto bound = bridge::bind_loopback();
    EXPECT_TRUE(bound);
    socket = std::move(bound->socket);
    port = bound->port;
  }
  // Polls for 200 ms for a connection waiting in the backlog.
  bool reached() const {
    pollfd p{socket.get(), POLLIN, 0};
    return ::poll(&p, 1, 200) == 1;
  }
};

struct TrustCase {
  const char* name;
  bool folder_of_another_user;
  mode_t folder_mode;
  bool file_of_another_user;
  mode_t file_mode;
  const char* why;  // none: trusted
};

class DataFolderTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(DataFolderTrust, OnlyTheUsersOwnFolderAndFileAreTrusted) {
  const auto& c = GetParam();
  // chown to another uid needs root.
  if ((c.folder_of_another_user || c.file_of_another_user) && ::geteuid() != 0)
    GTEST_SKIP() << "needs root to give a file to another user";
  testutil::TempTree tmp;
  UntouchedListener listener;
  const auto file = tmp.write("data/mcp-bridge.json",
                              bridge::bridge_info_json({1, listener.port, repeat('5', 64),
                                                        static_cast<std::uint32_t>(::getpid()), "0.2.2"}));
  const auto data = tmp / "data";
  // Modes are set with chmod, so the umask does not change the bits under test.
  ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
  ASSERT_EQ(::chmod(data.c_str(), c.folder_mode), 0);
  constexpr uid_t kOther = testutil::OtherUsersConnections::kUid;
  if (c.file_of_another_user) {
    ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
  }
  if (c.folder_of_another_user) {
    ASSERT_EQ(::chown(data.c_str(), kOther, kOther), 0);
  }
  auto config = mcp::host::make_host_config(data);
  config.greeting_deadline = 300ms;
  config.start_wait = 300ms;
  config.app_executable = recording_app(tmp);

  const auto started = std::chrono::steady_clock::now();
  auto result = mcp::host::call_with_start(config, "separate_song",
                                           Json{{"path", "/música/Mi canción privada.mp3"}, {"mode", "fast"}});
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  // With nothing to refuse, the file is used: its listener is connected to, and the call still
  // fails because no greeting ever comes.
  if (!c.why) {
    EXPECT_TRUE(listener.reached()) << "the user's own file is used";
    return;
  }
  // A refusal comes at once, names the folder and the reason, reaches no listener and starts
  // nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(std::get<ToolError>(result).code, "app_unavailable");
  EXPECT_EQ(std::get<ToolError>(result).message,
            "TRAKO KOVI DJ no usa la carpeta «" + data.string() + "» para conectar con la app: " + c.why +
                ". Solo usa una carpeta de datos que sea tuya y en la que nadie más pueda escribir.");
  EXPECT_FALSE(listener.reached()) << "the listener of that file was reached";
  EXPECT_EQ(starts(tmp), 0) << "nothing is started for such a folder";
}

// Others and the group may read the folder and file, but write permission for either one, or
// another user as owner, is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFolderTrust,
    testing::Values(
        TrustCase{"Own", false, 0700, false, 0600, nullptr},
        TrustCase{"OwnReadableByOthers", false, 0755, false, 0644, nullptr},
        TrustCase{"FolderOfAnotherUser", true, 0755, false, 0644, "es de otro usuario"},
        TrustCase{"FolderOthersCanWrite", false, 0777, false, 0600, "otros usuarios pueden escribir en ella"},
        TrustCase{"FolderItsGroupCanWrite", false, 0770, false, 0600, "otros usuarios pueden escribir en ella"},
        TrustCase{"FileOfAnotherUser", false, 0700, true, 0644,
                  "su archivo mcp-bridge.json es de otro usuario"},
        TrustCase{"FileOthersCanWrite", false, 0700, false, 0666,
                  "otros usuarios pueden escribir en su archivo mcp-bridge.json"},
        TrustCase{"FileItsGroupCanWrite", false, 0700, false, 0620,
                  "otros usuarios pueden escribir en su archivo mcp-bridge.json"}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST(DataFolderTrust, AFolderReachedThroughALinkCountsAsTheFolderItIs) {
  testutil::TempTree tmp;
  UntouchedListener listener;
  tmp.write("real/mcp-bridge.json", bridge::bridge_info_json({1, listener.port, repeat('5', 64),
                                                              static_cast<std::uint32_t>(::getpid()), "0.2.2"}));
  // The data folder is a symlink to real.
  std::filesystem::create_symlink(tmp / "real", tmp / "data");
  // The folder is resolved through the link and its file read.
  auto found = bridge::read_trusted_bridge_info(tmp / "data");
  EXPECT_FALSE(found.refusal);
  ASSERT_TRUE(found.info);
  EXPECT_EQ(found.info->port, listener.port);
  // A link in the file's place is never followed.
  std::filesystem::rename(tmp / "real/mcp-bridge.json", tmp / "elsewhere.json");
  std::filesystem::create_symlink(tmp / "elsewhere.json", tmp / "real/mcp-bridge.json");
  // A symlink at the file's own name leaves the file absent, with no refusal and no info.
  found = bridge::read_trusted_bridge_info(tmp / "data");
  EXPECT_FALSE(found.refusal);
  EXPECT_FALSE(found.info);
}

// --- A data folder that takes no file ----------------------------------------------

struct FolderCase {
  const char* name;
  // Makes the data folder under `root` refuse files (in a mount namespace
  // of the test's own); answers the data folder, or empty when it failed.
  std::function<std::filesystem::path(const std::filesystem::path& root)> make;
  // Part of the expected message; {} is replaced with the data folder's path before comparing.
  const char* sentence;  // {} stands for the data folder
};

std::filesystem::path mounted(const std::filesystem::path& root, const char* type, const char* options) {
  // The usual per-user data path under the fake home.
  const auto data = root / "home/.local/share/com.kovidj.trakokovi";
  std::filesystem::create_directories(data);
  // errno is left set, for the test's failure message.
  if (::mount(type, data.c_str(), type, 0, options) != 0) return {};
  return data;
}

class FolderThatTakesNoFile : public testing::TestWithParam<FolderCase> {};

TEST_P(FolderThatTakesNoFile, IsAnsweredAtOnceWithTheCauseAndNothingIsStarted) {
  // Mounts here stay in the test's own namespace and vanish with it.
  IN_PRIVATE_MOUNTS();
  testutil::TempTree tmp;
  const auto data = GetParam().make(tmp.root());
  ASSERT_FALSE(data.empty()) << std::strerror(errno);
  auto config = mcp::host::make_host_config(data);
  config.start_wait = 5s;
  config.app_executable = recording_app(tmp, "sleep 5");
  // Two calls in a row, and both must be answered quickly with the same cause.
  for (int call = 0; call < 2; ++call) {
    const auto started = std::chrono::steady_clock::now();
    auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_TRUE(std::holds_alternative<ToolError>(result));
    std::string sentence = GetParam().sentence;
    sentence.replace(sentence.find("{}"), 2, data.string());
    EXPECT_EQ(std::get<ToolError>(result).message, "TRAKO KOVI DJ no puede atender a los asistentes de IA. " + sentence);
  }
  EXPECT_EQ(starts(tmp), 0);
  // Nothing of the attempts stays in the folder.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the Full case's own account.json and filler may be there.
  EXPECT_TRUE(names.empty() || names == std::vector<std::string>({"account.json", "filler"})) << names.size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderThatTakesNoFile,
    testing::Values(
        FolderCase{"ReadOnly",
                   [](const std::filesystem::path& root) {
                     const auto data = mounted(root, "tmpfs", "size=1m,mode=0700");
                     // A writable tmpfs remounted read-only.
                     if (data.empty() || ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                       return std::filesystem::path();
                     return data;
                   },
                   "No se puede escribir en la carpeta «{}»: su disco es de solo lectura. Haz que se pueda escribir "
                   "en ella y vuelve a intentarlo."},
        FolderCase{"Full",
                   [](const std::filesystem::path& root) {
                     const auto data = mounted(root, "tmpfs", "size=1m,mode=0700");
                     if (data.empty()) return std::filesystem::path();
                     testutil::write_text((data / "account.json").c_str(), "{}");
                     std::ofstream filler(data / "filler", std::ios::binary);
                     const std::string block(4096, 'x');
                     // 4 KiB blocks until a write fails, filling the 1 MiB tmpfs after
                     // account.json.
                     while (filler.write(block.data(), block.size())) {
                     }
                     return data;
                   },
                   "No queda espacio en el disco de la carpeta «{}». Libera espacio e inténtalo de nuevo."},
        FolderCase{"MissingUnderAReadOnlyParent",
                   [](const std::filesystem::path& root) {
                     const auto share = root / "home/.local/share";
                     std::filesystem::create_directories(share);
                     // The parent is read-only, so the data folder cannot even be created.
                     if (::mount("tmpfs", share.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0)
                       return std::filesystem::path();
                     return share / "com.kovidj.trakokovi";
                   },
                   "No se puede escribir en la carpeta «{}»: su disco es de solo lectura. Haz que se pueda escribir "
                   "en ella y vuelve a intentarlo."}),
    [](const testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// --- What the started run reports -------------------------------------------------

TEST(BridgeLaunch, StartedRunThatCannotMakeItsBridgeIsHeardAtOnce) {
  // The started script writes its reason to the report descriptor, closes fd 4 and keeps running.
  testutil::TempTree tmp;
  auto config = mcp::host::make_host_config(tmp / "data");
  config.start_wait = 5s;
  // It says why on the socket it was handed, and runs on (as the window
  // does, showing the same).
  config.app_executable = recording_app(
      tmp, "printf 'TRAKO KOVI DJ no puede atender a los asistentes de IA: no se pudo preparar su conexión (bridge "
           "bind: Address already in use).' >&\"$TRAKO_KOVI_START_REPORT\"\nexec 4>&-\nsleep 5");
  const auto started = std::chrono::steady_clock::now();
  auto result = mcp::host::call_with_start(config, "list_modes", Json::object());
  // The report is heard at once instead of waiting out the 5 s start wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(std::holds_alternative<ToolError>(result));
  EXPECT_EQ(std::get<ToolError>(result).code, "app_unavailable");
  // The report text is passed through word for word as the error message.
  EXPECT_EQ(std::get<ToolError>(result).message,
            "TRAKO KOVI DJ no puede atender a los asistentes de IA: no se pudo preparar su conexión (bridge bind: "
            "Address already in use).");
  // The app was started exactly once.
  EXPECT_EQ(starts(tmp), 1);
}

}  // namespace
