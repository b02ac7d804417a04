// SPDX-License-Identifier: MIT
#include "lib/asset_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/detached_thread.h"
#include "util/disk_error.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/random.h"

namespace lib {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"asset server"};
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxConnections = 32;
// A connection that has not shown the secret gives up its slot to a newcomer
// only once it has been served this long: the page's own new connection,
// whose head comes within tens of milliseconds, cannot be the one that
// makes room even when a flood of silent peers keeps every slot busy.
// While every slot is younger, newcomers wait in the listen backlog; a
// flood's slots turn over every grace period, so the page's connection is
// accepted after the ones queued ahead of it, in the order they came.
constexpr auto kHeadGrace = std::chrono::milliseconds(250);
// What of a connection's first bytes is looked at for the secret: a request
// line's method, the secret and the slashes around it fit well within it.
constexpr std::size_t kFirstBytes = 512;
constexpr std::size_t kChunk = 256 * 1024;
// A request head arrives whole within this long: of the connection's start
// for its first request, of its first byte for a later one. A peer that
// trickles bytes loses its slot.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
// A kept-alive connection waits this long for its next request; the media
// player opens a new one when it needs one.
constexpr auto kIdleTimeout = std::chrono::seconds(5);
// A paused media element that stops reading lets a send wait this long,
// then asks again.
constexpr int kSendSeconds = 60;
// Lengths of files kept by their identity (Impl::infos).
constexpr std::size_t kKeptInfos = 256;

std::string system_error(int code) { return std::system_category().message(code); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares in time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string percent_encoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Content types by extension: the media the studio plays, images, and the
// job's JSON files.
std::string_view content_type(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".flac", "audio/flac"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".mp4", "audio/mp4"},
      {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".webm", "audio/webm"},
      {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".json", "application/json"},
  }};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a file of `size` bytes.
// A header that is absent, malformed or asks for several ranges is ignored
// (the whole file is sent); one that no byte can satisfy is an error.
enum class RangeAsk { none, one, unsatisfiable };
RangeAsk parse_range(std::optional<std::string_view> header, std::uint64_t size, ByteRange& out) {
  if (!header) return RangeAsk::none;
  std::string_view h = trim(*header);
  if (!h.starts_with("bytes=")) return RangeAsk::none;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeAsk::none;
  const auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeAsk::none;
  auto number = [](std::string_view s, std::uint64_t& v) {
    s = trim(s);
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const auto first = trim(h.substr(0, dash)), second = trim(h.substr(dash + 1));
  std::uint64_t a = 0, b = 0;
  if (first.empty()) {
    if (!number(second, b)) return RangeAsk::none;
    if (b == 0 || size == 0) return RangeAsk::unsatisfiable;
    out = {b >= size ? 0 : size - b, size - 1};
    return RangeAsk::one;
  }
  if (!number(first, a)) return RangeAsk::none;
  if (!second.empty() && (!number(second, b) || b < a)) return RangeAsk::none;
  if (a >= size) return RangeAsk::unsatisfiable;
  out = {a, second.empty() ? size - 1 : std::min(b, size - 1)};
  return RangeAsk::one;
}

struct Request {
  std::string method;
  std::string target;
  bool keep_alive = true;
  bool has_body = false;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (same_ci(n, name)) return std::string_view(v);
    return std::nullopt;
  }
};

// The request line and header fields of one request; none when malformed.
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.0")
    r.keep_alive = false;
  else if (version != "HTTP/1.1")
    return std::nullopt;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
    if (field.empty()) continue;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
  if (auto c = r.header("Connection")) {
    if (same_ci(trim(*c), "close")) r.keep_alive = false;
    if (same_ci(trim(*c), "keep-alive")) r.keep_alive = true;
  }
  if (auto l = r.header("Content-Length"); l && trim(*l) != "0") r.has_body = true;
  if (r.header("Transfer-Encoding")) r.has_body = true;
  return r;
}

// Waits until `fd` can be read (or was closed) or `deadline` passes.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Internal Server Error";
  }
}


