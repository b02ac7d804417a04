// SPDX-License-Identifier: MIT
// The web service's stand-in (tests/fixtures/service) run for one test: a
// real HTTP server on 127.0.0.1 that records every request it gets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_tree.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/json_read.h"

namespace testutil {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                    // the exact bytes received
  std::optional<std::string> watched;  // the watched file at arrival

  // Compares names case-insensitively and returns the first match, so a repeated header yields
  // only its first value; nullopt when no header has the name.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
};

// Skips every character outside the alphabet, so '=' padding and line breaks are ignored. Each
// character adds 6 bits, and a byte is emitted whenever 8 or more are held. Example: "TWE=" gives
// T=19, W=22, then 12 bits held, emit 1238>>4 = 77 'M'; E=4 gives 10 bits held, emit
// (79236>>2)&0xFF = 97 'a'; result "Ma". The 2 leftover bits are dropped.
inline std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    // buf is never trimmed. Unsigned wrap-around only discards high bits, and the extracted byte
    // always lies within the low bits.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

class ServiceStandin {
 public:
  struct Options {
    std::optional<std::filesystem::path> watch = std::nullopt;  // a file whose contents every record carries
    bool tls = false;                            // HTTPS with a self-signed certificate made now
    std::vector<std::string> extra_args = {};    // more options of the stand-in (--catalog ...)
  };

  ServiceStandin() : ServiceStandin(Options{}) {}
  explicit ServiceStandin(const Options& options) {
    std::vector<std::string> argv{TRAKO_TEST_PYTHON, TRAKO_SERVICE_STANDIN, "--dir", dir_.root().string()};
    if (options.watch) {
      argv.push_back("--watch");
      argv.push_back(options.watch->string());
    }
    argv.insert(argv.end(), options.extra_args.begin(), options.extra_args.end());
    if (options.tls) {
      const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
      const std::vector<std::string> req{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                         "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                                         "-addext", "subjectAltName=IP:127.0.0.1"};
      util::SpawnOptions quiet;
      quiet.out = quiet.err = util::Stdio::null;
      auto made = util::run_captured(req, quiet, std::chrono::seconds(60));
      if (!made || !made->status.success()) throw std::runtime_error("stand-in: no certificate");
      argv.insert(argv.end(), {"--tls-cert", cert, "--tls-key", key});
    }
    util::SpawnOptions o;
    o.out = util::Stdio::pipe;
    o.in = util::Stdio::null;
    auto child = util::Child::spawn(argv, o);
    if (!child) throw std::runtime_error("stand-in: " + child.error().message);
    child_.emplace(std::move(*child));
    port_ = read_port();
    tls_ = options.tls;
  }
  ~ServiceStandin() {
    if (!child_) return;
    (void)child_->send_signal(SIGTERM);
    // r is empty on a wait error and false when the child has not ended within five seconds;
    // either case escalates to SIGKILL.
    if (auto r = child_->wait_for(std::chrono::seconds(5)); !r || !*r) (void)child_->send_signal(SIGKILL);
  }
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  int port() const { return port_; }
  std::string base() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // Scripts the replies: {"<path>" or "*": {"status", "body", "content_type"} | {"action": "hang"|"close"}}.
  void script(const util::Json& replies) {
    ASSERT_TRUE(util::write_file_atomic(dir_ / "replies.json", replies.dump()).ok());
  }

  // Writes a control file of the stand-in's folder (catalog-mode, ...).
  void set_file(std::string_view name, std::string_view content) {
    ASSERT_TRUE(util::write_file_atomic(dir_ / name, content).ok());
  }

  // Re-reads the log on every call, so the result holds only the requests recorded so far. A line
  // that does not parse, such as a partly written last one, is skipped, and a final line without a
  // newline still counts.
  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    const std::string text = slurp(dir_ / "requests.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      auto nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      auto line = util::read_json_sorted(std::string_view(text).substr(start, nl - start));
      start = nl + 1;
      if (!line) continue;
      RecordedRequest r;
      r.method = (*line)["method"].get<std::string>();
      r.path = (*line)["path"].get<std::string>();
      for (const auto& h : (*line)["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
      r.body = base64_decode((*line)["body_b64"].get<std::string>());
      // watched stays nullopt unless watched_b64 is present and is a string.
      if (line->contains("watched_b64") && (*line)["watched_b64"].is_string())
        r.watched = base64_decode((*line)["watched_b64"].get<std::string>());
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  int read_port() {
    std::string line;
    const int fd = child_->stdout_pipe().get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("stand-in: no port announced");
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("stand-in: ended before announcing its port");
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (!line.starts_with("port ")) throw std::runtime_error("stand-in: unexpected first line " + line);
    // stoi stops at the newline, so "port 8123\n" yields 8123.
    return std::stoi(line.substr(5));
  }

  TempTree dir_;
  std::optional<util::Child> child_;
  int port_ = 0;
  bool tls_ = false;
};

// A port on 127.0.0.1 that nothing listens on: connections are refused.
inline int closed_port() {
  // The socket is bound with port 0, so the kernel picks a free loopback port. Closing it leaves
  // nothing listening there, though another process may take the port later.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace testutil
