// SPDX-License-Identifier: MIT
#include "engine/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "engine/staging.h"
#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/child_process.h"
#include "util/folder_fd.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

std::atomic<UnpackPause> g_unpack_pause{nullptr};

constexpr util::Logger kLog{"package"};

constexpr std::size_t kReadBlock = 1u << 20;  // 1 MiB, for hashing and unpacking
constexpr int kRenameTries = 8;
constexpr std::chrono::milliseconds kRenamePause{150};
// A link's target is a short path; anything longer is not one.
constexpr zip_uint64_t kMaxLinkTargetBytes = 4096;
constexpr mode_t kLinkType = 0120000;

util::Error os_error(int errnum) { return util::Error{util::ErrorCode::io, util::system_error_text(errnum), errnum}; }
// kInstallFailed, keeping what the code tells: a package that cannot be
// unpacked (invalid_input), or a failure of the engine data home.
util::Error install_failed(util::ErrorCode code = util::ErrorCode::io) {
  return util::Error{code == util::ErrorCode::invalid_input ? code : util::ErrorCode::io, std::string(kInstallFailed)};
}
// A disk that filled up, or an engine data home that cannot be written,
// reads as the sentence that names the folder, the cause kept as detail:
// freeing space and trying again helps, unlike with a package that does
// not unpack.
util::Error install_failed(const fs::path& engine_home, const util::Error& cause) {
  if (cause.code != util::ErrorCode::invalid_input)
    if (auto named = util::folder_write_error(cause.errnum, engine_home, cause.message)) return *named;
  return install_failed(cause.code);
}

// --- Entry names -----------------------------------------------------------

