// SPDX-License-Identifier: MIT
// The asset scope over loopback HTTP, asked with libcurl: ranges, the
// per-run secret, the scope's refusals, CORS for the page's origin only,
// the bind address and sockets no child inherits.
#include "lib/asset_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/asset_scope.h"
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
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply ask(const std::string& url, const std::vector<std::string>& headers = {}, const std::string& method = "GET") {
    Reply r;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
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
      out.push_back({local.substr(0, local.size() - 5), state, inode});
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

}  // namespace
}  // namespace lib
