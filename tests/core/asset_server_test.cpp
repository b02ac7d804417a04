// SPDX-License-Identifier: MIT
// The asset scope over loopback HTTP, asked with libcurl: ranges, the
// per-run secret, the scope's refusals, CORS for the page's origin only,
// the bind address and sockets no child inherits; and with raw sockets, the
// peers that trickle bytes or never send the secret, which must not keep
// the page out, and FIFOs and devices, which must not block a thread.
#include "lib/asset_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "lib/asset_scope.h"
#include "util/child_process.h"
#include "util/json_read.h"
#include "temp_tree.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

constexpr const char* kPage = "app://localhost";

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  long new_connections = 0;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

// One curl handle: requests on it share a kept-alive connection.
class Client {
 public:
  explicit Client(long timeout_s = 20) : curl_(curl_easy_init()), timeout_s_(timeout_s) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply ask(const std::string& url, const std::vector<std::string>& headers = {}, const std::string& method = "GET") {
    Reply r;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, timeout_s_);
    if (method == "HEAD") curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    else if (method != "GET") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
    const CURLcode code = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code) << " for " << url;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.new_connections);
    return r;
  }

 private:
  static size_t on_body(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }
  static size_t on_header(char* p, size_t s, size_t n, void* out) {
    std::string line(p, s * n);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n ") + 1);
      (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return s * n;
  }

  CURL* curl_;
  long timeout_s_;
};

class Server : public testing::Test {
 protected:
  void SetUp() override {
    std::string bytes;
    for (int i = 0; i < 1024; ++i) bytes += static_cast<char>(i % 256);
    stem_ = t.write("job/stems/stem one.bin", bytes);
    ASSERT_TRUE(scope_->allow_directory(t / "job").ok());
    auto s = AssetServer::start(scope_, {kPage});
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
  }

  TempTree t;
  std::shared_ptr<CanonicalAssetScope> scope_ = std::make_shared<CanonicalAssetScope>();
  std::unique_ptr<AssetServer> server_;
  Client client_;
  fs::path stem_;
};

TEST_F(Server, AnAllowedFileWholeAndByRange) {
  struct Case {
    const char* range;
    long status;
    std::size_t length;
    int first;  // the first byte's value
    const char* content_range;
  };
  const Case cases[] = {
      {nullptr, 200, 1024, 0, ""},
      {"bytes=0-99", 206, 100, 0, "bytes 0-99/1024"},
      {"bytes=1000-", 206, 24, 232, "bytes 1000-1023/1024"},
      {"bytes=-10", 206, 10, 1014 % 256, "bytes 1014-1023/1024"},
      {"bytes=-5000", 206, 1024, 0, "bytes 0-1023/1024"},
      {"bytes=1000-5000", 206, 24, 232, "bytes 1000-1023/1024"},
      {"bytes=1023-1023", 206, 1, 255, "bytes 1023-1023/1024"},
      {"bytes=1024-", 416, 0, -1, "bytes */1024"},
      {"bytes=-0", 416, 0, -1, "bytes */1024"},
      // Ignored: the whole file.
      {"bytes=9-1", 200, 1024, 0, ""},
      {"bytes=0-1,5-6", 200, 1024, 0, ""},
      {"items=0-1", 200, 1024, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "no range");
    std::vector<std::string> headers;
    if (c.range) headers.push_back(std::string("Range: ") + c.range);
    const Reply r = client_.ask(server_->url_for(stem_), headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.length);
    if (c.first >= 0 && !r.body.empty()) {
      EXPECT_EQ(static_cast<unsigned char>(r.body[0]), c.first);
    }
    EXPECT_EQ(r.header("content-range"), c.content_range);
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
  }
}

TEST_F(Server, HeadGivesTheHeadersAlone) {
  Reply r = client_.ask(server_->url_for(stem_), {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "1024");
  EXPECT_TRUE(r.body.empty());
  r = client_.ask(server_->url_for(stem_), {"Range: bytes=0-99"}, "HEAD");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("content-length"), "100");
  EXPECT_EQ(r.header("content-range"), "bytes 0-99/1024");
  EXPECT_EQ(client_.ask(server_->url_for(stem_), {}, "POST").status, 405);
}

TEST_F(Server, RequestsShareOneKeptAliveConnection) {
  EXPECT_EQ(client_.ask(server_->url_for(stem_), {"Range: bytes=0-9"}).new_connections, 1);
  EXPECT_EQ(client_.ask(server_->url_for(stem_)).new_connections, 0);
  EXPECT_EQ(client_.ask(server_->url_for(t / "elsewhere.bin")).new_connections, 0) << "a refusal keeps it too";
  const Reply r = client_.ask(server_->url_for(stem_), {"Range: bytes=5-6"});
  EXPECT_EQ(r.new_connections, 0);
  EXPECT_EQ(r.body, std::string("\x05\x06"));
}