// The parts of a relative entry name ("." and empty parts dropped, ".." one
// up); none when it is absolute or climbs above its start.
std::optional<std::vector<std::string>> entry_parts(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

// A symbolic link waiting for every file to be written.
struct PendingLink {
  std::vector<std::string> parts;  // its own path
  std::string target;
};

// The link target rules: UTF-8, not empty, relative, no "\\", ":" or NUL,
// and the walk over its "/" parts from the link's own folder never climbs
// above the package's top. Beyond that, the walk may not pass through
// another link of the package (a part after a link, even "." or an empty
// one, goes through it): a path that goes through a link resolves elsewhere
// than its text says, and a chain of them could leave the package. A link
// may still end at another link (bin/python -> python3 -> python3.11): each
// one's own target obeys these rules from its own folder.
bool link_target_allowed(const PendingLink& link, const std::set<std::string>& link_paths) {
  const std::string_view target = link.target;
  // symlinkat takes the target as a C string: a NUL would cut it short of
  // the text walked here ("..\0x" walks one level down and points one up).
  constexpr std::string_view kRefused("\\:\0", 3);
  if (target.empty() || target.starts_with('/') || target.find_first_of(kRefused) != std::string_view::npos ||
      !util::is_valid_utf8(target))
    return false;
  std::vector<std::string> at(link.parts.begin(), link.parts.end() - 1);
  std::size_t start = 0;
  for (bool first = true; start <= target.size(); first = false) {
    const auto slash = target.find('/', start);
    const std::string_view part =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    start = slash == std::string_view::npos ? target.size() + 1 : slash + 1;
    if (!first && link_paths.count(join(at, at.size()))) return false;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
  }
  return true;
}

// --- The archive -----------------------------------------------------------

std::uint64_t little_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_at(int fd, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether every name in the central directory is free of NUL bytes. The ZIP
// reader hands names out as C strings, cut at a NUL, so "bin/python\0.txt"
// would silently become "bin/python": the names are read here as stored.
bool names_free_of_nul(const fs::path& package) {
  constexpr std::uint32_t kEndSig = 0x06054b50, kEnd64LocatorSig = 0x07064b50, kEnd64Sig = 0x06064b50,
                          kCentralSig = 0x02014b50;
  constexpr std::size_t kEndSize = 22, kMaxComment = 65535;
  constexpr std::uint64_t kMaxCentralBytes = 1u << 30;
  util::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kEndSize) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tail_at = size > kEndSize + kMaxComment ? size - kEndSize - kMaxComment : 0;
  std::vector<unsigned char> tail;
  if (!read_at(fd.get(), tail_at, size - tail_at, tail)) return false;
  // The end record: the last signature whose comment reaches the file's end.
  std::optional<std::size_t> end;
  for (std::size_t i = tail.size() - kEndSize + 1; i-- > 0;)
    if (little_endian(&tail[i], 4) == kEndSig && i + kEndSize + little_endian(&tail[i + 20], 2) == tail.size()) {
      end = i;
      break;
    }
  if (!end) return false;
  std::uint64_t entries = little_endian(&tail[*end + 10], 2);
  std::uint64_t central_size = little_endian(&tail[*end + 12], 4);
  std::uint64_t central_at = little_endian(&tail[*end + 16], 4);
  if (entries == 0xFFFF || central_size == 0xFFFFFFFF || central_at == 0xFFFFFFFF) {
    if (*end < 20 || little_endian(&tail[*end - 20], 4) != kEnd64LocatorSig) return false;
    std::vector<unsigned char> end64;
    if (!read_at(fd.get(), little_endian(&tail[*end - 20 + 8], 8), 56, end64) ||
        little_endian(end64.data(), 4) != kEnd64Sig)
      return false;
    entries = little_endian(&end64[32], 8);
    central_size = little_endian(&end64[40], 8);
    central_at = little_endian(&end64[48], 8);
  }
  // Data in front of the archive (a self-extracting stub) shifts every
  // offset; the directory then ends where the end record begins.
  const std::uint64_t end_at = tail_at + *end;
  if (central_size <= end_at && central_at != end_at - central_size) {
    std::vector<unsigned char> sig;
    if (!read_at(fd.get(), central_at, 4, sig) || little_endian(sig.data(), 4) != kCentralSig)
      central_at = end_at - central_size;
  }
  if (central_size > kMaxCentralBytes || central_at + central_size > size) return false;
  std::vector<unsigned char> central;
  if (!read_at(fd.get(), central_at, static_cast<std::size_t>(central_size), central)) return false;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > central.size() || little_endian(&central[at], 4) != kCentralSig) return false;
    const std::size_t name_length = little_endian(&central[at + 28], 2);
    const std::size_t record = 46 + name_length + little_endian(&central[at + 30], 2) + little_endian(&central[at + 32], 2);
    if (at + record > central.size()) return false;
    if (std::memchr(&central[at + 46], 0, name_length) != nullptr) return false;
    at += record;
  }
  return true;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// Unpacks into the staging folder in two passes: the first reads every
// entry's header and every link's target and checks them all, so a package
// that breaks a rule is refused before anything is written; the second
// writes the folders and files, then the links. Errors carry an English
// cause for the log.
class Unpacker {
 public:
  Unpacker(zip_t* archive, int root) : archive_(archive), root_(root), buffer_(kReadBlock) {}

