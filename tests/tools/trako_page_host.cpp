// SPDX-License-Identifier: MIT
// Test-only page host: serves a built page on 127.0.0.1 and answers its
// commands through the real dispatcher and command table, with the managed
// state set up as the program's start-up does. The browser reaches it with a
// small page-side shell object that the tests inject:
//   POST /invoke {"command", "args"}   -> {"reply": ...} or {"error": TEXT}
//   GET  /events                       -> server-sent events {"event", "payload"}
//   GET  /<file>                       -> the page's files, under the page's policy
// Media comes from the application's own asset server, as in the window.
// The policy is composed as the shell composes it, from the policy document
// and the injected scripts given on the command line, with the asset
// server's origin. Prints {"port": N, "assets": BASE} once listening (BASE
// is the asset server's base address), {"open": KIND, "target": ...} for what
// the desktop would open, and {"refused": ...} for requests the table
// refused by name or argument. `--list-commands` prints the table's names;
// `--catalog-key FILE` trusts the engine catalogs that the minisign public
// key in FILE signed (a test service's), in place of the application's key.
// Not shipped.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/asset_scope.h"
#include "lib/asset_server.h"
#include "lib/command_table.h"
#include "lib/dispatch.h"
#include "lib/page_policy.h"
#include "lib/run.h"
#include "lib/shell_hooks.h"
#include "lib/state.h"
#include "printing_state.h"
#include "util/json_read.h"
#include "util/minisign.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {

using test_tools::print_line;

// Loops because send may write only part of the data; each pass drops the bytes already written.
// MSG_NOSIGNAL makes a peer that has gone away show up as a failed send rather than a signal. A
// zero or negative result stops the loop and answers false, with the rest unsent.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Clients of GET /events, each an open socket.
class EventStreams final : public lib::EventSink {
 public:
  // Called from the connection threads while emit may be running on another thread, hence the
  // lock.
  void add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
  }
  // The payload is dumped and parsed again to move it into the ordered JSON type, then framed as
  // one server-sent event ("data: ...", then a blank line). Each socket whose send fails is closed
  // and dropped in the same pass. All sends happen under the lock, so every client gets the frames
  // in the same order.
  void emit(std::string_view event, const util::Json& payload) override {
    util::OrderedJson line = util::OrderedJson::object();
    line["event"] = std::string(event);
    line["payload"] = util::OrderedJson::parse(payload.dump());
    const std::string frame = "data: " + line.dump() + "\n\n";
    std::lock_guard lock(mutex_);
    std::erase_if(fds_, [&](int fd) {
      if (send_all(fd, frame)) return false;
      ::close(fd);
      return true;
    });
  }
  void refresh_activity() override {}

 private:
  // Guards fds_ for both add and emit.
  std::mutex mutex_;
  std::vector<int> fds_;
};

// One parsed HTTP request; range holds the Range header's value, or stays empty.
struct Request {
  std::string method;
  std::string target;
  std::string range;
  std::string body;
};

// ASCII only: header names and extensions fold the same in every locale.
std::string lower(const std::string& text) { return util::ascii_lower(text); }

