// SPDX-License-Identifier: MIT
#include "unmixer/job_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace unmixer {
namespace {

constexpr int kNameAttempts = 16;   // fresh random names tried before giving up on EEXIST
constexpr int kNumberedNames = 99;  // "<stem>-2<ext>" to "<stem>-99<ext>"
constexpr std::string_view kRecordHeader = "trako-job 3\n";
constexpr std::size_t kMaxRecordBytes = 1u << 20;
constexpr std::size_t kCopyChunk = 1u << 20;

std::error_code error_of(int errnum) { return {errnum, std::generic_category()}; }
std::error_code last_error() { return error_of(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return error_of(EIO);
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string hex(unsigned value) {
  char text[16];
  auto end = std::to_chars(text, text + sizeof text, value, 16).ptr;
  return std::string(text, end);
}

bool same(const FileId& a, const FileId& b) {
  return a.dev == b.dev && a.ino == b.ino && (a.born_ns == 0 || b.born_ns == 0 || a.born_ns == b.born_ns) &&
         (a.handle.empty() || b.handle.empty() || a.handle == b.handle);
}

// The file system's handle of the entry, as its type and bytes in
// hexadecimal; empty where it gives none.
std::string handle_of(int fd, const char* name) {
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  const int saved = errno;
  if (::name_to_handle_at(fd, name, handle, &mount_id, name[0] == '\0' ? AT_EMPTY_PATH : 0) != 0) {
    errno = saved;
    return {};
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = hex(static_cast<unsigned>(handle->handle_type)) + ":";
  const unsigned char* bytes = buffer + sizeof(struct file_handle);  // f_handle
  for (unsigned i = 0; i < handle->handle_bytes && i < MAX_HANDLE_SZ; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::uint64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

std::string id_fields(const FileId& id) {
  return std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + std::to_string(id.born_ns) + " " +
         (id.handle.empty() ? std::string("-") : id.handle);
}

// "<stem>-<n><ext>" for a file name, the extension being what follows its
// last dot (none for a name whose only dot leads).
std::string numbered(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  return stem + "-" + std::to_string(n) + ext;
}

bool is_empty_folder(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  ::rewinddir(dir);  // the copy shares the descriptor's position
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

int rename_new(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A link never replaces an entry either.
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  ::unlinkat(dir, from, 0);
  return 0;
}

}  // namespace

std::optional<FileId> file_id(int fd, const char* name) {
  struct statx s {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(fd, name, flags, STATX_INO | STATX_BTIME, &s) != 0) return std::nullopt;
  FileId id;
  id.dev = (static_cast<std::uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
  id.ino = s.stx_ino;
  if ((s.stx_mask & STATX_BTIME) != 0) id.born_ns = nanoseconds(s.stx_btime);
  id.handle = handle_of(fd, name);
  return id;
}

std::error_code JobFolder::open(const std::string& path, int record) {
  close();
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  const std::string name = slash == std::string::npos ? parent : parent.substr(slash + 1);
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return last_error();
  Fd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return errno == ELOOP ? error_of(ENOTDIR) : last_error();
  if (record >= 0) {
    // The record lies in the very folder it was made for, under that
    // folder's inode: a folder put under the job's name since is not it.
    struct stat info {}, held {}, named {};
    char marker[64];
    if (::fstat(folder.get(), &info) != 0 || ::fstat(record, &held) != 0) return last_error();
    std::snprintf(marker, sizeof marker, ".trako-job-%016llx.lock", static_cast<unsigned long long>(info.st_ino));
    if (::fstatat(folder.get(), marker, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino)
      return error_of(EXDEV);
    char header[kRecordHeader.size()];
    if (::pread(record, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        std::string_view(header, sizeof header) != kRecordHeader)
      return error_of(EXDEV);
  }
  folder_ = folder.release();
  record_ = record;
  path_ = path;
  return {};
}

void JobFolder::close() {
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
  record_ = -1;
  path_.clear();
}

std::error_code JobFolder::note(char kind, int fd, const std::string* name) {
  if (record_ < 0) return {};
  const auto id = file_id(fd);
  if (!id) return last_error();
  std::string lines = kind == 'n' ? std::string() : std::string(1, kind) + " " + id_fields(*id) + "\n";
  if (name != nullptr) {
    struct statx s {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME, &s) != 0)
      return last_error();
    std::string named;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const unsigned char c : *name) {
      named += kDigits[c >> 4];
      named += kDigits[c & 15];
    }
    const std::string facts = S_ISDIR(s.stx_mode) ? std::string("- - -")
                                                  : std::to_string(s.stx_size) + " " +
                                                        std::to_string(nanoseconds(s.stx_mtime)) + " " +
                                                        std::to_string(nanoseconds(s.stx_ctime));
    lines += "n " + id_fields(*id) + " " + facts + " " + named + "\n";
  }
  std::lock_guard lock(mutex_);
  // The application opened it for appending: each write lands whole at the end.
  return write_all(record_, lines);
}

std::error_code JobFolder::note_name(int fd, const std::string& name) { return note('n', fd, &name); }

bool JobFolder::listed(char kind, const FileId& id) const {
  if (record_ < 0) return false;
  std::lock_guard lock(mutex_);
  struct stat info {};
  if (::fstat(record_, &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxRecordBytes)
    return false;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (::pread(record_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
  bool found = false;
  std::size_t at = kRecordHeader.size();
  for (auto end = text.find('\n', at); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
    const std::string line = text.substr(at, end - at);
    char k = 0;
    unsigned long long dev = 0, ino = 0, born = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%c %llu %llu %llu%n", &k, &dev, &ino, &born, &used) != 4 || k == 'n') continue;
    // The handle, when the line has one ("-" for none).
    std::string handle = used < static_cast<int>(line.size()) ? line.substr(static_cast<std::size_t>(used) + 1) : "";
    handle = handle.substr(0, handle.find(' '));
    if (handle == "-") handle.clear();
    if (!same(FileId{dev, ino, born, handle}, id)) continue;
    found = k == kind;
  }
  return found;
}

std::error_code JobFolder::make_folder(int dir, const std::string& name, mode_t mode, char kind, bool exact,
                                       int& made, std::string& made_name) {
  for (int n = 1; n <= (exact ? 1 : kNumberedNames); ++n) {
    const std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
    if (::mkdirat(dir, candidate.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    Fd opened(::openat(dir, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Something else put under the name between the two: not ours, left as it is.
    if (!opened || !is_empty_folder(opened.get())) continue;
    if (auto e = note(kind, opened.get(), &candidate)) {
      ::unlinkat(dir, candidate.c_str(), AT_REMOVEDIR);
      return e;
    }
    made = opened.release();
    made_name = candidate;
    return {};
  }
  return error_of(EEXIST);
}

std::error_code JobFolder::create_temp(int dir, const std::string& name, int& made, std::string& temp) {
  std::random_device entropy;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = "." + name + "." + hex(entropy()) + ".tmp";
    Fd fd(::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    if (auto e = note('f', fd.get())) {
      ::unlinkat(dir, candidate.c_str(), 0);
      return e;
    }
    made = fd.release();
    temp = std::move(candidate);
    return {};
  }
  return error_of(EEXIST);
}

std::error_code JobFolder::publish(int dir, const std::string& temp, int fd, const std::string& name, bool exact,
                                   std::string& published) {
  const auto mine = file_id(fd);
  if (!mine) return last_error();
  for (int n = 1; n <= (exact ? 1 : kNumberedNames); ++n) {
    const std::string candidate = n == 1 ? name : numbered(name, n);
    // Only the file written: a temporary name that leads elsewhere by now
    // is not given any name.
    const auto named = file_id(dir, temp.c_str());
    if (!named || !same(*named, *mine)) return error_of(named ? ESTALE : errno);
    const int e = rename_new(dir, temp.c_str(), candidate.c_str());
    if (e == EEXIST) continue;
    if (e != 0) return error_of(e);
    published = candidate;
    // Where the file system gives no handles, the name and the written
    // bytes' size and times tell the file from a later one on its inode. A
    // record that takes no more lines only leaves the file to the user.
    (void)note_name(fd, candidate);
    return {};
  }
  return error_of(EEXIST);
}

void JobFolder::discard(int dir, const std::string& temp, int fd) {
  const auto mine = file_id(fd);
  const auto named = file_id(dir, temp.c_str());
  if (mine && named && same(*mine, *named) && ::unlinkat(dir, temp.c_str(), 0) == 0) (void)note('x', fd);
}

std::error_code JobFolder::move_in(int from_dir, const std::string& from, int dir, const std::string& name,
                                   std::string& published) {
  Fd file(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return last_error();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return error_of(EINVAL);
  if (auto e = note('f', file.get())) return e;
  const auto mine = file_id(file.get());
  for (int n = 1; n <= kNumberedNames; ++n) {
    const std::string candidate = n == 1 ? name : numbered(name, n);
    // Only the file listed: a name that leads elsewhere by now is not moved.
    const auto named = file_id(from_dir, from.c_str());
    if (!named || !mine || !same(*named, *mine)) return error_of(named ? ESTALE : errno);
    int e = 0;
    if (::renameat2(from_dir, from.c_str(), dir, candidate.c_str(), RENAME_NOREPLACE) != 0) {
      e = errno;
      if (e == EINVAL || e == ENOSYS) {
        e = ::linkat(from_dir, from.c_str(), dir, candidate.c_str(), 0) == 0 ? 0 : errno;
        if (e == 0) ::unlinkat(from_dir, from.c_str(), 0);
      }
    }
    if (e == EEXIST) continue;
    if (e != 0) return error_of(e);
    published = candidate;
    (void)note_name(file.get(), candidate);
    return {};
  }
  return error_of(EEXIST);
}

std::error_code write_new_file(JobFolder& job, int dir, const std::string& name, std::string_view content) {
  int raw = -1;
  std::string temp;
  if (auto e = job.create_temp(dir, name, raw, temp)) return e;
  Fd fd(raw);
  std::error_code error = write_all(fd.get(), content);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  std::string published;
  if (!error) error = job.publish(dir, temp, fd.get(), name, true, published);
  if (error) {
    job.discard(dir, temp, fd.get());
    return error;
  }
  // Makes the new name itself durable; a folder that refuses is no failure.
  ::fsync(dir);
  return {};
}

std::error_code copy_file_into(const std::string& from, int to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, to, nullptr, kCopyChunk, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
    break;  // a plain copy where the system cannot copy between these files
  }
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return {};
    if (auto e = write_all(to, std::string_view(buffer.data(), static_cast<size_t>(n)))) return e;
  }
}

}  // namespace unmixer
