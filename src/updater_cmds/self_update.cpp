// SPDX-License-Identifier: MIT
#include "updater_cmds/self_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lib/app_info.h"
#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/curl_easy.h"
#include "util/log.h"
#include "util/minisign.h"
#include "util/random.h"
#include "util/text.h"

namespace updater_cmds {
namespace {

namespace fs = std::filesystem;
constexpr util::Logger kLog{"updater"};
constexpr std::size_t kMaxManifestBytes = 1 << 20;

util::Error fail(std::string text) { return util::Error{util::ErrorCode::invalid_input, std::move(text)}; }

// ---- Versions -------------------------------------------------------------

struct Version {
  // A parsed "1.2.3-rc.1" holds 1, 2, 3 and pre {"rc", "1"}; pre is empty for a release, which
  // compare_versions ranks above its prereleases.
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // At most 18 digits keeps the value under 10^18, so the loop cannot overflow 64 bits; leading
  // zeros pass, "007" giving 7.
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Empty pieces are kept, "1..2" giving {"1", "", "2"} and "" giving {""}, so callers can reject
// empty components.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<Version> parse_version(std::string_view text) {
  text = util::trim_unicode_space(text);
  // One leading "v" or "V" is dropped after trimming, so "v1.2.3" and "1.2.3" parse alike.
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  std::string_view core = text, pre;
  // Only the first dash splits, so "1.0.0-rc-2" has the one identifier "rc-2", and "1.0.0-" fails.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    for (char c : pre)
      // ASCII letters and digits, whatever the locale's classes.
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-'))
        return std::nullopt;
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty()) v.pre = split(pre, '.');
  return v;
}

// ---- HTTP -----------------------------------------------------------------

bool allowed_url(std::string_view url) {
  const std::string lower = util::ascii_lower(url);
  if (lower.starts_with("https://")) return lower.size() > 8;
  for (std::string_view local : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                 "http://[::1]:", "http://[::1]/"})
    if (lower.starts_with(local)) return true;
  return false;
}

struct Transfer {
  std::string body;
  std::uint64_t limit = 0;
  bool too_large = false;
  bool started = false;
  CURL* curl = nullptr;
  const DownloadEvents* events = nullptr;
};

// libcurl's write callback: returning other than n aborts the transfer, which is how the limit
// stops a download; too_large records why.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Headers are in by the first chunk: a declared length over the limit ends it before any body is
  // kept; otherwise started gets the length, or none for -1.
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0 && static_cast<std::uint64_t>(length) > t->limit) {
      t->too_large = true;
      return 0;
    }
    if (t->events && t->events->started)
      t->events->started(length > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
  }
  // The running total is checked too, as the length may be missing or false: limit 100, 60 kept,
  // 50 arriving gives 110 and ends it.
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  if (t->events && t->events->progress) t->events->progress(n);
  return n;
}