// Reads until the blank line that ends the head, then parses the request line and the headers.
// Only Content-Length and Range are kept. The body is then read until it has at least
// Content-Length bytes.
bool read_request(int fd, Request& out) {
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed or failed socket ends the read. So does a head still unfinished once more than 1 <<
    // 20 (1048576) bytes are buffered.
    if (n <= 0 || data.size() > 1 << 20) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream head(data.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  std::istringstream first(line);
  first >> out.method >> out.target;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    // getline splits on '\n' only, so the '\r' of each CRLF header line is left behind and removed
    // here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    // Only leading spaces are trimmed, so "Content-Length:  12" still reads as 12.
    value.erase(0, value.find_first_not_of(' '));
    if (key == "content-length") length = std::stoul(value);
    if (key == "range") out.range = value;
  }
  // The + 4 skips the "\r\n\r\n". Bytes already read past the head become the start of the body.
  out.body = data.substr(head_end + 4);
  while (out.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Turns each %XX into the byte with that hex value, so "a%2Fb" becomes "a/b". A '%' with fewer
// than two characters after it is kept as it is. '+' is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The extension is lowercased first, so "APP.JS" gets the JavaScript type. Any extension not
// listed is served as application/octet-stream.
std::string content_type(const fs::path& path) {
  const std::string ext = lower(path.extension().string());
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// Every status other than 200 gets the reason "Not Found". Each extra header must end in "\r\n",
// because extra goes in just before the blank line. Connection: close matches serve, which closes
// the socket after one answer. Send failures are ignored.
void respond(int fd, int status, std::string_view type, std::string_view body, const std::string& extra = {}) {
  const char* reason = status == 200 ? "OK" : "Not Found";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + std::string(type) +
                     "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n" + extra + "\r\n";
  send_all(fd, head);
  send_all(fd, body);
}

// A file that cannot be opened yields an empty string. main relies on this to report a missing
// catalog key.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The body must be a JSON object with a string "command"; anything else gets {"error": "bad
// request"}. Errors and replies are all sent with status 200.
void serve_invoke(int fd, const lib::ManagedState& state, const std::string& body) {
  auto parsed = util::read_json(body);
  util::OrderedJson answer = util::OrderedJson::object();
  if (!parsed || !parsed->is_object() || !(*parsed)["command"].is_string()) {
    answer["error"] = "bad request";
    return respond(fd, 200, "application/json", answer.dump());
  }
  const std::string command = (*parsed)["command"].get<std::string>();
  // The handler answers through the callback, which fulfils the promise. future.get then blocks
  // this connection's thread until the command has finished.
  std::promise<lib::CommandResult> promise;
  auto future = promise.get_future();
  lib::InvokeRequest request{command, parsed->value("args", util::OrderedJson::object()),
                             [&promise](lib::CommandResult result) { promise.set_value(std::move(result)); }};
  if (!lib::invoke_handler(state, request)) {
    answer["error"] = lib::command_not_found(command);
  } else {
    auto result = future.get();
    if (result) {
      answer["reply"] = result.value();
    } else {
      answer["error"] = result.error().message;
    }
  }
  // Only refusals are echoed to standard output: errors starting with "invalid args", or the
  // table's not-found text. Other command errors reach only the page.
  if (answer.contains("error")) {
    const std::string text = answer["error"].get<std::string>();
    if (text.rfind("invalid args", 0) == 0 || text == lib::command_not_found(command)) {
      util::OrderedJson line = util::OrderedJson::object();
      line["refused"] = command;
      line["error"] = text;
      print_line(line);
    }
  }
  // The replace handler makes invalid UTF-8 in a reply come out as replacement characters instead
  // of making dump throw.
  respond(fd, 200, "application/json", answer.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace));
}

// Serves exactly one request per connection, on that connection's own thread. The query string is
// cut off before routing, so "/invoke?x=1" still reaches the command route.
void serve(int fd, const lib::ManagedState& state, EventStreams& events, const fs::path& page, const std::string& policy) {
  Request req;
  if (!read_request(fd, req)) {
    ::close(fd);
    return;
  }
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (req.method == "POST" && path == "/invoke") {
    serve_invoke(fd, state, req.body);
  } else if (req.method == "GET" && path == "/events") {
    // The event stream has no Content-Length. The ": open" comment line reaches the client at
    // once. From here on the socket belongs to events, which closes it when a send fails.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\n: open\n\n");
    events.add(fd);
    return;  // kept open for the events
  } else if (req.method == "GET") {
    // substr(1) drops the leading '/', so "/" becomes "" and is then served as index.html.
    const std::string relative = percent_decode(path).substr(1);
    const fs::path file = (page / (relative.empty() ? "index.html" : relative)).lexically_normal();
    const auto rel = file.lexically_relative(page);
    std::error_code ec;
    // Normalizing and then taking the path relative to page rejects escapes. "/../x" normalizes
    // outside page, its relative path starts with "..", and the answer is 404. The error_code
    // overload turns a missing file into false instead of an exception.
    if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(file, ec)) {
      respond(fd, 404, "text/plain", "", policy.empty() ? "" : "Content-Security-Policy: " + policy + "\r\n");
    } else {
      respond(fd, 200, content_type(file), read_file(file),
              policy.empty() ? "" : "Content-Security-Policy: " + policy + "\r\n");
    }
  } else {
    // Any other method, or POST to another path, gets 404 without the policy header.
    respond(fd, 404, "text/plain", "");
  }
  ::close(fd);
}

}  // namespace