// The query of a request's target, without the "?"; none without one.
std::optional<std::string_view> query_of(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return target.substr(mark + 1);
}

// A sound query's members: "key" or "key=value", joined by "&". None when
// a key repeats or is empty, or a key or value holds anything but letters
// and digits and a value a single "." (the numbers and ids asked for).
using Query = std::map<std::string, std::optional<std::string>, std::less<>>;
std::optional<Query> parse_query(std::string_view q) {
  Query out;
  const auto plain = [](std::string_view s, bool dot) {
    return std::all_of(s.begin(), s.end(), [&](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (dot && c == '.');
    });
  };
  while (true) {
    const auto amp = q.find('&');
    const std::string_view member = q.substr(0, amp);
    const auto eq = member.find('=');
    const std::string_view key = member.substr(0, eq);
    if (key.empty() || !plain(key, false)) return std::nullopt;
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      const std::string_view v = member.substr(eq + 1);
      if (!plain(v, true)) return std::nullopt;
      value = std::string(v);
    }
    if (!out.emplace(std::string(key), std::move(value)).second) return std::nullopt;
    if (amp == std::string_view::npos) return out;
    q.remove_prefix(amp + 1);
  }
}

// A whole number of at most `digits` digits, without sign or leading zero,
// within [low, high].
std::optional<std::int64_t> whole_number(const std::optional<std::string>& text, std::size_t digits, std::int64_t low,
                                         std::int64_t high) {
  if (!text || text->empty() || text->size() > digits || (*text)[0] == '0') return std::nullopt;
  std::int64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return std::nullopt;
  return v;
}

// Seconds from the start: up to 7 whole digits and 9 decimals ("12", "0.5").
std::optional<double> seconds_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const auto dot = text->find('.');
  const std::string_view whole = std::string_view(*text).substr(0, dot);
  const std::string_view part = dot == std::string::npos ? std::string_view() : std::string_view(*text).substr(dot + 1);
  const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (whole.empty() || whole.size() > 7 || !digits(whole) || (dot != std::string::npos && (part.empty() || part.size() > 9 || !digits(part))))
    return std::nullopt;
  // Not std::stod: the window's locale may write a decimal comma.
  double v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// A stream's id: 32 lower-case hexadecimal digits.