// Blocking GET of a whole body into memory; events, when given, get started once and progress for
// each kept chunk.
util::Result<std::string> http_get(const std::string& url, std::uint64_t limit, const DownloadEvents* events) {
  if (!allowed_url(url)) return fail("la dirección no es https: " + url);
  if (!util::curl_ready()) return fail("no hay cliente HTTP");
  util::CurlEasy curl(curl_easy_init());
  if (!curl) return fail("no hay cliente HTTP");
  Transfer t;
  t.limit = limit;
  t.curl = curl.get();
  t.events = events;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, std::string(lib::kUserAgent).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects, up to 10, may lead only to https, so a loopback http start cannot be sent on to
  // plain http.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
  // A stalled transfer ends; a slow but moving one may take its time.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(curl.get());
  // Checked before rc: an abort from on_body also fails curl_easy_perform, and the size is the
  // cause worth reporting.
  if (t.too_large) return fail("la descarga es mayor de lo permitido");
  if (rc != CURLE_OK) return fail(std::string("no hubo respuesta: ") + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return fail(fmt::format("el servidor respondió con el estado HTTP {}", status));
  // A 200 with an empty body never reaches on_body, so started is sent here, still before
  // download_release calls finished.
  if (events && events->started && !t.started) events->started(std::nullopt);
  return std::move(t.body);
}

// ---- Archive --------------------------------------------------------------

// A relative path of plain components, no ".." and no "." or empty ones.
bool safe_entry_name(std::string_view name) {
  // Absolute names, backslashes, NUL bytes and invalid UTF-8 are refused outright.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || !util::is_valid_utf8(name))
    return false;
  // One trailing slash marks a folder; past it, "a//b", "./a" and "a/../b" fail on an empty, "."
  // or ".." component.
  if (name.back() == '/') name.remove_suffix(1);
  for (const auto& part : split(name, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// One archive member in memory; read_archive strips a folder's trailing slash, and mode is what
// the file is created with.
struct Entry {
  std::string name;
  bool directory = false;
  mode_t mode = 0644;
  std::string bytes;
};

// Every member is read and checked before install_archive writes anything, so one bad member
// refuses the whole archive.
util::Result<std::vector<Entry>> read_archive(std::string_view archive) {
  zip_error_t error;
  zip_error_init(&error);
  // Flag 0: libzip reads the caller's bytes in place and never frees them; holder discards the zip
  // before they go.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) return fail("no se pudo leer el archivo de la actualización");
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!zip) {
    // A failed open leaves the source to the caller; after a successful one the zip owns it.
    zip_source_free(source);
    zip_error_fini(&error);
    return fail("el archivo de la actualización no es un ZIP");
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> holder(zip, [](zip_t* z) { zip_discard(z); });
  std::vector<Entry> entries;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return fail("no se pudo leer una entrada del archivo de la actualización");
    Entry e;
    e.name = st.name;
    if (!safe_entry_name(e.name)) return fail("el archivo de la actualización tiene una entrada no permitida: " + e.name);
    e.directory = e.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // The Unix mode sits in the top 16 bits; links, devices and the like are refused, while mode
      // 0, with no type, passes.
      const mode_t unix_mode = static_cast<mode_t>(attributes >> 16);
      if (unix_mode != 0 && !S_ISREG(unix_mode) && !S_ISDIR(unix_mode))
        return fail("el archivo de la actualización tiene una entrada que no es un archivo ni una carpeta: " + e.name);
      // Only 0755 or 0644: any execute bit makes it executable for all; set-id and write bits for
      // others never carry over. Non-Unix members stay 0644.
      if (!e.directory) e.mode = (unix_mode & 0111) ? 0755 : 0644;
    }
    if (e.directory) {
      e.name.pop_back();
    } else {
      std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0),
                                                            zip_fclose);
      if (!file || !(st.valid & ZIP_STAT_SIZE)) return fail("no se pudo abrir una entrada del archivo de la actualización: " + e.name);
      // The read must return exactly the size stat reported; a short read fails the whole archive.
      e.bytes.resize(st.size);
      if (zip_fread(file.get(), e.bytes.data(), st.size) != static_cast<zip_int64_t>(st.size))
        return fail("no se pudo leer una entrada del archivo de la actualización: " + e.name);
    }
    entries.push_back(std::move(e));
  }
  // An archive of folders only, or with no members, is refused.
  if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return !e.directory; }))
    return fail("el archivo de la actualización no tiene archivos");
  return entries;
}