TEST_F(Server, OnlyWhatTheScopeAllows) {
  t.write("secret.txt", "secret");
  t.write("job-2/stems/vocals.wav", "x");
  fs::create_symlink(t / "secret.txt", t / "job/stems/escape.bin");
  t.mkdir("job/stems/folder");
  struct Case {
    fs::path path;
    long status;
  };
  const Case cases[] = {
      {stem_, 200},
      {t / "job/stems/../stems/stem one.bin", 200},
      {t / "secret.txt", 403},
      {t / "job/../secret.txt", 403},
      {t / "job-2/stems/vocals.wav", 403},
      {t / "job/stems/escape.bin", 403},  // a link inside that leads out
      {t / "job/stems/missing.bin", 403},
      {t / "job/stems/folder", 404},  // inside, but a folder is never listed
      {"job/stems/stem one.bin", 404},  // not absolute
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Reply r = client_.ask(server_->url_for(c.path));
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // Allowed later, served at once.
  ASSERT_TRUE(scope_->allow_file(t / "secret.txt").ok());
  const Reply r = client_.ask(server_->url_for(t / "secret.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "secret");
}

TEST_F(Server, NothingWithoutThisRunsSecret) {
  const std::string good = server_->url_for(stem_);
  const std::string origin = server_->origin();
  const std::string secret = server_->base_url().substr(origin.size() + 1, 64);
  ASSERT_EQ(server_->base_url(), origin + "/" + secret + "/");
  std::string flipped = secret;
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  const std::string path = good.substr(server_->base_url().size());
  for (const std::string& url : {origin + "/" + flipped + "/" + path, origin + "/" + secret.substr(0, 63) + "/" + path,
                                 origin + "/" + path, origin + "/", origin + "/" + secret}) {
    SCOPED_TRACE(url);
    const Reply r = client_.ask(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(client_.ask(good).status, 200);

  auto other = AssetServer::start(scope_, {kPage});
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->base_url(), server_->base_url()) << "another run, another secret and port";
  EXPECT_EQ(client_.ask((*other)->origin() + "/" + secret + "/" + path).status, 404);
}

TEST_F(Server, AddressesKeepAnyFileName) {
  const fs::path song = t.write("job/stems/mi canción #1 (50%)?.flac", "fLaC");
  const std::string url = server_->url_for(song);
  EXPECT_EQ(url.find(' '), std::string::npos);
  EXPECT_EQ(url.find('#'), std::string::npos);
  EXPECT_EQ(url.find('?'), std::string::npos);
  const Reply r = client_.ask(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "fLaC");
  // The page's encodeURIComponent leaves some marks as they are.
  t.write("job/it's (live)!.flac", "live");
  const Reply live = client_.ask(server_->url_for(t / "job") + "%2Fit's%20(live)!.flac");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "live");
  EXPECT_EQ(client_.ask(server_->base_url() + "%2Fno%2").status, 400);
  EXPECT_EQ(client_.ask(server_->base_url() + "%2Fa%00b").status, 400);
}

TEST_F(Server, ContentTypesOfMedia) {
  const std::pair<const char*, const char*> types[] = {
      {"vocals.flac", "audio/flac"}, {"drums.wav", "audio/wav"},   {"bass.mp3", "audio/mpeg"},
      {"MIX.FLAC", "audio/flac"},    {"other.m4a", "audio/mp4"},   {"cover.png", "image/png"},
      {"notes.bin", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    const Reply r = client_.ask(server_->url_for(t.write(std::string("job/") + name, "x")));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), type);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

TEST_F(Server, CorsForThePageOriginOnly) {
  const std::string url = server_->url_for(stem_);
  Reply r = client_.ask(url, {std::string("Origin: ") + kPage, "Range: bytes=0-1"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("access-control-allow-origin"), kPage);
  EXPECT_NE(r.header("access-control-expose-headers").find("Content-Range"), std::string::npos);
  r = client_.ask(server_->url_for(t / "elsewhere"), {std::string("Origin: ") + kPage});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.header("access-control-allow-origin"), kPage) << "the page can read a refusal";
  for (const char* origin : {"https://example.com", "http://127.0.0.1:1421", "null"}) {
    SCOPED_TRACE(origin);
    r = client_.ask(url, {std::string("Origin: ") + origin});
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    EXPECT_EQ(r.header("vary"), "Origin");
  }
  EXPECT_FALSE(client_.ask(url).has("access-control-allow-origin"));

  r = client_.ask(url, {std::string("Origin: ") + kPage, "Access-Control-Request-Method: GET",
                        "Access-Control-Request-Headers: range"},
                  "OPTIONS");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("access-control-allow-origin"), kPage);
  EXPECT_EQ(r.header("access-control-allow-methods"), "GET, HEAD");
  EXPECT_EQ(r.header("access-control-allow-headers"), "Range");
  r = client_.ask(url, {"Origin: https://example.com", "Access-Control-Request-Method: GET"}, "OPTIONS");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(r.has("access-control-allow-origin"));
}

// Lines of /proc/net/tcp whose local port is `port`: local address, state
// and socket inode.
struct TcpEntry {
  std::string local_address;
  std::string state;
  std::string inode;
  unsigned long queued = 0;  // of a listening socket: connections waiting to be accepted
};
std::vector<TcpEntry> tcp_entries(std::uint16_t port) {
  std::vector<TcpEntry> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.size() > 5 && local.substr(local.size() - 4) == hex_port)
      out.push_back({local.substr(0, local.size() - 5), state, inode,
                     std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16)});
  }
  return out;
}