  util::Result<void> run() {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count < 0) return fail("no entries");
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i)
      if (auto r = plan(i); !r) return r;
    std::set<std::string> link_paths;
    for (const PendingLink& link : links_) link_paths.insert(join(link.parts, link.parts.size()));
    for (const PendingLink& link : links_)
      if (!link_target_allowed(link, link_paths))
        return fail(fmt::format("link {} -> {} refused", join(link.parts, link.parts.size()), printable(link.target)));

    for (const Planned& item : items_) {
      if (!item.folder)
        if (UnpackPause pause = g_unpack_pause.load()) pause();
      if (auto r = item.folder ? make_folder(item.parts) : write_file(item); !r) return r;
    }
    // Links last: no file is ever written through one.
    for (const PendingLink& link : links_) {
      const std::string path = join(link.parts, link.parts.size());
      auto parent = open_parent(link.parts);
      if (!parent) return parent.error();
      if (::symlinkat(link.target.c_str(), parent->get(), link.parts.back().c_str()) != 0)
        return fail_os("link " + path, errno);
    }
    return {};
  }

 private:
  // A folder or a file to write, in archive order.
  struct Planned {
    zip_uint64_t index;
    std::string name;
    std::vector<std::string> parts;
    bool folder = false;
    std::optional<mode_t> mode;
  };

  static util::Error fail(std::string cause) { return util::Error{util::ErrorCode::invalid_input, std::move(cause)}; }
  // A system call that failed while unpacking: the package's own doing when
  // the error comes from its layout (a file where a folder goes or the other
  // way round, an entry twice), else the engine data home's (the disk full or
  // over quota, a folder that cannot be written, no memory, or names longer
  // than its file system takes, as on an encrypted home: the package stays).
  static util::Error fail_os(std::string_view where, int errnum) {
    const bool package = errnum == EISDIR || errnum == ENOTDIR || errnum == ELOOP || errnum == EEXIST;
    return util::Error{package ? util::ErrorCode::invalid_input : util::ErrorCode::io,
                       fmt::format("{}: {}", where, util::system_error_text(errnum)), errnum};
  }

  // A target for the log, its NUL bytes shown.
  static std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
  }

  // Checks one entry's header and sorts it among the folders and files or
  // the links; reads a link's target.
  util::Result<void> plan(zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return fail(fmt::format("entry {}: {}", index, zip_strerror(archive_)));
    const std::string name = st.name;
    if (name.empty()) return fail(fmt::format("entry {}: empty name", index));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return fail(fmt::format("{}: encrypted", name));
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
      return fail(fmt::format("{}: compression method {} not supported", name, st.comp_method));
    auto parts = entry_parts(name);
    if (!parts) return fail(fmt::format("{}: outside the package", name));

    if (name.ends_with('/') || name.ends_with('\\')) {
      if (!parts->empty() && name.ends_with('\\')) parts->back().pop_back();
      if (parts->empty()) return {};
      parts->emplace_back();  // open_parent makes every folder of the path
      items_.push_back(Planned{index, name, std::move(*parts), true, std::nullopt});
      return {};
    }
    if (parts->empty()) return fail(fmt::format("{}: no file name", name));

    std::optional<mode_t> mode;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0)
      mode = static_cast<mode_t>(attributes >> 16);

    if (mode && (*mode & kLinkType) == kLinkType) {
      if (st.size > kMaxLinkTargetBytes) return fail(fmt::format("{}: link target too long", name));
      ZipFilePtr in(zip_fopen_index(archive_, index, 0));
      if (!in) return fail(fmt::format("{}: {}", name, zip_strerror(archive_)));
      std::string target(static_cast<std::size_t>(st.size), '\0');
      if (zip_fread(in.get(), target.data(), target.size()) != static_cast<zip_int64_t>(target.size()))
        return fail(fmt::format("{}: {}", name, zip_file_strerror(in.get())));
      links_.push_back(PendingLink{std::move(*parts), std::move(target)});
      return {};
    }
    items_.push_back(Planned{index, name, std::move(*parts), false, mode});
    return {};
  }

  util::Result<void> make_folder(const std::vector<std::string>& parts) {
    auto made = open_parent(parts);
    return made ? util::Result<void>() : util::Result<void>(made.error());
  }

  util::Result<void> write_file(const Planned& item) {
    const std::string& name = item.name;
    auto parent = open_parent(item.parts);
    if (!parent) return parent.error();
    ZipFilePtr in(zip_fopen_index(archive_, item.index, 0));
    if (!in) return fail(fmt::format("{}: {}", name, zip_strerror(archive_)));
    util::UniqueFd out(::openat(parent->get(), item.parts.back().c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return fail_os(name, errno);
    for (;;) {
      // zip_fread checks the CRC-32 when it reaches the end of the entry.
      const zip_int64_t n = zip_fread(in.get(), buffer_.data(), buffer_.size());
      if (n < 0) return fail(fmt::format("{}: {}", name, zip_file_strerror(in.get())));
      if (n == 0) break;
      if (!util::write_all(out.get(), std::string_view(buffer_.data(), static_cast<std::size_t>(n))))
        return fail_os(name, errno);
    }
    if (item.mode) {
      // The owner may always read and write; execute and the group and
      // other bits come from the archive, but never group or other write:
      // nobody else may change what the engine runs.
      const mode_t perms = ((*item.mode & 0177) | 0600) & ~mode_t{0022};
      if (::fchmod(out.get(), perms) != 0) return fail_os(name, errno);
    }
    return {};
  }

  // The folder holding the last part of `parts`, every folder on the way
  // made as needed and opened without following links: an entry can never
  // be written through a link, wherever it points.
  util::Result<util::UniqueFd> open_parent(const std::vector<std::string>& parts) {
    util::UniqueFd dir(::dup(root_));
    if (!dir) return fail_os("staging folder", errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const char* name = parts[i].c_str();
      if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) return fail_os(join(parts, i + 1), errno);
      util::UniqueFd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return fail(fmt::format("{}: not a plain folder ({})", join(parts, i + 1), util::system_error_text(errno)));
      dir = std::move(next);
    }
    return dir;
  }

  zip_t* archive_;
  int root_;
  std::vector<char> buffer_;
  std::vector<Planned> items_;
  std::vector<PendingLink> links_;
};

