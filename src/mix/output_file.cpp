// SPDX-License-Identifier: MIT
#include "mix/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "util/atomic_file.h"
#include "util/random.h"

namespace mix {
namespace fs = std::filesystem;
namespace {

util::Error failure(std::string_view verb, std::string_view what, int errnum) {
  return util::Error{util::ErrorCode::io,
                     fmt::format("No se pudo {} el archivo de {}: {}", verb, what, util::system_error_text(errnum))};
}

// 16 random hexadecimal digits: the hidden sibling's name must be new, or
// FFmpeg's "-n" refuses it.
util::Result<std::string> random_hex() {
  std::array<std::byte, 8> bytes{};
  if (auto r = util::fill_random(bytes); !r) return r.error();
  std::string out;
  for (const std::byte b : bytes) out += fmt::format("{:02x}", static_cast<unsigned>(b));
  return out;
}

bool is_same_file(const fs::path& path, dev_t device, ino_t inode) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == device &&
         info.st_ino == inode;
}

}  // namespace

util::Result<OutputReservation> OutputReservation::reserve(const fs::path& folder, std::string_view stem,
                                                           std::string_view ext, std::string_view what) {
  auto hex = random_hex();
  if (!hex)
    return util::Error{util::ErrorCode::io, fmt::format("No se pudo crear el archivo de {}: {}", what, hex.error().message)};
  OutputReservation r;
  r.what_ = std::string(what);
  for (unsigned n = 1;; ++n) {
    std::string name = n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}-{}.{}", stem, n, ext);
    const fs::path path = folder / name;
    // O_EXCL refuses every existing entry, a dangling link and a folder
    // included, and makes the claim atomic against a concurrent export.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return failure("crear", what, errno);
    }
    struct stat info {};
    const int stat_errno = ::fstat(fd, &info) == 0 ? 0 : errno;
    ::close(fd);
    if (stat_errno != 0) {
      ::unlink(path.c_str());
      return failure("crear", what, stat_errno);
    }
    r.name_ = std::move(name);
    r.final_ = path;
    r.temp_ = folder / fmt::format(".{}.{}.part.{}", r.name_, *hex, ext);
    r.device_ = info.st_dev;
    r.inode_ = info.st_ino;
    r.active_ = true;
    return r;
  }
}

OutputReservation::OutputReservation(OutputReservation&& o) noexcept
    : what_(std::move(o.what_)),
      name_(std::move(o.name_)),
      final_(std::move(o.final_)),
      temp_(std::move(o.temp_)),
      device_(o.device_),
      inode_(o.inode_),
      active_(std::exchange(o.active_, false)) {}

OutputReservation::~OutputReservation() {
  if (!active_) return;
  ::unlink(temp_.c_str());
  // Only the placeholder made here: an entry someone else put under the
  // name meanwhile is theirs.
  if (is_same_file(final_, device_, inode_)) ::unlink(final_.c_str());
}

util::Result<void> OutputReservation::commit() {
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure("escribir", what_, errno);
  const bool flushed = util::flush_to_disk(fd);
  const int flush_errno = errno;
  ::close(fd);
  if (!flushed) return failure("escribir", what_, flush_errno);
  // The placeholder must still be ours: a file put in its place by someone
  // else is never replaced.
  if (!is_same_file(final_, device_, inode_)) return failure("escribir", what_, EEXIST);
  if (::rename(temp_.c_str(), final_.c_str()) != 0) return failure("escribir", what_, errno);
  active_ = false;
  // Makes the rename durable; a folder that refuses fsync still holds the file.
  if (const int dfd = ::open(final_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace mix
