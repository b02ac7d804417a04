// SPDX-License-Identifier: MIT
#include "engine/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "util/atomic_file.h"
#include "util/curl_easy.h"
#include "util/disk_error.h"
#include "util/log.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"download"};
using Clock = std::chrono::steady_clock;

// Progress reaches the page at most this often per download.
constexpr std::chrono::milliseconds kProgressInterval{250};
// How long the transfer loop waits for the socket before it looks at the
// pause and cancel requests again.
constexpr int kPollMs = 100;
// libcurl's receive buffer: large reads keep the per-chunk work small.
constexpr long kReceiveBuffer = 512 * 1024;
// Redirect chains of the two-piece downloads hold at most this many addresses.
constexpr std::size_t kPieceChainLimit = 9;

// These deleters let unique_ptr free each libcurl handle on every return path of run and
// parse_url.
struct CurlEasy {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlMulti {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlList {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// --- Addresses -----------------------------------------------------------------

struct UrlParts {
  // The address as libcurl renders it after parsing and, where a base was given, resolution.
  std::string full;
  std::string scheme;  // lower case
  std::string host;    // lower case
  bool has_user = false;
  bool has_password = false;
  bool has_port = false;
};

// Strings handed out by libcurl must be released with curl_free, which is why the value is copied
// first. A missing part gives none.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// An address without scheme or host gives none.
std::optional<UrlParts> parts_of(CURLU* u) {
  UrlParts p;
  auto full = url_part(u, CURLUPART_URL);
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  if (!full || !scheme || !host) return std::nullopt;
  p.full = std::move(*full);
  p.scheme = util::ascii_lower(*scheme);
  p.host = util::ascii_lower(*host);
  p.has_user = url_part(u, CURLUPART_USER).has_value();
  p.has_password = url_part(u, CURLUPART_PASSWORD).has_value();
  p.has_port = url_part(u, CURLUPART_PORT).has_value();  // only a port written in the address
  return p;
}

// An absolute address; with `base`, a relative one resolved against it.
std::optional<UrlParts> parse_url(std::string_view text, std::optional<std::string_view> base = std::nullopt) {
  // An embedded NUL would cut the c_str text short, so such text is refused.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, CurlUrl> u(curl_url());
  if (!u) return std::nullopt;
  if (base) {
    if (base->find('\0') != std::string_view::npos) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, std::string(*base).c_str(), 0) != CURLUE_OK) return std::nullopt;
  }
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return parts_of(u.get());
}

bool https_or_local_http(const UrlParts& u) {
  return u.scheme == "https" || (u.scheme == "http" && (u.host == "127.0.0.1" || u.host == "localhost"));
}

// --- One request ---------------------------------------------------------------

void remove_file(const fs::path& p) {
  // Errors, including a file that is not there, are ignored.
  std::error_code ec;
  fs::remove(p, ec);
}

// The decimal start of a Content-Range value "bytes <start>-<end>/<size>";
// none when the value is not visible ASCII (tabs allowed) or has no such start.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint64_t start = 0;
  for (char c : value.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (start > (UINT64_MAX - 9) / 10) return std::nullopt;
    start = start * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return start;
}

std::optional<std::uint64_t> decimal(std::string_view value) {
  // At most 19 digits keeps the value below 2^64, so no overflow check is needed. Signs and spaces
  // are refused.
  if (value.empty() || value.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The part file's name without its ".part" ending.
std::string display_name(const fs::path& part) {
  // For example, "engine-cpu.zip.part" gives "engine-cpu.zip".
  std::string name = part.filename().string();
  if (name.ends_with(".part")) name.resize(name.size() - 5);
  return name;
}

// Performs one HTTP GET into the part file. It keeps references to the caller's path, control and
// progress function, so it must not outlive them. Callbacks receive `this`, which is why copying
// is deleted.
class Transfer {
 public:
  Transfer(const fs::path& part, std::uint64_t expected, std::uint64_t existing, const lib::DownloadControl& control,
           const ProgressFn& progress)
      : part_(part), expected_(expected), existing_(existing), control_(control), progress_(progress) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { close_file(); }

  struct Result {
    AttemptOutcome outcome;
    std::optional<std::string> redirect;  // the Location of a 3xx answer, resolved
    long status = 0;
  };

  // The outcome starts as retry(kConnectFailed), so any early return, and any failure no callback
  // decided, asks for another attempt.
  Result run(const std::string& url, const DownloadClientSettings& settings) {
    Result r;
    r.outcome = AttemptOutcome::retry(kConnectFailed);
    if (!util::curl_ready()) return r;
    std::unique_ptr<CURL, CurlEasy> easy(curl_easy_init());
    std::unique_ptr<CURLM, CurlMulti> multi(curl_multi_init());
    if (!easy || !multi) return r;
    curl_slist* raw = nullptr;
    for (const auto& entry : settings.connect_to) raw = curl_slist_append(raw, entry.c_str());
    std::unique_ptr<curl_slist, CurlList> connect_to(raw);
    const std::string range = std::to_string(existing_) + "-";
    const std::string ca = settings.ca_file ? settings.ca_file->string() : std::string();

    CURL* c = easy.get();
    easy_ = c;
    bool set = true;
    // Each option ANDs into `set`, so one failed setopt makes run give up with the retry outcome.
    auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(c, o, v) == CURLE_OK; };
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_USERAGENT, settings.user_agent.c_str());
    // Redirects are followed by the caller, each one checked by its rule.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca.empty()) opt(CURLOPT_CAINFO, ca.c_str());
    if (connect_to) opt(CURLOPT_CONNECT_TO, connect_to.get());
    // NOSIGNAL keeps libcurl from using signals for timeouts, as threads require.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    if (existing_ > 0) opt(CURLOPT_RANGE, range.c_str());
    opt(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    opt(CURLOPT_HEADERDATA, this);
    opt(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    opt(CURLOPT_WRITEDATA, this);
    if (!set || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return r;

    last_activity_ = Clock::now();
    CURLcode result = CURLE_OK;
    // Each turn performs the transfer, collects completion, then checks the callbacks' decision,
    // pause or cancel, and idleness. It then polls for at most 100 ms, so a stop request is seen
    // within about that time even when no data arrives.
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      bool done = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      // A callback that decided returned 0, which makes libcurl abort, so the loop leaves without
      // waiting for its DONE message.
      if (done || decided_) break;
      if (auto stop = requested_stop(control_)) {
        decide(AttemptOutcome::interrupted(*stop));
        break;
      }
      // A read that delivers nothing for this long fails.
      if (Clock::now() - last_activity_ > settings.read_timeout) {
        kLog("{}: nothing received for {} ms", display_name(part_), settings.read_timeout.count());
        break;
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
    long status = 0;
    // Status stays 0 when no response arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    r.status = status;
    // The transfer was ended at the head, so libcurl resolves no Location: it is done here.
    if (redirecting_ && location_)
      if (auto next = parse_url(*location_, url)) r.redirect = next->full;
    // The easy handle is detached from the multi handle before both are freed at scope end.
    curl_multi_remove_handle(multi.get(), c);

    // A close failure is reported only when nothing was decided earlier.
    if (!close_file() && !decided_) decide(disk_write_failed(close_errno_));
    if (decided_) {
      r.outcome = std::move(*decided_);
      return r;
    }
    // Complete needs a finished transfer, an opened part file and exactly the expected count. For
    // example, with 1000 expected, 400 existing and a 206 delivering 600, the count reaches 1000.
    if (result == CURLE_OK && writing_ && count_ == expected_) {
      r.outcome = AttemptOutcome::complete();
      return r;
    }
    // No answer, a broken or short body, a stalled connection: the part
    // file keeps what arrived and the next attempt resumes it.
    if (result != CURLE_OK) kLog("{}: {}", display_name(part_), curl_easy_strerror(result));
    return r;
  }

 private:
  // Returning anything but n makes libcurl abort the transfer. Each call also counts as activity
  // for the idle timeout.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    self->last_activity_ = Clock::now();
    return self->header_line(std::string_view(data, n)) ? n : 0;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t n = size * count;
    self->last_activity_ = Clock::now();
    return self->body_chunk(std::string_view(data, n)) ? n : 0;
  }

  // False ends the transfer.
  bool header_line(std::string_view line) {
    // Every response head, including an interim 1xx one, starts with empty header values.
    if (line.starts_with("HTTP/")) {
      content_range_.reset();
      content_length_.reset();
      location_.reset();
      return true;
    }
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.remove_suffix(1);
    if (!trimmed.empty()) {
      const auto colon = trimmed.find(':');
      // Lines without a colon are ignored.
      if (colon == std::string_view::npos) return true;
      const std::string name = util::ascii_lower(trimmed.substr(0, colon));
      std::string_view value = trimmed.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (name == "content-range") content_range_ = std::string(value);
      // A Content-Length that is not plain decimal is kept as unknown.
      if (name == "content-length") content_length_ = decimal(value);
      if (name == "location") location_ = std::string(value);
      return true;
    }
    // The end of one response's head.
    long status = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    // For 1xx, the loop waits for the final head.
    if (status >= 100 && status < 200) return true;
    return on_head(status);
  }

  bool on_head(long status) {
    if (status == 200) {
      // A body announced longer than the file is refused before a byte is written.
      if (content_length_ && *content_length_ > expected_) return refuse_oversize();
      // 200 means the whole body is coming, so the part file is truncated and counting restarts at
      // 0 even if bytes existed.
      return open_part(O_TRUNC, 0);
    }
    if (status == 206) {
      const auto start = content_range_ ? content_range_start(*content_range_) : std::nullopt;
      // The range must start exactly at the existing size. For example, with 400 bytes existing,
      // "bytes 0-999/1000" deletes the part file so the retry starts over.
      if (!start || *start != existing_) {
        remove_file(part_);
        return decide(AttemptOutcome::retry(kConnectFailed));
      }
      // Only the missing bytes may come. For example, with 1000 expected and 400 existing, a
      // length of 700 is refused.
      if (content_length_ && *content_length_ > expected_ - existing_) return refuse_oversize();
      return open_part(O_APPEND, existing_);
    }
    if (status == 401 || status == 403) return decide(AttemptOutcome::access_refused(kSessionInvalid));
    if (status == 404) return decide(AttemptOutcome::fatal(fmt::format("{} ya no está disponible.", display_name(part_))));
    if (status == 416) {
      remove_file(part_);
      return decide(AttemptOutcome::retry(kConnectFailed));
    }
    if (status == 429 || status >= 500) return decide(AttemptOutcome::retry(kConnectFailed));
    // A 3xx is decided fatal, but redirecting_ lets run report its Location. stream_to_part_file
    // then follows it if allowed, and otherwise the fatal outcome stands.
    if (status >= 300 && status < 400) redirecting_ = true;
    return decide(AttemptOutcome::fatal(fmt::format("KOVI DJ rechazó la descarga (código {}).", status)));
  }

  bool refuse_oversize() {
    kLog("{}: the answer announces more bytes than the file has", display_name(part_));
    remove_file(part_);
    return decide(AttemptOutcome::retry(kConnectFailed));
  }

  bool open_part(int mode, std::uint64_t from) {
    // Read and write for everybody, less the umask, like any file the user makes.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0666);
    if (fd_ < 0) return decide(disk_write_failed(errno));
    writing_ = true;
    count_ = from;
    return true;
  }

  bool body_chunk(std::string_view chunk) {
    // A body with no opened part file, such as one after a refused head, ends the transfer.
    if (!writing_) return false;
    // For example, with 1000 expected, 900 written and a 200-byte chunk, the part file is dropped
    // and a retry starts from zero.
    if (count_ + chunk.size() > expected_) {
      kLog("{}: more bytes than the catalog's size", display_name(part_));
      close_file();
      remove_file(part_);
      return decide(AttemptOutcome::retry(kConnectFailed));
    }
    while (!chunk.empty()) {
      // Short writes are continued, EINTR is retried, and a zero-byte write is treated as EIO.
      const ssize_t w = ::write(fd_, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return decide(disk_write_failed(w < 0 ? errno : EIO));
      chunk.remove_prefix(static_cast<std::size_t>(w));
      count_ += static_cast<std::uint64_t>(w);
    }
    const auto now = Clock::now();
    // The first chunk always reports, then at most every 250 ms, plus the chunk that reaches the
    // full size.
    if (!reported_ || now - last_report_ >= kProgressInterval || count_ == expected_) {
      reported_ = true;
      last_report_ = now;
      if (progress_) progress_(std::min(count_, expected_));
    }
    // A pause or cancel request takes effect after the current chunk is written, so the part file
    // holds everything received.
    if (auto stop = requested_stop(control_)) return decide(AttemptOutcome::interrupted(*stop));
    return true;
  }

  // kDiskWriteFailed and the system's text; for a full disk or a folder
  // that cannot be written, the sentence that names the folder, with that
  // text as its detail.
  AttemptOutcome disk_write_failed(int errnum) const {
    // folder_write_error may turn the errno into the message that names the folder. Otherwise the
    // text alone becomes the fatal outcome.
    std::string text = std::string(kDiskWriteFailed) + util::system_error_text(errnum);
    if (auto e = util::folder_write_error(errnum, part_.parent_path(), text))
      return AttemptOutcome::fatal(std::move(e->message), std::move(e->detail));
    return AttemptOutcome::fatal(std::move(text));
  }

  // Always false, so that callbacks can end the transfer with it.
  bool decide(AttemptOutcome outcome) {
    // The first decision wins. A later one, such as a write error after a stop, does not replace
    // it.
    if (!decided_) decided_ = std::move(outcome);
    return false;
  }

  bool close_file() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    // EINTR from close is treated as closed, since the descriptor is already given up.
    if (rc != 0 && errno != EINTR) {
      close_errno_ = errno;
      return false;
    }
    return true;
  }

  CURL* easy_ = nullptr;  // valid during run()
  // These references point at the caller's objects, passed into the constructor.
  const fs::path& part_;
  const std::uint64_t expected_;
  const std::uint64_t existing_;
  const lib::DownloadControl& control_;
  const ProgressFn& progress_;
  std::optional<std::string> content_range_;
  std::optional<std::uint64_t> content_length_;
  std::optional<std::string> location_;
  std::optional<AttemptOutcome> decided_;
  bool redirecting_ = false;
  bool writing_ = false;
  bool reported_ = false;
  int fd_ = -1;
  // Bytes in the part file, the existing ones included once writing starts.
  std::uint64_t count_ = 0;
  int close_errno_ = 0;
  Clock::time_point last_activity_;
  Clock::time_point last_report_;
};

}  // namespace

DownloadClient package_client(const DownloadClientSettings& settings) {
  // A negative limit counts as 0.
  const auto max_redirects = static_cast<std::size_t>(std::max(settings.max_redirects, 0L));
  // A redirect never leaves https, except to this machine: the link's own rule.
  return DownloadClient{settings, [max_redirects](const std::vector<std::string>& chain, const std::string& next) {
                          // The chain holds the first address plus each redirect followed, so a
                          // limit of 10 allows 10 hops and a limit of 0 allows none.
                          if (chain.size() > max_redirects) return false;
                          auto u = parse_url(next);
                          return u && !u->has_user && !u->has_password && https_or_local_http(*u);
                        }};
}

DownloadClient piece_client(const DownloadClientSettings& settings, std::vector<std::string> hub_hosts) {
  return DownloadClient{settings,
                        [hosts = std::move(hub_hosts)](const std::vector<std::string>& chain, const std::string& next) {
                          // At most nine redirects are followed, and every hop must be a model hub
                          // address.
                          return chain.size() <= kPieceChainLimit && is_model_hub_url(next, hosts);
                        }};
}

std::optional<Interruption> requested_stop(const lib::DownloadControl& control) {
  // Cancel takes precedence when both are requested.
  if (control.cancel_requested.load()) return Interruption::cancel;
  if (control.pause_requested.load()) return Interruption::pause;
  return std::nullopt;
}

AttemptOutcome stream_to_part_file(const std::string& url, const fs::path& part, std::uint64_t expected,
                                   const DownloadClient& client, const lib::DownloadControl& control,
                                   const ProgressFn& progress) {
  std::uint64_t existing = 0;
  std::error_code ec;
  // A part file larger than expected is deleted and fetched from zero. One of exactly the expected
  // size is complete without any request. A smaller one is resumed.
  const auto size = fs::file_size(part, ec);
  if (!ec) {
    if (size > expected) remove_file(part);
    else if (size == expected) return AttemptOutcome::complete();
    else existing = size;
  }
  std::vector<std::string> chain{url};
  std::string current = url;
  for (;;) {
    // A stop request is honoured before each request, including each redirect hop.
    if (auto stop = requested_stop(control)) return AttemptOutcome::interrupted(*stop);
    // A new Transfer per hop resets header state and the decision, and keeps the same existing
    // offset.
    Transfer transfer(part, expected, existing, control, progress);
    auto result = transfer.run(current, client.settings);
    if (result.redirect && client.follow && client.follow(chain, *result.redirect)) {
      chain.push_back(*result.redirect);
      current = *result.redirect;
      continue;
    }
    // A redirect that is not followed returns the fatal outcome decided at its head.
    if (result.redirect) kLog("redirect not followed after {} addresses", chain.size());
    return std::move(result.outcome);
  }
}

fs::path part_path(const fs::path& engine_home, std::string_view name) {
  // For example, name "x.zip" gives "x.zip.part" in the downloads folder of the engine home.
  return engine_home / kDownloadsFolder / (std::string(name) + ".part");
}

fs::path piece_path(const fs::path& engine_home, std::string_view name, std::string_view piece) {
  // For example, piece "weights" of "x.zip" gives "x.zip.weights.part".
  return engine_home / kDownloadsFolder / (std::string(name) + "." + std::string(piece) + ".part");
}

void remove_piece_files(const fs::path& engine_home, std::string_view name) {
  // All three piece files are removed, and missing ones are ignored.
  for (std::string_view piece : {"weights", "config", "meta"}) remove_file(piece_path(engine_home, name, piece));
}

void remove_part_files(const fs::path& engine_home) {
  std::error_code ec;
  // A missing folder or an iteration error ends the walk silently.
  for (fs::directory_iterator it(engine_home / kDownloadsFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // Only regular files ending in ".part" are removed.
    if (it->is_regular_file(type_ec) && it->path().filename().string().ends_with(".part")) remove_file(it->path());
  }
}

std::uint64_t part_bytes(const fs::path& engine_home, std::string_view name) {
  std::error_code ec;
  const auto size = fs::file_size(part_path(engine_home, name), ec);
  // A missing or unreadable part file counts as 0 bytes.
  return ec ? 0 : size;
}

util::Result<std::string> check_download_url(std::string_view service_base, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) parsed = parse_url(url, service_base);
  if (!parsed || !https_or_local_http(*parsed))
    return util::Error{util::ErrorCode::invalid_input, std::string(kInvalidLink)};
  return parsed->full;
}

bool is_model_hub_url(std::string_view url, const std::vector<std::string>& hosts) {
  auto u = parse_url(url);
  // Only https without user, password or an explicit port qualifies.
  if (!u || u->scheme != "https" || u->has_user || u->has_password || u->has_port) return false;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
    const std::string host = util::ascii_lower(h);
    // A host matches itself or any subdomain, compared in lower case. With "Hub.example",
    // "cdn.hub.example" passes and "xhub.example" does not. Empty entries match nothing.
    return !host.empty() && (u->host == host || u->host.ends_with("." + host));
  });
}

}  // namespace engine