util::Result<void> unpack(const fs::path& package, const fs::path& staging) {
  int error = 0;
  ZipPtr archive(zip_open(package.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    // The package could not be opened or read (the system's doing), or is no ZIP archive.
    const bool system = error == ZIP_ER_OPEN || error == ZIP_ER_READ || error == ZIP_ER_MEMORY;
    util::Error err{system ? util::ErrorCode::io : util::ErrorCode::invalid_input,
                    fmt::format("not a ZIP archive: {}", zip_error_strerror(&e))};
    zip_error_fini(&e);
    return err;
  }
  if (!names_free_of_nul(package))
    return util::Error{util::ErrorCode::invalid_input, "an entry name holds a NUL byte or the directory is damaged"};
  util::UniqueFd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return os_error(errno);
  return Unpacker(archive.get(), root.get()).run();
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Replaces the "engine" folder as a whole; the old one stays when the swap fails.
util::Result<void> place_engine(const fs::path& staging, const fs::path& engine_home) {
  const fs::path target = engine_home / "engine";
  if (!exists_no_follow(target)) return rename_with_retries(staging, target);
  auto hex = util::random_hex(16);
  if (!hex) return hex.error();
  const fs::path old = engine_home / (".old-" + *hex);
  if (auto r = rename_with_retries(target, old); !r) return r;
  if (auto r = rename_with_retries(staging, target); !r) {
    ::rename(old.c_str(), target.c_str());
    return r;
  }
  remove_path(old);
  return {};
}

// Every top-level item of the staged tree replaces its namesake in the
// target folder. The items replaced wait in an ".old-" folder until all are
// moved, so a failure puts everything back as it was.
util::Result<void> place_items(const fs::path& staging, const fs::path& engine_home, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return os_error(ec.value());
  std::vector<fs::path> items;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec))
    items.push_back(it->path().filename());
  if (ec) return os_error(ec.value());
  auto hex = util::random_hex(16);
  if (!hex) return hex.error();
  const fs::path old = engine_home / (".old-" + *hex);
  bool old_made = false;

  struct Moved {
    fs::path name;
    bool displaced;
  };
  std::vector<Moved> moved;
  util::Result<void> result;
  for (const fs::path& item : items) {
    bool displaced = false;
    if (exists_no_follow(target / item)) {
      if (!old_made && ::mkdir(old.c_str(), 0700) != 0) {
        result = os_error(errno);
        break;
      }
      old_made = true;
      if (result = rename_with_retries(target / item, old / item); !result) break;
      displaced = true;
    }
    if (result = rename_with_retries(staging / item, target / item); !result) {
      if (displaced) ::rename((old / item).c_str(), (target / item).c_str());
      break;
    }
    moved.push_back({item, displaced});
  }
  if (!result) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      remove_path(target / it->name);
      if (it->displaced) ::rename((old / it->name).c_str(), (target / it->name).c_str());
    }
  }
  if (old_made) remove_path(old);
  return result;
}

}  // namespace