bool stream_id(const std::optional<std::string>& text) {
  return text && text->size() == 32 &&
         std::all_of(text->begin(), text->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

struct AssetServer::Impl {
  std::shared_ptr<const AssetScope> scope;
  std::vector<std::string> page_origins;
  PcmStreams::FfmpegLocator ffmpeg;
  std::unique_ptr<PcmStreams> pcm;
  // The length last told per file, with the identity it was measured at:
  // the page asks every few seconds whether a stem changed, and an MP3's
  // length is counted frame by frame through the whole file.
  std::mutex infos_mutex;
  std::map<fs::path, std::pair<std::string, StemInfo>> infos;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::string secret;
  std::string origin;
  std::string base;
  std::thread acceptor;

  // A connection whose thread runs. One that has not yet shown this run's
  // secret gives up its slot to a newcomer when all are taken and its grace
  // is over, so peers without it cannot keep the page's media out.
  struct Connection {
    Clock::time_point started;
    bool proven = false;
    bool evicted = false;
    // Its first bytes that its thread has taken in (at most kFirstBytes),
    // while they do not show the secret: judged with those still unread.
    std::string first{};
    // Its thread answers a request (one without the secret): what it
    // sends is not to be mixed with a word of the server's.
    bool answering = false;
  };
  std::mutex mutex;
  std::condition_variable all_closed;
  std::condition_variable slot_freed;
  std::map<int, Connection> live;
  bool stopping = false;

  void accept_loop();
  // Makes room for one more connection: true when a slot is free or was
  // freed. Otherwise `retry_at` is when the next connection without the
  // secret ends its grace, or none while the page's connections hold every
  // slot (one ending frees a slot).
  bool make_room(std::optional<Clock::time_point>& retry_at);
  // Whether `bytes`, a request's first bytes, already show this run's secret
  // in the request line's target: the head need not be whole.
  bool line_shows_secret(std::string_view bytes) const;
  void serve(int fd, Clock::time_point started);
  // The encoded path after this run's secret in a request's target
  // ("/<secret>/<encoded path>", a query ignored); none without the secret.
  std::optional<std::string_view> after_secret(std::string_view target) const;
  // Answers one request; false when the connection is to close. Only a
  // connection that showed the secret (`proven`) is kept alive.
  bool answer(int fd, const Request& request, bool proven);
  // Sends the status line and the headers; false when that failed.
  bool send_head(int fd, const Request& request, int status, std::vector<std::pair<std::string, std::string>> headers,
                 bool keep_alive);
  // A response without a body; false when the connection is to close.
  bool respond(int fd, const Request& request, int status, std::vector<std::pair<std::string, std::string>> headers,
               bool keep_alive) {
    return send_head(fd, request, status, std::move(headers), keep_alive) && keep_alive;
  }
  void add_cors(const Request& request, std::vector<std::pair<std::string, std::string>>& headers) const;
  // Answers an "info" or "pcm" query on the allowed regular file `file`
  // (open, its status `st`); false when the connection is to close.
  bool answer_sound(int fd, const Request& request, bool keep, const Query& query, const fs::path& canonical,
                    util::UniqueFd file, const struct stat& st);
};

void AssetServer::Impl::accept_loop() {
  for (;;) {
    // A connection is taken from the backlog only once there is a slot for
    // it; until then it waits there, neither refused nor reset.
    pollfd waiting{listen_fd, POLLIN, 0};
    if (::poll(&waiting, 1, -1) < 0) {
      if (errno == EINTR) continue;
      kLog("poll: {}", system_error(errno));
      return;
    }
    {
      std::unique_lock lock(mutex);
      std::optional<Clock::time_point> retry_at;
      while (!stopping && !make_room(retry_at)) {
        if (retry_at)
          slot_freed.wait_until(lock, *retry_at);
        else
          slot_freed.wait(lock);
      }
      if (stopping) return;
    }
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EAGAIN: the waiting peer gave up before its turn.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      std::lock_guard lock(mutex);
      if (!stopping) kLog("accept: {}", system_error(errno));
      return;
    }
    std::unique_lock lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    const timeval send{kSendSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
    const auto started = Clock::now();
    live[fd] = Connection{started};
    lock.unlock();
    util::start_detached({}, [this, fd, started]() {
      serve(fd, started);
      std::lock_guard done(mutex);
      ::close(fd);
      live.erase(fd);
      slot_freed.notify_all();
      if (live.empty()) all_closed.notify_all();
    });
  }
}

bool AssetServer::Impl::make_room(std::optional<Clock::time_point>& retry_at) {
  const auto now = Clock::now();
  std::size_t held = 0;
  Connection* oldest = nullptr;
  int oldest_fd = -1;
  retry_at.reset();
  std::array<char, kFirstBytes> unread{};
  for (auto& [fd, c] : live) {
    if (c.evicted) continue;  // its thread is ending
    ++held;
    if (c.proven) continue;
    const auto chance_over = c.started + kHeadGrace;
    if (chance_over > now) {
      if (!retry_at || chance_over < *retry_at) retry_at = chance_over;
      continue;
    }
    // The page's head may be in already while its thread waits for a
    // processor on a busy machine: what the peer sent counts, not how soon
    // it was read, nor how much of it its thread took in.
    const ssize_t n = ::recv(fd, unread.data(), unread.size(), MSG_PEEK | MSG_DONTWAIT);
    std::string sent = c.first;
    if (n > 0) sent.append(unread.data(), static_cast<std::size_t>(n));
    if (line_shows_secret(sent)) {
      c.proven = true;
      continue;
    }
    if (!oldest || c.started < oldest->started) {
      oldest = &c;
      oldest_fd = fd;
    }
  }
  if (held < kMaxConnections) return true;
  if (!oldest) return false;
  // A page kept from a processor may send its head only now: whatever it
  // asks is answered with a status it tries again, never with a closed
  // connection. The page's own origin may read it: the request, and the
  // Origin it names, are yet to come.
  if (!oldest->answering) {
    std::string busy = fmt::format("HTTP/1.1 503 {}\r\nRetry-After: 1\r\n", reason_of(503));
    if (!page_origins.empty())
      busy += fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", page_origins.front());
    busy += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(oldest_fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  // Wakes its thread, which closes it.
  oldest->evicted = true;
  ::shutdown(oldest_fd, SHUT_RDWR);
  return true;
}

void AssetServer::Impl::serve(int fd, Clock::time_point started) {
  std::string buffer;
  std::array<char, 8192> chunk{};
  auto deadline = started + kHeadDeadline;
  bool idle = false;  // between two requests, waiting for the next one's first byte
  bool proven = false;
  bool line_proven = false;  // the slot kept from the first request line on
  // Whether this thread may answer: not once the connection gave up its
  // slot to a newcomer, when the server answered it. From here on, one
  // without the secret that gives up its slot gets no word but its own.
  const auto may_answer = [&](bool shows_secret) {
    if (proven) return true;
    std::lock_guard lock(mutex);
    Connection& c = live[fd];
    if (c.evicted) return false;
    if (shows_secret) proven = c.proven = true;
    else c.answering = true;
    return true;
  };
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        Request none;
        if (may_answer(false)) respond(fd, none, 431, {}, false);
        return;
      }
      if (!readable_by(fd, deadline)) return;  // too slow, or idle too long
      ssize_t n = 0;
      int error = 0;
      if (proven || line_proven) {
        n = ::recv(fd, chunk.data(), chunk.size(), 0);
        error = errno;
      } else {
        // Taken in and judged in one step under the lock, so that the
        // acceptor, judging the connection meanwhile, sees the bytes either
        // still unread or here. A head that comes in parts keeps its slot
        // from its request line on.
        std::lock_guard lock(mutex);
        Connection& c = live[fd];
        if (c.evicted) return;  // its slot given to a newcomer, its answer sent
        n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        error = errno;
        if (n > 0) {
          const auto taken = std::string_view(chunk.data(), static_cast<std::size_t>(n));
          if (line_shows_secret(std::string(buffer).append(taken))) {
            line_proven = true;
            c.proven = true;
          } else if (c.first.size() < kFirstBytes) {
            c.first.append(taken.substr(0, kFirstBytes - c.first.size()));
          }
        }
      }
      if (n < 0 && (error == EINTR || error == EAGAIN)) continue;
      if (n <= 0) return;  // closed, or ended by stop or for a newcomer
      if (idle) deadline = Clock::now() + kHeadDeadline;
      idle = false;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    auto request = parse_head(std::string_view(buffer).substr(0, head_end));
    buffer.erase(0, head_end + 4);
    if (!may_answer(request && after_secret(request->target))) return;
    if (!request || request->has_body) {
      Request none;
      respond(fd, request ? *request : none, 400, {}, false);
      return;
    }
    if (!answer(fd, *request, proven)) return;
    // The next request: already under way, or awaited for a short while.
    idle = buffer.empty();
    deadline = Clock::now() + (idle ? kIdleTimeout : kHeadDeadline);
  }
}

bool AssetServer::Impl::line_shows_secret(std::string_view bytes) const {
  const auto space = bytes.find(' ');
  if (space == std::string_view::npos) return false;
  bytes.remove_prefix(space + 1);
  // The target's end may not be in yet; the slash after the secret must be.
  return after_secret(bytes.substr(0, bytes.find_first_of(" \r\n"))).has_value();
}

std::optional<std::string_view> AssetServer::Impl::after_secret(std::string_view target) const {
  target = target.substr(0, target.find('?'));
  if (!target.starts_with('/')) return std::nullopt;
  target.remove_prefix(1);
  const auto slash = target.find('/');
  if (slash == std::string_view::npos || !same_secret(target.substr(0, slash), secret)) return std::nullopt;
  return target.substr(slash + 1);
}

void AssetServer::Impl::add_cors(const Request& request,
                                 std::vector<std::pair<std::string, std::string>>& headers) const {
  headers.emplace_back("Vary", "Origin");
  const auto from = request.header("Origin");
  if (!from || std::find(page_origins.begin(), page_origins.end(), *from) == page_origins.end()) return;
  headers.emplace_back("Access-Control-Allow-Origin", std::string(*from));
  headers.emplace_back("Access-Control-Expose-Headers",
                       "Content-Range, Accept-Ranges, Content-Length, X-Trako-Stream, X-Trako-Identity, X-Trako-End");
}

bool AssetServer::Impl::send_head(int fd, const Request& request, int status,
                                  std::vector<std::pair<std::string, std::string>> headers, bool keep_alive) {
  add_cors(request, headers);
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (status >= 400) {
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    headers.emplace_back("Content-Length", "0");
  }
  headers.emplace_back("Connection", keep_alive ? "keep-alive" : "close");
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_of(status));
  for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
  head += "\r\n";
  return send_all(fd, head);
}

bool AssetServer::Impl::answer(int fd, const Request& request, bool proven) {
  const bool keep = request.keep_alive && proven;
  const bool head_only = request.method == "HEAD";
  if (request.method == "OPTIONS") {
    // A preflight: only the page's own origins get an answer they can use.
    const auto from = request.header("Origin");
    if (!from || std::find(page_origins.begin(), page_origins.end(), *from) == page_origins.end())
      return respond(fd, request, 403, {}, keep);
    return respond(fd, request, 204,
                   {{"Access-Control-Allow-Methods", "GET, HEAD"},
                    {"Access-Control-Allow-Headers", "Range"},
                    {"Access-Control-Max-Age", "600"},
                    {"Content-Length", "0"}},
                   keep);
  }
  if (request.method != "GET" && !head_only) return respond(fd, request, 405, {{"Allow", "GET, HEAD"}}, keep);

  if (!request.target.starts_with('/')) return respond(fd, request, 400, {}, false);
  const auto encoded = after_secret(request.target);
  if (!encoded) {
    kLog("refused a request without this run's secret");
    return respond(fd, request, 404, {}, false);
  }
  const auto decoded = percent_decoded(*encoded);
  if (!decoded || decoded->find('\0') != std::string::npos) return respond(fd, request, 400, {}, keep);
  const fs::path wanted(*decoded);
  if (!wanted.is_absolute()) return respond(fd, request, 404, {}, keep);

  // A drive that fails to resolve, measure or open the path tells nothing
  // of the file: it may be there once the drive answers (502, not 403 or
  // 404).
  std::error_code ec;
  const fs::path canonical = fs::canonical(wanted, ec);
  if (ec && util::is_drive_gone(ec.value())) return respond(fd, request, 502, {}, keep);
  if (ec || !scope || !scope->allows(canonical)) {
    kLog("refused {}", *decoded);
    return respond(fd, request, 403, {}, keep);
  }
  // The canonical path is what was judged, so it is what is opened. Only a
  // regular file is served: a folder is never listed, and a FIFO or a
  // device is not even opened (opening a FIFO waits for a writer, opening a
  // device may act on it). The open cannot block either, and what it opened
  // is judged again, should the path have changed in between.
  struct stat st {};
  const auto missing = [&]() { return respond(fd, request, util::is_drive_gone(errno) ? 502 : 404, {}, keep); };
  if (::stat(canonical.c_str(), &st) != 0) return missing();
  if (!S_ISREG(st.st_mode)) return respond(fd, request, 404, {}, keep);
  util::UniqueFd opened(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!opened || ::fstat(opened.get(), &st) != 0) return missing();
  if (!S_ISREG(st.st_mode)) return respond(fd, request, 404, {}, keep);
  if (const auto q = query_of(request.target); q && (q->starts_with("info") || q->starts_with("pcm"))) {
    const auto query = parse_query(*q);
    if (!query) return respond(fd, request, 400, {}, keep);
    return answer_sound(fd, request, keep, *query, canonical, std::move(opened), st);
  }
  const int file = opened.get();

  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"}};
  ByteRange range{0, size == 0 ? 0 : size - 1};
  int status = 200;
  switch (parse_range(request.header("Range"), size, range)) {
    case RangeAsk::unsatisfiable:
      headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return respond(fd, request, 416, std::move(headers), keep);
    case RangeAsk::one:
      status = 206;
      headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, size));
      break;
    case RangeAsk::none:
      break;
  }
  const std::uint64_t length = size == 0 ? 0 : range.end - range.start + 1;
  headers.emplace_back("Content-Type", std::string(content_type(canonical)));
  headers.emplace_back("Content-Length", std::to_string(length));
  if (head_only) return respond(fd, request, status, std::move(headers), keep);
  if (!send_head(fd, request, status, std::move(headers), keep)) return false;

  std::string body(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)), '\0');
  for (std::uint64_t sent = 0; sent < length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, body.size()));
    const ssize_t n = ::pread(file, body.data(), want, static_cast<off_t>(range.start + sent));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank under us: the promised length cannot be kept.
    if (n <= 0) return false;
    if (!send_all(fd, std::string_view(body.data(), static_cast<std::size_t>(n)))) return false;
    sent += static_cast<std::uint64_t>(n);
  }
  return keep;
}

