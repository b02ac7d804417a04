// SPDX-License-Identifier: MIT
#include "mcp/connect/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>

#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/text.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBomChar = "\xEF\xBB\xBF";
constexpr int kMaxBackupAttempts = 999;
constexpr std::size_t kCopyChunkBytes = 8192;
// An assistant's configuration is a few kilobytes; a file far beyond that
// is not one, and is not read whole into memory.
constexpr std::size_t kMaxConfigBytes = 16u << 20;

util::Error fail(std::string text) { return util::Error{util::ErrorCode::io, std::move(text)}; }

// The file name for derived names; "config" when there is none or it is not UTF-8.
std::string name_of(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return "config";
  return name;
}

bool flush_to_disk(int fd) {
#ifdef __APPLE__
  // fsync on macOS stops at the drive's cache; only F_FULLFSYNC reaches the disk.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

}  // namespace

std::string path_text(const fs::path& path) { return util::utf8_lossy(path.string()); }

std::string refusal_text(const fs::path& path, std::string_view reason) {
  return fmt::format("No se modificó {}: el archivo no se puede leer ({}). Corrígelo o muévelo y vuelve a intentarlo.",
                     path_text(path), reason);
}

util::Result<std::optional<std::string>> read_config(const fs::path& path) {
  // Only a regular file is read: a FIFO in its place would block the read
  // for ever, a device would never end. The reader checks again after its
  // open, for a file swapped in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(fmt::format("No se pudo leer {}: {}", path_text(path), util::system_error_text(errno)));
  }
  if (S_ISDIR(st.st_mode))
    return fail(fmt::format("No se pudo leer {}: {}", path_text(path), util::system_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(refusal_text(path, "no es un archivo normal"));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) return fail(refusal_text(path, "es demasiado grande"));
  auto bytes = util::read_file(path, kMaxConfigBytes);
  if (!bytes) {
    if (bytes.error().code == util::ErrorCode::not_found) return std::optional<std::string>();
    return fail(fmt::format("No se pudo leer {}: {}", path_text(path), bytes.error().message));
  }
  if (!util::is_valid_utf8(*bytes)) return fail(refusal_text(path, "no es UTF-8"));
  return std::optional<std::string>(std::move(*bytes));
}

std::string_view without_leading_boms(std::string_view text) {
  while (text.starts_with(kBomChar)) text.remove_prefix(kBomChar.size());
  return text;
}

bool starts_with_bom(std::string_view bytes) { return bytes.starts_with(kBomChar); }

util::Result<fs::path> backup_file(const fs::path& path, std::uint64_t stamp) {
  auto backup_error = [](int e) { return fail("No se pudo guardar la copia de seguridad: " + util::system_error_text(e)); };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return backup_error(errno);
  const mode_t mode = st.st_mode & 07777;

  const std::string base = name_of(path) + ".backup-" + std::to_string(stamp);
  util::UniqueFd out;
  fs::path backup;
  for (int attempt = 1; attempt <= kMaxBackupAttempts && !out; ++attempt) {
    backup = path.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
    const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      out.reset(fd);
    } else if (errno != EEXIST) {
      return backup_error(errno);
    }
  }
  if (!out) return fail("No se pudo guardar la copia de seguridad: demasiadas copias");
  // From here a failure takes the unfinished copy away: a partial backup
  // beside the user's file would pass for a good one.
  auto copy_error = [&](int e) {
    out.reset();
    ::unlink(backup.c_str());
    return backup_error(e);
  };
  // The umask took bits off at creation; the copy has the file's own.
  if (::fchmod(out.get(), mode) != 0) return copy_error(errno);

  util::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return copy_error(errno);
  if (::fstat(in.get(), &st) != 0) return copy_error(errno);
  if (!S_ISREG(st.st_mode)) return copy_error(EINVAL);
  char buf[kCopyChunkBytes];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return copy_error(errno);
    }
    if (n == 0) break;
    if (!util::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n)))) return copy_error(errno);
  }
  if (!flush_to_disk(out.get())) return copy_error(errno);
  if (::close(out.release()) != 0) {
    const int e = errno;
    ::unlink(backup.c_str());
    return backup_error(e);
  }
  return backup;
}

util::Result<void> write_atomically(const fs::path& path, std::string_view bytes) {
  // The file the content lives in: the file itself, or, for a link, the one
  // it leads to. Replacing the link by a regular file would cut it from the
  // user's real file (in a dotfiles folder, say), which would keep the old
  // content while the assistant reads ours.
  fs::path target = path;
  struct stat link{};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) {
      const fs::path leads = fs::read_symlink(path, ec);
      return fail(fmt::format("No se modificó {}: es un enlace a {}, que no existe. Corrige el enlace o bórralo y "
                              "vuelve a intentarlo.",
                              path_text(path), path_text(ec ? fs::path("?") : leads)));
    }
  }
  const fs::path folder = target.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("No se pudo crear {}: {}", path_text(folder), util::system_error_text(ec.value())));
  }
  util::AtomicWriteOptions options;
  options.temp_path = folder / (name_of(target) + ".trako-kovi.tmp");
  struct stat st{};
  // A replaced file keeps its permission bits whatever the umask; a new one
  // gets 0666 less the umask.
  options.exact_mode = ::stat(target.c_str(), &st) == 0;
  options.mode = options.exact_mode ? (st.st_mode & 07777) : 0666;
  util::AtomicWriteStep step = util::AtomicWriteStep::write;
  options.failed_step = &step;
  if (auto r = util::write_file_atomic(target, bytes, options); !r) {
    const char* verb = step == util::AtomicWriteStep::write ? "escribir" : "guardar";
    return fail(fmt::format("No se pudo {} {}: {}", verb, path_text(path), r.error().message));
  }
  return {};
}

}  // namespace mcp::connect