util::Result<std::string> sha256_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return util::Error{util::ErrorCode::unavailable, "SHA-256 is not available"};
  std::vector<unsigned char> block(kReadBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

void remove_path(const fs::path& path) {
  if (auto removed = util::remove_path_tree(path, {.make_writable = true}); !removed.ok())
    kLog("could not remove {}", removed.describe());
}

util::Result<void> rename_with_retries(const fs::path& from, const fs::path& to) {
  int errnum = 0;
  for (int attempt = 0; attempt < kRenameTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRenamePause);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    errnum = errno;
  }
  return os_error(errnum);
}

util::Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto hex = util::random_hex(16);
  if (!hex) return hex.error();
  util::AtomicWriteOptions options;
  options.temp_path = path.parent_path() / ("tmp-" + *hex);
  return util::write_file_atomic(path, bytes, options);
}

void set_unpack_pause(UnpackPause pause) { g_unpack_pause.store(pause); }

bool is_bad_package(const util::Error& error) { return error.code == util::ErrorCode::invalid_input; }

util::Result<void> install_package(const fs::path& package, const fs::path& engine_home, std::string_view target) {
  if (target != "engine" && target != "models" && target != "hf-home") {
    kLog("unknown unpack target {}", target);
    return install_failed(util::ErrorCode::invalid_input);
  }
  std::error_code ec;
  fs::create_directories(engine_home, ec);
  if (ec) {
    kLog("engine home {}: {}", engine_home.string(), ec.message());
    return install_failed(engine_home, os_error(ec.value()));
  }
  // What interrupted installs left goes first: staging folders that no
  // running install holds.
  remove_stale_staging_folders(engine_home);
  auto staging = StagingFolder::make(engine_home);
  if (!staging) {
    kLog("staging folder in {}: {}", engine_home.string(), staging.error().message);
    return install_failed(engine_home, staging.error());
  }
  util::Result<void> result = unpack(package, staging->path());
  if (result) result = target == "engine" ? place_engine(staging->path(), engine_home)
                                          : place_items(staging->path(), engine_home, engine_home / std::string(target));
  staging->remove();
  if (!result) {
    kLog("{}: {}", package.filename().string(), result.error().message);
    return install_failed(engine_home, result.error());
  }
  return {};
}

util::Result<void> install_models_package_task(const fs::path& engine_home, const fs::path& config_package,
                                               const fs::path& checkpoint, std::string_view checkpoint_name) {
  // The name comes from the service: one plain file name, never a path.
  if (checkpoint_name.empty() || checkpoint_name == "." || checkpoint_name == ".." ||
      checkpoint_name.find('/') != std::string_view::npos || checkpoint_name.find('\0') != std::string_view::npos)
    return util::Error{util::ErrorCode::invalid_input, std::string(kInstallFailed)};
  if (auto r = install_package(config_package, engine_home, "models"); !r) return r;
  const fs::path models = engine_home / "models";
  std::error_code ec;
  fs::create_directories(models, ec);
  if (ec) return os_error(ec.value());
  const fs::path target = models / std::string(checkpoint_name);
  remove_path(target);
  return rename_with_retries(checkpoint, target);
}

}  // namespace engine