bool AssetServer::Impl::answer_sound(int fd, const Request& request, bool keep, const Query& query,
                                     const fs::path& canonical, util::UniqueFd file, const struct stat& st) {
  if (request.method != "GET") return respond(fd, request, 405, {{"Allow", "GET"}}, keep);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const auto has = [&](std::string_view key) { return query.find(key) != query.end(); };
  const auto value = [&](std::string_view key) {
    const auto it = query.find(key);
    return it == query.end() ? std::optional<std::string>() : it->second;
  };
  const std::string identity = file_identity(st);
  const auto failed = [&](const util::Error& e) {
    switch (e.code) {
      case util::ErrorCode::not_found: return respond(fd, request, 410, {}, keep);
      case util::ErrorCode::invalid_input: return respond(fd, request, 409, {}, keep);
      case util::ErrorCode::unavailable: return respond(fd, request, 503, {}, keep);
      case util::ErrorCode::network: return false;
      // Not sound FFmpeg decodes (the one failure without an errno), else
      // a read that failed now and may do tomorrow.
      case util::ErrorCode::io: return respond(fd, request, e.errnum == 0 ? 415 : 502, {}, keep);
      default: return respond(fd, request, 502, {}, keep);
    }
  };

  if (has("info")) {
    if (query.size() != 1 || value("info")) return respond(fd, request, 400, {}, keep);
    std::optional<StemInfo> known;
    {
      std::lock_guard lock(infos_mutex);
      if (const auto it = infos.find(canonical); it != infos.end() && it->second.first == identity)
        known = it->second.second;
    }
    if (!known) {
      auto measured = stem_info(file.get(), ffmpeg ? ffmpeg() : std::nullopt);
      if (!measured) {
        const auto code = measured.error().code;
        return respond(fd, request, code == util::ErrorCode::unavailable ? 503 : code == util::ErrorCode::io ? 502 : 415,
                       {}, keep);
      }
      known = *measured;
      std::lock_guard lock(infos_mutex);
      // A few sessions' stems; the oldest go all at once.
      if (infos.size() >= kKeptInfos) infos.clear();
      infos.insert_or_assign(canonical, std::pair{identity, *measured});
    }
    const auto& info = known;
    util::OrderedJson body = util::OrderedJson::object();
    body["frames"] = info->frames;
    body["rate"] = info->rate;
    body["identity"] = identity;
    const std::string text = body.dump();
    if (!send_head(fd, request, 200,
                   Headers{{"Content-Type", "application/json"},
                           {"Content-Length", std::to_string(text.size())},
                           {"X-Trako-Identity", identity}},
                   keep))
      return false;
    return send_all(fd, text) && keep;
  }

  if (!has("pcm") || value("pcm")) return respond(fd, request, 400, {}, keep);
  const auto stream = value("stream");
  if (has("close")) {
    if (query.size() != 3 || value("close") || !stream_id(stream)) return respond(fd, request, 400, {}, keep);
    pcm->close(*stream, canonical);
    return respond(fd, request, 204, {{"Content-Length", "0"}}, keep);
  }
  const auto frames = whole_number(value("frames"), 7, 1, kMaxChunkFrames);
  if (!frames) return respond(fd, request, 400, {}, keep);
  std::string id;
  Headers headers{{"Content-Type", "application/octet-stream"}};
  if (has("stream")) {
    if (query.size() != 3 || !stream_id(stream)) return respond(fd, request, 400, {}, keep);
    id = *stream;
  } else {
    const auto from = seconds_of(value("from"));
    const auto rate = whole_number(value("rate"), 6, kMinStreamRate, kMaxStreamRate);
    if (query.size() != 4 || !from || !rate) return respond(fd, request, 400, {}, keep);
    auto opened = pcm->open(std::move(file), canonical, *from, static_cast<int>(*rate));
    if (!opened) return failed(opened.error());
    id = std::move(*opened);
    headers.emplace_back("X-Trako-Identity", identity);
  }
  auto chunk = pcm->read(id, canonical, *frames, fd);
  if (!chunk) return failed(chunk.error());
  headers.emplace_back("Content-Length", std::to_string(chunk->bytes.size()));
  headers.emplace_back("X-Trako-Stream", id);
  if (chunk->end) headers.emplace_back("X-Trako-End", "1");
  if (send_head(fd, request, 200, std::move(headers), keep) && send_all(fd, chunk->bytes)) return keep;
  // The chunk went nowhere: the stream cannot go on in order.
  pcm->close(id, canonical);
  return false;
}

