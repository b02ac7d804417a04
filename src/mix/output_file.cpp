// SPDX-License-Identifier: MIT
#include "mix/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "util/atomic_file.h"
#include "util/random.h"

namespace mix {
namespace fs = std::filesystem;
namespace {

// ".trako-export-<inode>-<change time>-<random>.part.<ext>": the inode and
// change time (nanoseconds) of the placeholder in 16 hexadecimal digits
// each, 8 random ones so the name is new to FFmpeg's "-n" even beside a
// leftover, and the last part of the final name's extension.
constexpr std::string_view kHiddenPrefix = ".trako-export-";
constexpr std::string_view kHiddenPart = ".part.";
constexpr std::size_t kIdDigits = 16;
constexpr std::size_t kRandomDigits = 8;
// The extensions the exports write; a hidden "mp4" goes with ".stem.mp4".
constexpr std::array<std::string_view, 4> kHiddenExts = {"wav", "flac", "mp3", "mp4"};

util::Error failure(std::string_view verb, std::string_view what, int errnum) {
  return util::Error{util::ErrorCode::io,
                     fmt::format("No se pudo {} el archivo de {}: {}", verb, what, util::system_error_text(errnum))};
}

util::Result<std::string> random_hex(std::size_t digits) {
  std::array<std::byte, 8> bytes{};
  if (auto r = util::fill_random(std::span(bytes).first(digits / 2)); !r) return r.error();
  std::string out;
  for (std::size_t i = 0; i < digits / 2; ++i) out += fmt::format("{:02x}", static_cast<unsigned>(bytes[i]));
  return out;
}

std::uint64_t change_time_ns(const struct stat& info) {
#ifdef __APPLE__
  const timespec& t = info.st_ctimespec;
#else
  const timespec& t = info.st_ctim;
#endif
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::string_view hidden_ext(std::string_view ext) {
  const auto dot = ext.rfind('.');
  return dot == std::string_view::npos ? ext : ext.substr(dot + 1);
}

// The placeholder an export made, as its hidden file names it.
struct HiddenName {
  std::string name;
  std::uint64_t inode = 0;
  std::uint64_t changed_ns = 0;
  std::string_view ext;
};

std::optional<std::uint64_t> hex_field(std::string_view text) {
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<std::uint64_t>(c - 'a' + 10);
    else return std::nullopt;
  }
  return v;
}

std::optional<HiddenName> parse_hidden(std::string_view name) {
  if (!name.starts_with(kHiddenPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kHiddenPrefix.size());
  const std::size_t fields = 2 * kIdDigits + kRandomDigits + 2;
  if (rest.size() <= fields + kHiddenPart.size() || rest[kIdDigits] != '-' || rest[2 * kIdDigits + 1] != '-')
    return std::nullopt;
  const auto inode = hex_field(rest.substr(0, kIdDigits));
  const auto changed = hex_field(rest.substr(kIdDigits + 1, kIdDigits));
  if (!inode || !changed || !hex_field(rest.substr(2 * kIdDigits + 2, kRandomDigits))) return std::nullopt;
  rest.remove_prefix(fields);
  if (!rest.starts_with(kHiddenPart)) return std::nullopt;
  rest.remove_prefix(kHiddenPart.size());
  for (const std::string_view ext : kHiddenExts)
    if (rest == ext) return HiddenName{std::string(name), *inode, *changed, ext};
  return std::nullopt;
}

// Whether `name` is one an export gives its file, with the extension its
// hidden file implies.
bool is_export_name(std::string_view name, std::string_view ext) {
  if (name.empty() || name.front() == '.') return false;
  return ext == "mp4" ? name.ends_with(".stem.mp4") : name.ends_with(fmt::format(".{}", ext));
}

std::vector<std::string> entry_names(int dir) {
  std::vector<std::string> names;
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

bool is_claimed_placeholder(const struct stat& info, const struct stat& hidden, const HiddenName& h) {
  return S_ISREG(info.st_mode) && info.st_size == 0 && info.st_nlink == 1 && info.st_dev == hidden.st_dev &&
         static_cast<std::uint64_t>(info.st_ino) == h.inode && change_time_ns(info) == h.changed_ns;
}

// Removes the pair when nobody holds the placeholder's lock; the lock is
// held from here to the removals, so no export can be writing meanwhile.
void remove_if_unlocked(int dir, const std::string& placeholder, const struct stat& hidden_info,
                        const HiddenName& h) {
  util::UniqueFd fd(::openat(dir, placeholder.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !is_claimed_placeholder(info, hidden_info, h)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  struct stat now {};
  if (::fstatat(dir, h.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode) ||
      now.st_ino != hidden_info.st_ino)
    return;
  ::unlinkat(dir, h.name.c_str(), 0);
  if (::fstatat(dir, placeholder.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == info.st_dev &&
      now.st_ino == info.st_ino)
    ::unlinkat(dir, placeholder.c_str(), 0);
}

}  // namespace

void remove_stale_exports(const fs::path& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const std::vector<std::string> names = entry_names(dir.get());
  for (const std::string& name : names) {
    const auto hidden = parse_hidden(name);
    if (!hidden) continue;
    struct stat hidden_info {};
    if (::fstatat(dir.get(), name.c_str(), &hidden_info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(hidden_info.st_mode))
      continue;
    for (const std::string& candidate : names) {
      if (!is_export_name(candidate, hidden->ext)) continue;
      struct stat info {};
      if (::fstatat(dir.get(), candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !is_claimed_placeholder(info, hidden_info, *hidden))
        continue;
      remove_if_unlocked(dir.get(), candidate, hidden_info, *hidden);
      break;
    }
  }
}

util::Result<OutputReservation> OutputReservation::reserve(const fs::path& folder, std::string_view stem,
                                                           std::string_view ext, std::string_view what,
                                                           RunningExports& running) {
  remove_stale_exports(folder);
  auto salt = random_hex(2 * kRandomDigits);
  if (!salt)
    return util::Error{util::ErrorCode::io,
                       fmt::format("No se pudo crear el archivo de {}: {}", what, salt.error().message)};
  for (unsigned n = 1;; ++n) {
    std::string name = n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}-{}.{}", stem, n, ext);
    const fs::path path = folder / name;
    // O_EXCL refuses every existing entry, a dangling link and a folder
    // included, and makes the claim atomic against a concurrent export.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST) continue;
      return failure("crear", what, errno);
    }
    const auto give_back = [&](int errnum) {
      ::unlink(path.c_str());
      return failure("crear", what, errnum);
    };
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return give_back(errno);
    std::string hidden;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      hidden = fmt::format("{}{:016x}-{:016x}-{}{}{}", kHiddenPrefix, static_cast<std::uint64_t>(info.st_ino),
                           change_time_ns(info), salt->substr(0, kRandomDigits), kHiddenPart, hidden_ext(ext));
    } else {
      // A file system without locks: a name the leftover sweep never
      // matches, since nothing could show that its writer is gone.
      hidden = fmt::format("{}{}{}{}", kHiddenPrefix, *salt, kHiddenPart, hidden_ext(ext));
    }
    const auto id = running.add({path, info.st_dev, info.st_ino, folder / hidden});
    if (!id) return give_back(ECANCELED);  // the application is quitting

    OutputReservation r;
    r.running_ = &running;
    r.id_ = *id;
    r.lock_ = std::move(fd);
    r.what_ = std::string(what);
    r.name_ = std::move(name);
    r.final_ = path;
    r.temp_ = folder / hidden;
    r.active_ = true;
    return r;
  }
}

OutputReservation::OutputReservation(OutputReservation&& o) noexcept
    : running_(o.running_),
      id_(o.id_),
      lock_(std::move(o.lock_)),
      what_(std::move(o.what_)),
      name_(std::move(o.name_)),
      final_(std::move(o.final_)),
      temp_(std::move(o.temp_)),
      active_(std::exchange(o.active_, false)) {}

OutputReservation::~OutputReservation() {
  if (active_) running_->drop(id_);
}

util::Result<util::Child> OutputReservation::spawn_ffmpeg(std::span<const std::string> argv,
                                                          util::SpawnOptions options) {
  // FFmpeg keeps the placeholder's lock for as long as it runs, even should
  // this process die first: nobody takes its file for a leftover meanwhile.
  options.pass_fds.push_back(lock_.get());
  return running_->spawn(id_, argv, std::move(options));
}

void OutputReservation::ffmpeg_ended() { running_->ffmpeg_ended(id_); }

util::Result<void> OutputReservation::commit() {
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure("escribir", what_, errno);
  const bool flushed = util::flush_to_disk(fd);
  const int flush_errno = errno;
  ::close(fd);
  if (!flushed) return failure("escribir", what_, flush_errno);
  if (const int e = running_->commit(id_); e != 0) return failure("escribir", what_, e);
  active_ = false;
  // Makes the rename durable; a folder that refuses fsync still holds the file.
  if (const int dfd = ::open(final_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace mix