util::Result<void> write_new_file(const fs::path& path, const Entry& e) {
  // O_EXCL and O_NOFOLLOW: an existing file or link under the temporary name fails the open
  // instead of being written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, e.mode);
  if (fd < 0) return fail("no se pudo escribir " + path.string() + ": " + util::system_error_text(errno));
  std::size_t done = 0;
  while (done < e.bytes.size()) {
    const ssize_t n = ::write(fd, e.bytes.data() + done, e.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return fail("no se pudo escribir " + path.string() + ": " + util::system_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask must not take the execute bit away from a program.
  if (::fchmod(fd, e.mode) != 0 || !util::flush_to_disk(fd)) {
    const int err = errno;
    ::close(fd);
    return fail("no se pudo escribir " + path.string() + ": " + util::system_error_text(err));
  }
  if (::close(fd) != 0) return fail("no se pudo escribir " + path.string() + ": " + util::system_error_text(errno));
  return {};
}

}  // namespace

int compare_versions(std::string_view a_text, std::string_view b_text) {
  const auto a = parse_version(a_text), b = parse_version(b_text);
  // Either text not parsing gives 0, read by callers as not newer, so an unparsable current
  // version makes no manifest newer.
  if (!a || !b) return 0;
  for (auto [x, y] : {std::pair{a->major, b->major}, {a->minor, b->minor}, {a->patch, b->patch}})
    if (x != y) return x < y ? -1 : 1;
  // A release ranks above its prereleases: 1.0.0 > 1.0.0-rc.1; two releases with equal numbers
  // compare equal.
  if (a->pre.empty() || b->pre.empty()) return a->pre.empty() == b->pre.empty() ? 0 : (a->pre.empty() ? 1 : -1);
  for (std::size_t i = 0;; ++i) {
    // Equal so far and one list ended: the shorter is lower, so 1.0.0-rc < 1.0.0-rc.1.
    if (i == a->pre.size() || i == b->pre.size()) {
      if (a->pre.size() == b->pre.size()) return 0;
      return i == a->pre.size() ? -1 : 1;
    }
    const auto& x = a->pre[i];
    const auto& y = b->pre[i];
    if (x == y) continue;
    const bool xd = all_digits(x), yd = all_digits(y);
    if (xd && yd) {
      // Numbers compare by length, then text: "9" < "10" with no conversion and no overflow
      // however long.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      return x < y ? -1 : 1;
    }
    // A numeric identifier ranks below an alphanumeric one, "1" < "alpha"; otherwise plain byte
    // order, so "Beta" < "alpha".
    if (xd != yd) return xd ? -1 : 1;
    return x < y ? -1 : 1;
  }
}

// Checked in order: unknown program file, install folder, program, then key, so a system install
// is reported before a keyless build.
std::optional<Unavailable> unavailable_reason(const UpdaterConfig& config) {
  // Refused, or read-only: the files are not this user's to replace. Any
  // other failure (a folder gone) is no sign of a system package.
  auto not_writable = [](const fs::path& path, const char* what) -> std::optional<Unavailable> {
    if (::access(path.c_str(), W_OK) == 0) return std::nullopt;
    const int err = errno;
    // Only EACCES, EPERM and EROFS mark a system package; ENOENT or any other error gives the
    // generic unavailable text.
    return Unavailable{err == EACCES || err == EPERM || err == EROFS,
                       fmt::format("{} {} is not writable ({})", what, path.string(), util::system_error_text(err))};
  };
  if (config.executable.empty()) return Unavailable{false, "the program's own file is unknown"};
  if (auto folder = not_writable(config.executable.parent_path(), "the install folder")) return folder;
  if (auto program = not_writable(config.executable, "the program")) return program;
  if (config.public_key.empty()) return Unavailable{false, "this build has no update key"};
  return std::nullopt;
}

// Shape errors come first: a manifest lacking this platform's url or signature fails even when it
// is not newer.
util::Result<std::optional<Release>> parse_manifest(std::string_view body, std::string_view current_version) {
  auto doc = util::read_json(body);
  if (!doc || !doc->is_object()) return fail("la lista de versiones no es un objeto JSON");
  auto text = [](const util::OrderedJson& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = text(*doc, "version");
  // The offered version must parse; the running one is checked only through compare_versions.
  if (!version || !parse_version(*version)) return fail("la lista de versiones no tiene una versión válida");
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return fail("la lista de versiones no tiene plataformas");
  auto entry = platforms->find(std::string(kPlatformKey));
  if (entry == platforms->end() || !entry->is_object())
    return fail(fmt::format("la lista de versiones no tiene la versión para {}", kPlatformKey));
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature) return fail(fmt::format("a la versión para {} le falta url o signature", kPlatformKey));
  if (compare_versions(*version, current_version) <= 0) {
    kLog("{} is not newer than {}", *version, current_version);
    return std::optional<Release>();
  }
  Release r;
  r.version = *version;
  if (r.version.starts_with('v') || r.version.starts_with('V')) r.version.erase(0, 1);
  r.current_version = std::string(current_version);
  r.date = text(*doc, "pub_date");
  r.notes = text(*doc, "notes");
  r.url = *url;
  r.signature = *signature;
  return std::optional<Release>(std::move(r));
}

util::Result<std::optional<Release>> check_for_update(const UpdaterConfig& config) {
  // Refused before any network call; the Spanish text is the message, the English reason travels
  // as the detail.
  if (auto why = unavailable_reason(config))
    return util::Error{util::ErrorCode::unavailable,
                       why->system_package ? std::string(kSystemPackageText) : std::string(kUnavailableText), 0,
                       why->reason};
  auto body = http_get(config.manifest_url, kMaxManifestBytes, nullptr);
  if (!body) return body.error();
  return parse_manifest(*body, config.current_version);
}

util::Result<void> verify_archive(std::string_view archive, std::string_view signature_b64, std::string_view key_b64) {
  // Both texts are trimmed of Unicode space before decoding; a bad key is reported ahead of a bad
  // signature.
  auto key = util::base64_decode(util::trim_unicode_space(key_b64));
  auto signature = util::base64_decode(util::trim_unicode_space(signature_b64));
  if (!key) return fail("la clave de las actualizaciones no está en base64");
  if (!signature) return fail("la firma de la actualización no está en base64");
  if (auto verified = util::minisign_verify(archive, *signature, *key); !verified)
    return fail("la firma de la actualización no es válida: " + verified.error().message);
  return {};
}

util::Result<std::string> download_release(const UpdaterConfig& config, const Release& release,
                                           const DownloadEvents& events) {
  // A release not newer than the running version is refused before any download, so a stale
  // Release cannot downgrade.
  if (compare_versions(release.version, config.current_version) <= 0)
    return fail(fmt::format("la versión {} no es más nueva que la {}", release.version, config.current_version));
  auto archive = http_get(release.url, kMaxArchiveBytes, &events);
  if (!archive) return archive.error();
  if (auto ok = verify_archive(*archive, release.signature, config.public_key); !ok) return ok.error();
  // finished fires only after the signature verifies; a failed download or check leaves it
  // uncalled.
  if (events.finished) events.finished();
  return archive;
}

util::Result<void> install_archive(const fs::path& install_dir, std::string_view archive) {
  auto entries = read_archive(archive);
  if (!entries) return entries.error();
  auto uuid = util::random_uuid_v4();
  if (!uuid) return fail("el sistema no dio números aleatorios");
  // Eight characters of one random UUID are shared by every temporary name of this install.
  const std::string suffix = uuid->substr(0, 8);

  // Every file is written whole beside its target before any is replaced.
  std::vector<std::pair<fs::path, fs::path>> staged;  // temporary, target
  std::vector<fs::path> made_dirs;
  // Removes each staged temporary, then the folders this call made, deepest first so each is
  // empty; errors are ignored.
  auto undo = [&]() {
    std::error_code ec;
    for (const auto& [temp, target] : staged) fs::remove(temp, ec);
    for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it) fs::remove(*it, ec);
  };
  for (const auto& e : *entries) {
    const fs::path target = install_dir / e.name;
    // Missing folders are made one level at a time, so that a failure can
    // take away exactly what it made.
    std::vector<fs::path> missing;
    // Walks up to the first existing folder: for a/b/c.txt with only the install folder present,
    // missing is {a/b, a}.
    for (fs::path p = e.directory ? target : target.parent_path(); p != install_dir && !fs::exists(p);
         p = p.parent_path())
      missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0755) != 0) {
        const int err = errno;
        undo();
        return fail("no se pudo crear la carpeta " + it->string() + ": " + util::system_error_text(err));
      }
      made_dirs.push_back(*it);
    }
    if (e.directory) continue;
    std::error_code ec;
    // symlink_status, so a link to a folder is replaced like a file; a real folder at a file's
    // path is refused.
    if (fs::is_directory(fs::symlink_status(target, ec))) {
      undo();
      return fail("no se puede reemplazar " + target.string() + ": es una carpeta");
    }
    // Staged in the target's own folder, keeping the rename on one file system: "trako" becomes
    // ".trako.update-" plus the suffix.
    const fs::path temp = target.parent_path() / fmt::format(".{}.update-{}", target.filename().string(), suffix);
    if (auto w = write_new_file(temp, e); !w) {
      std::error_code ignored;
      // The failed file is not yet in staged, so its partial temporary is removed here before undo
      // clears the rest.
      fs::remove(temp, ignored);
      undo();
      return w.error();
    }
    staged.emplace_back(temp, target);
  }
  // Renames start only once every file is staged, in archive order; each swaps its target in one
  // step.
  for (const auto& [temp, target] : staged) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const int err = errno;
      kLog("install: {}: {}", target.string(), util::system_error_text(err));
      undo();
      return fail("no se pudo reemplazar " + target.string() + ": " + util::system_error_text(err));
    }
  }
  // The renames reach the disk with their folders.
  for (const auto& [temp, target] : staged) {
    // A shared folder is synced once per file in it; failures are ignored, the files being in
    // place.
    const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  kLog("installed {} files into {}", staged.size(), install_dir.string());
  return {};
}

}  // namespace updater_cmds