TEST_F(Server, ListensOnTheLoopbackAddressOnly) {
  EXPECT_EQ(server_->origin(), "http://127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_NE(server_->port(), 0);
  const auto entries = tcp_entries(server_->port());
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    EXPECT_EQ(e.local_address, "0100007F");  // 127.0.0.1
  }
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const TcpEntry& e) { return e.state == "0A"; }))
      << "listening";
}

TEST_F(Server, NoChildInheritsItsSockets) {
  ASSERT_EQ(client_.ask(server_->url_for(stem_)).status, 200);  // a connection stays open
  std::set<std::string> server_sockets;
  for (const auto& e : tcp_entries(server_->port())) server_sockets.insert("socket:[" + e.inode + "]");
  ASSERT_GE(server_sockets.size(), 2u) << "the listener and the accepted connection";

  FILE* child = ::popen("ls -l /proc/self/fd", "r");
  ASSERT_NE(child, nullptr);
  std::string listing;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, child)) listing.append(buf, n);
  ::pclose(child);
  ASSERT_NE(listing.find("/proc/"), std::string::npos) << listing;
  for (const auto& s : server_sockets) EXPECT_EQ(listing.find(s), std::string::npos) << s << " in\n" << listing;
}

TEST_F(Server, StoppingEndsOpenConnections) {
  Client idle;
  ASSERT_EQ(idle.ask(server_->url_for(stem_)).status, 200);  // kept alive, waiting for more
  const auto port = server_->port();
  server_.reset();  // returns only once every connection's thread has ended
  for (const auto& e : tcp_entries(port)) EXPECT_NE(e.state, "0A");
}

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A raw TCP connection to the server, for peers no browser would be.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), since_(Clock::now()) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Reads whatever arrives until the server closes the connection or
  // `deadline` passes; the time of the close, if it came.
  std::optional<Clock::time_point> read_until_closed(Clock::time_point deadline) {
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return Clock::now();
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until what arrived holds `text`; false when the server closed
  // the connection or `deadline` passed first.
  bool read_until_seen(std::string_view text, Clock::time_point deadline) {
    char buf[4096];
    while (received_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }
  Clock::time_point since() const { return since_; }

 private:
  int fd_;
  bool connected_ = false;
  Clock::time_point since_;
  std::string received_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Forty peers that each sent one byte and then wait (as slowly as one byte
// every 20 s) would hold all 32 slots for good; the page's request still gets
// its answer at once, and every one of them loses its slot within a few
// seconds. A peer that asks without the secret is closed after its answer,
// and a kept-alive connection of the page after a few idle seconds.
TEST_F(Server, SlowPeersAndPeersWithoutTheSecretHoldNoSlot) {
  std::vector<std::unique_ptr<Peer>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Peer>(server_->port()));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("G");
  }
  std::this_thread::sleep_for(200ms);  // every slot taken

  const auto asked = Clock::now();
  Client page(5);
  const Reply r = page.ask(server_->url_for(stem_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1024u);
  EXPECT_LT(seconds(Clock::now() - asked), 1.0) << "the page waited for a slot";

  Peer without(server_->port());
  without.send("GET /" + std::string(64, '0') + "/%2Fetc%2Fpasswd HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto closed_without = without.read_until_closed(Clock::now() + 2s);
  ASSERT_TRUE(closed_without) << "a peer without the secret kept its connection";
  EXPECT_TRUE(without.received().starts_with("HTTP/1.1 404 ")) << without.received();
  EXPECT_NE(without.received().find("Connection: close"), std::string::npos) << without.received();

  Peer kept(server_->port());
  const std::string path = server_->url_for(stem_).substr(server_->origin().size());
  kept.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");

  // A head has a few seconds to arrive; an idle connection as long.
  const auto limit = Clock::now() + 9s;
  for (auto& peer : slow) {
    const auto closed = peer->read_until_closed(limit);
    ASSERT_TRUE(closed) << "a slow peer kept its slot";
    EXPECT_LT(seconds(*closed - peer->since()), 7.0);
  }
  const auto closed_kept = kept.read_until_closed(limit);
  ASSERT_TRUE(closed_kept) << "an idle kept-alive connection stayed";
  EXPECT_TRUE(kept.received().starts_with("HTTP/1.1 200 ")) << kept.received().substr(0, 200);
  EXPECT_GT(seconds(*closed_kept - kept.since()), 2.0) << "closed before it had a chance to ask again";
}

// Peers without the secret that never send a byte and connect again the
// moment the server drops them, one thread each.
class Flood {
 public:
  Flood(std::uint16_t port, int peers) {
    for (int i = 0; i < peers; ++i) threads_.emplace_back([this, port] { peer(port); });
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  int connected() const { return connected_; }
  int connects() const { return connects_; }

 private:
  void peer(std::uint16_t port) {
    while (!stop_) {
      Peer p(port);
      if (!p.connected()) continue;
      ++connects_;
      ++connected_;
      while (!stop_ && !p.read_until_closed(Clock::now() + 100ms)) {
      }
      --connected_;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> connected_{0};
  std::atomic<int> connects_{0};
  std::vector<std::thread> threads_;
};

// One request of the page on a connection of its own, its head sent `delay`
// after the connect: what came back, and how long after the connect began
// the head had surely gone out (on a busy machine the thread may send it
// much later than asked).
struct PageRound {
  std::string status{};  // the reply's status line, or what came instead
  std::string head{};    // the reply's head
  Clock::duration sent_within{};
};
PageRound page_request(std::uint16_t port, const std::string& path, std::chrono::milliseconds delay) {
  Peer page(port);
  if (!page.connected()) return {"no connection"};
  std::this_thread::sleep_for(delay);
  page.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(kPage) +
            "\r\nConnection: close\r\n\r\n");
  PageRound round{"", "", Clock::now() - page.since()};
  if (!page.read_until_closed(Clock::now() + 10s)) round.status = "no end within 10 s";
  else round.status = page.received().substr(0, page.received().find("\r\n"));
  round.head = page.received().substr(0, page.received().find("\r\n\r\n"));
  return round;
}

class FloodedServer : public Server, public testing::WithParamInterface<int> {};

// Forty silent peers that connect again at once take every slot over and
// over. A newcomer is not given up before it has had its chance to send its
// head, so every request of the page whose head went out within 200 ms of
// its connect is answered with the file; one that comes later, whose
// connection may have been given up for a newcomer meanwhile, is answered
// with the file or with a status the page tries again, never with a closed
// connection. Each round is judged by when its head went out, not by the
// delay it was given: at a load of 80 on 8 cores the test's own thread,
// kept from a processor, sent a head asked for at 20 ms after 417 ms.
TEST_P(FloodedServer, EveryPageRequestIsAnswered) {
  const auto delay = std::chrono::milliseconds(GetParam());
  constexpr auto kInTime = 200ms;
  const bool asked_late = delay >= kInTime;
  Flood flood(server_->port(), 40);
  const auto deadline = Clock::now() + 10s;
  while (flood.connected() < 40 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(flood.connected(), 40) << "the flood did not take the slots";

  const std::string path = server_->url_for(stem_).substr(server_->origin().size());
  const int before = flood.connects();
  // Fifteen rounds of the kind asked for; rounds of the other kind (a head
  // late for want of a processor) are judged too.
  int judged = 0;
  for (int i = 0; judged < 15 && i < 60; ++i) {
    const PageRound r = page_request(server_->port(), path, delay);
    const bool in_time = r.sent_within < kInTime;
    if (in_time != asked_late) ++judged;
    if (r.status == "HTTP/1.1 200 OK") continue;
    EXPECT_FALSE(in_time) << i << ": a head sent " << seconds(r.sent_within) << " s after its connect got " << r.head;
    EXPECT_EQ(r.status, "HTTP/1.1 503 Service Unavailable") << i << ": a head sent " << seconds(r.sent_within)
                                                             << " s after its connect";
    EXPECT_NE(r.head.find("\r\nRetry-After: "), std::string::npos) << r.head;
    EXPECT_NE(r.head.find(fmt::format("\r\nAccess-Control-Allow-Origin: {}\r\n", kPage)), std::string::npos)
        << "the page cannot read it: " << r.head;
  }
  EXPECT_EQ(judged, 15) << "of 60 rounds, too few heads went out " << (asked_late ? "late" : "in time");
  EXPECT_GT(flood.connects(), before) << "the flood stood still";
  EXPECT_GE(flood.connected(), 32) << "the flood was no longer there";
}

INSTANTIATE_TEST_SUITE_P(HeadAfter, FloodedServer, testing::Values(0, 5, 20, 50, 500),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// Through a flood, a head that comes in parts keeps its slot once its
// request line shows the secret, however late the rest comes; a request
// line with another secret keeps nothing.
TEST_F(Server, AHeadInPartsKeepsItsSlotByItsRequestLine) {
  Flood flood(server_->port(), 40);
  const auto deadline = Clock::now() + 10s;
  while (flood.connected() < 40 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(flood.connected(), 40) << "the flood did not take the slots";

  const std::string path = server_->url_for(stem_).substr(server_->origin().size());
  const std::string other = "/" + std::string(64, '0') + path.substr(path.find('/', 1));
  for (const auto& [target, answered] : {std::pair{path, true}, std::pair{other, false}}) {
    for (int i = 0; i < 3; ++i) {
      Peer page(server_->port());
      ASSERT_TRUE(page.connected());
      page.send("GET " + target + " HTTP/1.1\r\n");
      std::this_thread::sleep_for(1000ms);  // many times the grace of a silent peer
      page.send("Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(page.read_until_closed(Clock::now() + 10s)) << target;
      // The other line gives up its slot before its head is whole: told
      // to try again, never served.
      const std::string status = answered ? "HTTP/1.1 200 " : "HTTP/1.1 503 ";
      EXPECT_TRUE(page.received().starts_with(status)) << i << ": " << page.received().substr(0, 200);
    }
  }
}

// While the page's own kept-alive connections hold every slot, newcomers
// wait in the listen backlog, which is long enough for hundreds of them,
// and the page's next request is answered once a slot frees up.
TEST_F(Server, WhenThePageHoldsEverySlotNewcomersWaitForOne) {
  const std::string path = server_->url_for(stem_).substr(server_->origin().size());
  std::vector<std::unique_ptr<Peer>> page;
  for (int i = 0; i < 32; ++i) {
    page.push_back(std::make_unique<Peer>(server_->port()));
    page.back()->send("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Each answered and kept alive.
  for (auto& p : page) {
    ASSERT_TRUE(p->read_until_seen("\r\n\r\n", Clock::now() + 2s)) << p->received();
    EXPECT_TRUE(p->received().starts_with("HTTP/1.1 200 ")) << p->received();
    EXPECT_NE(p->received().find("Connection: keep-alive"), std::string::npos) << p->received();
  }

  // More connections at once than a backlog of a few dozen holds.
  constexpr int kWaiting = 300;
  std::vector<int> waiting;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server_->port());
  for (int i = 0; i < kWaiting; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    (void)!::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    waiting.push_back(fd);
  }
  unsigned long queued = 0;
  const auto deadline = Clock::now() + 3s;
  while (queued < kWaiting && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    for (const auto& e : tcp_entries(server_->port()))
      if (e.state == "0A") queued = e.queued;
  }
  EXPECT_EQ(queued, static_cast<unsigned long>(kWaiting)) << "connections in the backlog";
  for (int fd : waiting) ::close(fd);

  const auto asked = Clock::now();
  Client later(20);
  const Reply r = later.ask(server_->url_for(stem_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 1024u);
  // The page's idle connections end after a few seconds; the newcomer had
  // to wait for one of them.
  EXPECT_GT(seconds(Clock::now() - asked), 1.0);
}

// A FIFO and a device inside an allowed folder get the refusal of a folder
// at once; no connection's thread stays blocked, so the server stops.
TEST_F(Server, FifosAndDevicesAreRefusedWithoutBlocking) {
  const fs::path fifo = t / "job/stems/stem.flac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(scope_->allow_directory("/dev").ok());
  for (const fs::path& special : {fifo, fs::path("/dev/null"), fs::path("/dev/zero"), fs::path("/dev/urandom")}) {
    SCOPED_TRACE(special.string());
    const auto asked = Clock::now();
    Client client(3);
    const Reply r = client.ask(server_->url_for(special));
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_LT(seconds(Clock::now() - asked), 1.0);
  }
  EXPECT_EQ(client_.ask(server_->url_for(stem_)).status, 200);

  auto stopped = std::async(std::launch::async, [&] { server_.reset(); });
  const bool in_time = stopped.wait_for(3s) == std::future_status::ready;
  if (!in_time) {
    // A thread waits in open() for a writer: be that writer, so the test ends.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  stopped.wait();
  EXPECT_TRUE(in_time) << "a connection's thread was still blocked";
}

// ---------------------------------------------------------------------------
// Stems as decoded sound: FFmpeg on generated noise, read in chunks over
// HTTP and compared with FFmpeg's own decode of the whole file.

constexpr int kRate = 48000;  // the page's rate; the files are at 44.1 kHz
constexpr double kSongSeconds = 8;

// The whole file decoded as the streams decode it: interleaved stereo floats at kRate.
std::vector<float> decoded(const fs::path& file) {
  const std::vector<std::string> argv{TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-i",
                                      file.string(), "-ac", "2", "-ar", std::to_string(kRate), "-f", "f32le", "pipe:1"};
  auto run = util::run_captured(argv, {}, 60s, 64u << 20);
  EXPECT_TRUE(run.ok() && run->status.success());
  std::vector<float> out(run ? run->out.size() / sizeof(float) : 0);
  if (run) std::memcpy(out.data(), run->out.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> floats(const std::string& bytes) {
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// The processes of this test whose parent it is and whose name is `name`.
int children_named(const std::string& name) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == ::getpid() && comm == "(" + name + ")") ++n;
  }
  return n;
}

class Sound : public Server {
 protected:
  static void SetUpTestSuite() {
    files_ = new TempTree;
    // Noise, so that any shift of the samples shows; MP3 at the stem
    // writer's 320k.
    for (const auto& [name, codec] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"noise.wav", {"-c:a", "pcm_s16le"}},
             {"noise.flac", {"-c:a", "flac"}},
             {"noise.mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}}}) {
      std::vector<std::string> argv{TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                                    "-i", fmt::format("anoisesrc=r=44100:d={}:seed=7:a=0.3", kSongSeconds),
                                    "-ac", "2"};
      argv.insert(argv.end(), codec.begin(), codec.end());
      argv.push_back((*files_ / name).string());
      auto run = util::run_captured(argv, {}, 60s);
      ASSERT_TRUE(run.ok() && run->status.success()) << name;
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  void SetUp() override {
    Server::SetUp();
    server_.reset();
    ASSERT_TRUE(scope_->allow_directory(files_->root()).ok());
    auto s = AssetServer::start(scope_, {kPage}, []() { return std::optional<fs::path>(TRAKO_TEST_FFMPEG); });
    ASSERT_TRUE(s.ok()) << s.error().message;
    server_ = std::move(*s);
  }

  std::string url(const std::string& name, const std::string& query) const {
    return server_->url_for(*files_ / name) + "?" + query;
  }

  static TempTree* files_;
};
TempTree* Sound::files_ = nullptr;

class SoundOfEachFormat : public Sound, public testing::WithParamInterface<const char*> {};

// A stream from 3 s, read in chunks of uneven sizes to its end, is FFmpeg's
// decode of the whole file from 3 s on (3 s lies on a sample of both rates:
// 132,300 at 44.1 kHz, 144,000 at 48 kHz), to its last frame; the info
// tells the file's length.
TEST_P(SoundOfEachFormat, AStreamFromAPositionIsTheFilesOwnSoundFromThere) {
  const std::string name = GetParam();
  const std::vector<float> whole = decoded(*files_ / name);
  ASSERT_GT(whole.size(), 2u * kRate * 7);

  Reply info = client_.ask(url(name, "info"), {std::string("Origin: ") + kPage});
  ASSERT_EQ(info.status, 200);
  const auto told = util::OrderedJson::parse(info.body);
  EXPECT_EQ(told["rate"], 44100);
  // The header's length is what FFmpeg decodes, to a millisecond; an MP3's
  // as much longer as its encoder padded it (1,105 + up to 1,152 samples).
  const double length = told["frames"].get<double>() / 44100, sound = static_cast<double>(whole.size() / 2) / kRate;
  if (name.ends_with(".mp3")) {
    EXPECT_GE(length, sound);
    EXPECT_LT(length, sound + 0.052);
  } else {
    EXPECT_NEAR(length, sound, 0.001);
  }
  EXPECT_EQ(info.header("x-trako-identity"), told["identity"].get<std::string>());
  EXPECT_NE(info.header("access-control-expose-headers").find("X-Trako-Identity"), std::string::npos);

  Reply first = client_.ask(url(name, fmt::format("pcm&from=3&rate={}&frames=1000", kRate)));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.size(), 8000u);
  EXPECT_EQ(first.header("x-trako-identity"), told["identity"].get<std::string>());
  const std::string id = first.header("x-trako-stream");
  ASSERT_EQ(id.size(), 32u);
  std::string bytes = first.body;
  bool ended = false;
  for (int size = 4321; !ended; size = size * 3 % 40000 + 1000) {
    Reply next = client_.ask(url(name, fmt::format("pcm&stream={}&frames={}", id, size)));
    ASSERT_EQ(next.status, 200);
    ASSERT_EQ(next.header("x-trako-stream"), id);
    EXPECT_FALSE(next.has("x-trako-identity"));
    ended = next.header("x-trako-end") == "1";
    if (!ended) {
      EXPECT_EQ(next.body.size(), static_cast<std::size_t>(size) * 8);
    }
    bytes += next.body;
  }
  const std::vector<float> got = floats(bytes);
  const std::size_t offset = 2u * 3 * kRate;
  ASSERT_EQ(got.size(), whole.size() - offset) << "to the last frame";
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double(got[i]) - whole[offset + i]));
  EXPECT_LT(worst, 1e-4) << "the first samples are those of 3 s";
  // The stream is over.
  EXPECT_EQ(client_.ask(url(name, fmt::format("pcm&stream={}&frames=10", id))).status, 410);
  EXPECT_EQ(server_->pcm_streams(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, SoundOfEachFormat, testing::Values("noise.wav", "noise.flac", "noise.mp3"),
                         [](const auto& info) { return std::string(info.param).substr(6); });

// A position at or past the end: the stream ends at once, with no sound.
TEST_F(Sound, AStreamPastTheEndIsEmpty) {
  Reply r = client_.ask(url("noise.flac", fmt::format("pcm&from=8.5&rate={}&frames=1000", kRate)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 0u);
  EXPECT_EQ(r.header("x-trako-end"), "1");
  EXPECT_EQ(server_->pcm_streams(), 0u);
}

// Only what the scope allows, and only with this run's secret; every number
// read strictly.
TEST_F(Sound, QueriesAreReadStrictlyAndOnlyAllowedFilesDecode) {
  const fs::path outside = t.write("elsewhere/noise.wav", "");
  fs::copy_file(*files_ / "noise.wav", outside, fs::copy_options::overwrite_existing);
  for (const char* q : {"info", "pcm&from=0&rate=48000&frames=10"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(client_.ask(server_->url_for(outside) + "?" + q).status, 403);
    Client other;
    const std::string without = server_->url_for(*files_ / "noise.wav");
    EXPECT_EQ(other.ask(server_->origin() + "/" + std::string(64, '0') + without.substr(without.rfind('/')) + "?" + q)
                  .status,
              404);
  }
  const std::string id(32, 'a');
  for (const std::string& q : std::vector<std::string>{
           "info=1", "info&x", "pcm", "pcm=1&from=0&rate=48000&frames=10",
           // from: seconds, up to 7 digits and 9 decimals
           "pcm&from=-1&rate=48000&frames=10", "pcm&from=1e3&rate=48000&frames=10", "pcm&from=.5&rate=48000&frames=10",
           "pcm&from=5.&rate=48000&frames=10", "pcm&from=12345678&rate=48000&frames=10",
           "pcm&from=1.1234567891&rate=48000&frames=10", "pcm&from=1%2C5&rate=48000&frames=10",
           "pcm&from=inf&rate=48000&frames=10",
           // rate: 8000 to 384000 Hz
           "pcm&from=0&rate=7999&frames=10", "pcm&from=0&rate=384001&frames=10", "pcm&from=0&rate=048000&frames=10",
           "pcm&from=0&rate=48000.0&frames=10",
           // frames: 1 to 262144
           "pcm&from=0&rate=48000&frames=0", "pcm&from=0&rate=48000&frames=262145", "pcm&from=0&rate=48000",
           // members: none missing, none unknown, none twice
           "pcm&from=0&rate=48000&frames=10&x=1", "pcm&from=0&from=1&rate=48000&frames=10",
           "pcm&stream=" + id.substr(1) + "&frames=10", "pcm&stream=" + std::string(32, 'G') + "&frames=10",
           "pcm&stream=" + id + "&frames=10&from=0", "pcm&stream=" + id + "&close=1", "pcm&close",
           "pcm&&from=0&rate=48000&frames=10"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(client_.ask(url("noise.wav", q)).status, 400);
  }
  EXPECT_EQ(client_.ask(url("noise.wav", "pcm&stream=" + id + "&frames=10")).status, 410) << "no such stream";
  EXPECT_EQ(client_.ask(url("noise.wav", "info"), {}, "HEAD").status, 405);
  EXPECT_EQ(server_->pcm_streams(), 0u);
  // A stream is read through its own file only.
  Reply opened = client_.ask(url("noise.wav", fmt::format("pcm&from=0&rate={}&frames=10", kRate)));
  ASSERT_EQ(opened.status, 200);
  const std::string stream = opened.header("x-trako-stream");
  EXPECT_EQ(client_.ask(url("noise.flac", "pcm&stream=" + stream + "&frames=10")).status, 410);
  EXPECT_EQ(client_.ask(url("noise.wav", "pcm&stream=" + stream + "&frames=10")).status, 200);
}

// A stream ends, its FFmpeg with it, when the page closes it, when a
// request for it is dropped, and when the server stops; at most kMaxStreams
// decode at once.
TEST_F(Sound, EveryWayAStreamEndsEndsItsFfmpeg) {
  const auto open = [&](Client& client) {
    Reply r = client.ask(url("noise.wav", fmt::format("pcm&from=0&rate={}&frames=10", kRate)));
    EXPECT_EQ(r.status, 200);
    return r.header("x-trako-stream");
  };
  const auto ffmpegs_become = [](int n) {
    const auto deadline = Clock::now() + 10s;
    while (children_named("ffmpeg") != n && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return children_named("ffmpeg");
  };
  ASSERT_EQ(ffmpegs_become(0), 0);

  // Closed by the page.
  const std::string closed = open(client_);
  EXPECT_EQ(ffmpegs_become(1), 1);
  EXPECT_EQ(client_.ask(url("noise.wav", "pcm&stream=" + closed + "&close")).status, 204);
  EXPECT_EQ(ffmpegs_become(0), 0);
  EXPECT_EQ(client_.ask(url("noise.wav", "pcm&stream=" + closed + "&frames=10")).status, 410);

  // A request dropped before its answer: the chunk goes nowhere, the stream ends.
  const std::string dropped = open(client_);
  EXPECT_EQ(ffmpegs_become(1), 1);
  {
    Peer peer(server_->port());
    const std::string target = url("noise.wav", "pcm&stream=" + dropped + "&frames=262144");
    peer.send("GET " + target.substr(server_->origin().size()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_EQ(ffmpegs_become(0), 0);
  EXPECT_EQ(server_->pcm_streams(), 0u);

  // As many as may decode at once; one more is refused until one ends. On a
  // busy machine the opens can take longer than a stream may stay idle, so
  // each one opened is read from again as the next open.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxStreams; ++i) {
    for (const std::string& id : ids) {
      ASSERT_EQ(client_.ask(url("noise.wav", "pcm&stream=" + id + "&frames=1")).status, 200);
    }
    ids.push_back(open(client_));
  }
  EXPECT_EQ(server_->pcm_streams(), kMaxStreams);
  EXPECT_EQ(client_.ask(url("noise.wav", fmt::format("pcm&from=0&rate={}&frames=10", kRate))).status, 503);
  EXPECT_EQ(client_.ask(url("noise.wav", "pcm&stream=" + ids[0] + "&close")).status, 204);
  ids.erase(ids.begin());
  ids.push_back(open(client_));
  EXPECT_EQ(ffmpegs_become(static_cast<int>(kMaxStreams)), static_cast<int>(kMaxStreams));

  // Stopping the server ends them all.
  server_.reset();
  EXPECT_EQ(ffmpegs_become(0), 0);
}

// The identity names the file as it is on disk: the same for every read,
// another once the file is replaced or written again.
// The page asks a stem every few seconds whether it changed: the identity
// and the length it is told follow the file, and nothing else moves them.
TEST_F(Sound, TheIdentityAndTheLengthFollowTheFileOnly) {
  const fs::path file = t.write("job/stems/vocals.wav", "");
  fs::copy_file(*files_ / "noise.wav", file, fs::copy_options::overwrite_existing);
  const auto info = [&]() {
    Reply r = client_.ask(server_->url_for(file) + "?info");
    EXPECT_EQ(r.status, 200);
    const auto told = util::OrderedJson::parse(r.body);
    EXPECT_EQ(r.header("x-trako-identity"), told["identity"].get<std::string>());
    return std::pair{told["identity"].get<std::string>(), told["frames"].get<std::int64_t>()};
  };
  const auto [before, frames] = info();
  EXPECT_EQ(frames, static_cast<std::int64_t>(kSongSeconds * 44100));
  Reply opened = client_.ask(server_->url_for(file) + fmt::format("?pcm&from=1&rate={}&frames=100", kRate));
  EXPECT_EQ(opened.header("x-trako-identity"), before);
  EXPECT_EQ(client_.ask(server_->url_for(file)).status, 200);
  EXPECT_EQ(info(), std::pair(before, frames)) << "reads change nothing";
  // Put in its place by a longer file (a new inode), as a separation writes
  // its stems again, then put back.
  const fs::path longer = t / "job/stems/vocals.tmp";
  const std::vector<std::string> argv{TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                                      "-i", "anoisesrc=r=44100:d=11:seed=7:a=0.3", "-ac", "2", "-c:a", "flac",
                                      "-f", "flac", longer.string()};
  auto made = util::run_captured(argv, {}, 60s);
  ASSERT_TRUE(made.ok() && made->status.success());
  const fs::path kept = t / "job/vocals.kept";
  fs::rename(file, kept);
  fs::rename(longer, file);
  const auto replaced = info();
  EXPECT_NE(replaced.first, before);
  EXPECT_EQ(replaced.second, 11 * 44100);
  fs::rename(kept, file);
  EXPECT_EQ(info(), std::pair(before, frames)) << "the same file again";
  // Written to again in place.
  std::ofstream(file, std::ios::binary | std::ios::app) << std::string(4096, '\0');
  EXPECT_NE(info().first, before);
}

}  // namespace
}  // namespace lib