util::Result<std::unique_ptr<AssetServer>> AssetServer::start(std::shared_ptr<const AssetScope> scope,
                                                              std::vector<std::string> page_origins,
                                                              PcmStreams::FfmpegLocator ffmpeg) {
  auto secret = util::random_hex(32);
  if (!secret) return secret.error();
  auto impl = std::make_unique<Impl>();
  impl->scope = std::move(scope);
  impl->page_origins = std::move(page_origins);
  impl->ffmpeg = ffmpeg;
  impl->pcm = std::make_unique<PcmStreams>(std::move(ffmpeg));
  impl->secret = std::move(*secret);

  // Non-blocking: a peer that left the backlog between the poll and the
  // accept must not leave the acceptor waiting there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Error{util::ErrorCode::io, "socket: " + system_error(errno)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The longest backlog allowed: the kernel caps the request at its somaxconn.
  constexpr int kBacklog = std::numeric_limits<int>::max();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return util::Error{util::ErrorCode::io, "bind: " + system_error(e)};
  }
  impl->listen_fd = fd;
  impl->port = ntohs(addr.sin_port);
  impl->origin = fmt::format("http://127.0.0.1:{}", impl->port);
  impl->base = impl->origin + "/" + impl->secret + "/";
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw]() { raw->accept_loop(); });
  return std::unique_ptr<AssetServer>(new AssetServer(std::move(impl)));
}

AssetServer::AssetServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AssetServer::~AssetServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Wakes the acceptor (waiting for a connection or a slot) and every
    // connection's receive.
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    for (const auto& [fd, connection] : impl_->live) ::shutdown(fd, SHUT_RDWR);
    impl_->slot_freed.notify_all();
  }
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::unique_lock lock(impl_->mutex);
  impl_->all_closed.wait(lock, [&]() { return impl_->live.empty(); });
}

std::uint16_t AssetServer::port() const { return impl_->port; }
std::size_t AssetServer::pcm_streams() const { return impl_->pcm->count(); }
const std::string& AssetServer::origin() const { return impl_->origin; }
const std::string& AssetServer::base_url() const { return impl_->base; }
std::string AssetServer::url_for(const fs::path& file) const {
  return impl_->base + percent_encoded(file.string());
}

}  // namespace lib