constexpr const char* kUsage =
    "usage: trako-page-host --page DIR --policy POLICY.JSON [--script FILE]... [--catalog-key MINISIGN.PUB]\n"
    "       trako-page-host --list-commands\n";

// SIGPIPE is ignored so that writing to a closed socket or stdout returns an error instead of
// ending the host.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  fs::path page;
  fs::path policy_doc;
  fs::path catalog_key;
  std::vector<fs::path> scripts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // --list-commands prints the names and exits at once; any arguments after it are not read.
    if (arg == "--list-commands") {
      util::OrderedJson names = lib::command_table().names();
      std::printf("%s\n", names.dump().c_str());
      return 0;
    }
    if (arg == "--page" && i + 1 < argc) {
      // The page folder is made absolute and normalized, so serve's escape check compares like
      // with like.
      page = fs::weakly_canonical(argv[++i]);
    } else if (arg == "--policy" && i + 1 < argc) {
      policy_doc = argv[++i];
    } else if (arg == "--script" && i + 1 < argc) {
      scripts.emplace_back(argv[++i]);
    } else if (arg == "--catalog-key" && i + 1 < argc) {
      catalog_key = argv[++i];
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (page.empty() || policy_doc.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

  auto& state = lib::managed_state();
  auto events = std::make_shared<EventStreams>();
  if (!test_tools::start_state(state, "trako-page-host", events)) return 2;
  if (!catalog_key.empty()) {
    // The key file's raw bytes are stored base64-encoded as the engine manager's catalog key. An
    // empty or unreadable file is refused.
    const std::string key = read_file(catalog_key);
    if (key.empty()) {
      std::fprintf(stderr, "trako-page-host: no catalog key in %s\n", catalog_key.c_str());
      return 2;
    }
    state.get<lib::EngineManager>().download_config.catalog_key = util::base64_encode(key);
  }
  // As the shell does: the scope start-up registered, else a new one.
  if (!state.try_get<lib::AssetScope>()) state.manage<lib::AssetScope>(std::make_shared<lib::CanonicalAssetScope>());
  std::shared_ptr<const lib::AssetScope> scope = state.try_get<lib::AssetScope>();

  // The address is zeroed, so sin_port is 0 and the kernel picks a free loopback port. getsockname
  // then reads the chosen port back into address.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server, 64) != 0 || ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("trako-page-host: listen");
    return 2;
  }
  // This origin is passed to the asset server as the only origin listed for it.
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Gives the asset server the engine's ffmpeg path, or nullopt when no EngineManager is
  // registered.
  auto assets = lib::AssetServer::start(scope, {origin}, [engine = state.try_get<lib::EngineManager>()]() {
    return engine ? engine->ffmpeg_path() : std::nullopt;
  });
  if (!assets) {
    std::fprintf(stderr, "trako-page-host: asset server: %s\n", assets.error().message.c_str());
    return 2;
  }
  std::vector<std::string> script_texts;
  for (const auto& script : scripts) script_texts.push_back(read_file(script));
  // A script file that cannot be read takes part as an empty text.
  auto composed = lib::compose_page_policy(read_file(policy_doc), script_texts, (*assets)->origin());
  if (!composed) {
    std::fprintf(stderr, "trako-page-host: policy: %s\n", composed.error().message.c_str());
    return 2;
  }
  const std::string policy = *composed;

  // The ready line is printed only after both servers are up and the policy is composed. A test
  // can therefore read the first stdout line and connect to the port in it.
  util::OrderedJson ready = util::OrderedJson::object();
  ready["port"] = ntohs(address.sin_port);
  ready["assets"] = (*assets)->base_url();
  print_line(ready);

  // Runs until the process is killed. A failed accept is simply retried. Each connection gets a
  // detached thread that holds its own copies of the events pointer, page and policy.
  for (;;) {
    const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, &state, events, page, policy]() { serve(fd, state, *events, page, policy); }).detach();
  }
}
