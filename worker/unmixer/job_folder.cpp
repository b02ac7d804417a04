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

using util::UniqueFd;

constexpr int kNameAttempts = 16;   // fresh random names tried before giving up on EEXIST
constexpr int kNumberedNames = 99;  // "<stem>-2<ext>" to "<stem>-99<ext>"
constexpr std::string_view kRecordHeader = "trako-job 3\n";
constexpr std::size_t kMaxRecordBytes = 1u << 20;
constexpr char kDigits[] = "0123456789abcdef";

std::error_code error_of(int errnum) { return {errnum, std::generic_category()}; }
std::error_code last_error() { return error_of(errno); }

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

std::uint64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

std::string id_fields(const FileId& id) {
  return std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + std::to_string(id.born_ns) + " " +
         (id.handle.empty() ? std::string("-") : id.handle);
}

bool is_taken(int dir, const std::string& name) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_empty_folder(int fd) {
  int error = 0;
  const auto names = util::entry_names(fd, error);
  return names && names->empty();
}

// The bytes of a name in hexadecimal, as the record writes names.
std::string hex_of(const std::string& name) {
  std::string out;
  for (const unsigned char c : name) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// `name` for the first try, then "<stem>-<n><ext>".
std::string numbered(const std::string& name, int n) { return n == 1 ? name : util::numbered_name(name, n); }

// A fresh stamp for an entry made under a name others may use too.
std::int64_t new_stamp() {
  std::random_device entropy;
  return util::maker_stamp((static_cast<std::uint64_t>(entropy()) << 32) ^ entropy());
}

}  // namespace

std::optional<FileId> file_id(int fd, const char* name) { return util::file_id_at(fd, name); }

std::error_code JobFolder::open(const std::string& path, int record) {
  close();
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  const std::string name = slash == std::string::npos ? parent : parent.substr(slash + 1);
  parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return last_error();
  UniqueFd folder = util::open_folder_at(dir.get(), name.c_str());
  if (!folder) return errno == ELOOP ? error_of(ENOTDIR) : last_error();
  if (record >= 0) {
    // The record lies in the very folder it was made for, under that
    // folder's inode: a folder put under the job's name since is not it.
    // A look the drive failed says nothing of a change: it is told as what
    // it is (EIO), not as a folder put in the job's place.
    struct stat info {}, held {}, named {};
    char marker[64];
    if (::fstat(folder.get(), &info) != 0 || ::fstat(record, &held) != 0) return last_error();
    std::snprintf(marker, sizeof marker, ".trako-job-%016llx.lock", static_cast<unsigned long long>(info.st_ino));
    if (::fstatat(folder.get(), marker, &named, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT || errno == ENOTDIR ? error_of(EXDEV) : last_error();
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return error_of(EXDEV);
    char header[kRecordHeader.size()];
    const ssize_t got = ::pread(record, header, sizeof header, 0);
    if (got < 0) return last_error();
    if (got != static_cast<ssize_t>(sizeof header) || std::string_view(header, sizeof header) != kRecordHeader)
      return error_of(EXDEV);
  }
  folder_ = folder.release();
  record_ = record;
  path_ = path;
  return {};
}

void JobFolder::close() {
  if (folder_ >= 0) ::close(folder_);
  for (const int fd : kept_) ::close(fd);
  kept_.clear();
  folder_ = -1;
  record_ = -1;
  in_place_ = false;
  path_.clear();
}

void JobFolder::learn_moves(int scratch) {
  if (const auto moves = util::probe_moves(scratch)) in_place_ = !moves->no_replace && !moves->links;
}

void JobFolder::keep(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  std::lock_guard lock(mutex_);
  kept_.push_back(copy);
}

std::error_code JobFolder::note(char kind, int fd, const std::string* name, const std::string* placed) {
  if (record_ < 0) return {};
  const auto id = file_id(fd);
  if (!id) return last_error();
  std::string lines = kind == 'n' ? std::string() : std::string(1, kind) + " " + id_fields(*id) + "\n";
  // Without a handle, the name it is made under tells it until it is named.
  if (placed != nullptr && id->handle.empty()) lines += "p " + id_fields(*id) + " " + hex_of(*placed) + "\n";
  if (name != nullptr) {
    struct statx s {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME, &s) != 0)
      return last_error();
    const std::string named = hex_of(*name);
    const std::string facts = S_ISDIR(s.stx_mode) ? std::string("- - -")
                                                  : std::to_string(s.stx_size) + " " +
                                                        std::to_string(nanoseconds(s.stx_mtime)) + " " +
                                                        std::to_string(nanoseconds(s.stx_ctime));
    lines += "n " + id_fields(*id) + " " + facts + " " + named + "\n";
  }
  return append(lines);
}

std::error_code JobFolder::append(const std::string& lines) {
  {
    std::lock_guard lock(mutex_);
    // The application opened it for appending: each write lands whole at the end.
    if (auto e = write_all(record_, lines)) return e;
  }
  return sync_file(record_);
}

std::error_code JobFolder::note_name(int fd, const std::string& name) { return note('n', fd, &name); }

std::error_code JobFolder::announce(const std::string& name, std::optional<std::int64_t> stamp) {
  if (record_ < 0) return {};
  return append("a " + hex_of(name) + " " + (stamp ? std::to_string(*stamp) : std::string("-")) + "\n");
}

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
    if (!FileId{dev, ino, born, handle}.same(id)) continue;
    found = k == kind;
  }
  return found;
}

std::error_code JobFolder::make_folder(int dir, const std::string& name, mode_t mode, char kind, bool exact,
                                       int& made, std::string& made_name) {
  for (int n = 1; n <= (exact ? 1 : kNumberedNames); ++n) {
    const std::string candidate = n == 1 ? name : name + "-" + std::to_string(n);
    // Announced only while free: an entry of somebody else's under it is
    // never the run's. A scratch folder's name is drawn at random; any
    // other is announced with the stamp its folder is given at once, which
    // one that somebody else makes under it meanwhile lacks.
    if (is_taken(dir, candidate)) continue;
    const std::optional<std::int64_t> stamp = kind == 's' ? std::nullopt : std::optional(new_stamp());
    if (auto e = announce(candidate, stamp)) return e;
    if (::mkdirat(dir, candidate.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    UniqueFd opened = util::open_folder_at(dir, candidate.c_str());
    // Something else put under the name between the two: not ours, left as it is.
    if (!opened || !is_empty_folder(opened.get())) continue;
    if (stamp) (void)util::stamp_made(opened.get(), *stamp);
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

std::error_code JobFolder::create_temp(int dir, const std::string& name, bool exact, int& made, std::string& temp) {
  std::random_device entropy;
  const int attempts = in_place_ ? (exact ? 1 : kNumberedNames) : kNameAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string candidate = in_place_ ? numbered(name, attempt + 1) : "." + name + "." + hex(entropy()) + ".tmp";
    if (is_taken(dir, candidate)) continue;
    // The final name, which others may use too, with the stamp the file is
    // given at once; a hidden name is drawn at random.
    const std::optional<std::int64_t> stamp = in_place_ ? std::optional(new_stamp()) : std::nullopt;
    if (auto e = announce(candidate, stamp)) return e;
    UniqueFd fd(::openat(dir, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    if (stamp) (void)util::stamp_made(fd.get(), *stamp);
    if (auto e = note('f', fd.get(), nullptr, &candidate)) {
      const auto mine = file_id(fd.get());
      fd.reset();
      if (mine)
        (void)util::remove_proven_at(dir, candidate, candidate, util::Proof::file(*mine));
      return e;
    }
    made = fd.release();
    temp = std::move(candidate);
    return {};
  }
  return error_of(EEXIST);
}

int JobFolder::give_name(int from_dir, const std::string& from, int dir, const std::string& name, int& copy) {
  copy = -1;
  return util::rename_new_at(from_dir, from.c_str(), dir, name.c_str(), [&](int made) {
    // A file made anew under the name where the file system could not move
    // the written one there: listed before its bytes go in.
    if (auto e = note('f', made, nullptr, &name)) return e.value();
    copy = ::fcntl(made, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? errno : 0;
  });
}

std::error_code JobFolder::publish(int dir, const std::string& temp, int fd, const std::string& name, bool exact,
                                   std::string& published) {
  const auto mine = file_id(fd);
  if (!mine) return last_error();
  if (in_place_) {
    // Made under its name already: only the line that names it is left.
    published = temp;
    (void)note_name(fd, temp);
    keep(fd);
    return {};
  }
  for (int n = 1; n <= (exact ? 1 : kNumberedNames); ++n) {
    const std::string candidate = numbered(name, n);
    // Only the file written: a temporary name that leads elsewhere by now
    // is not given any name.
    const auto named = file_id(dir, temp.c_str());
    if (!named || !named->same(*mine)) return error_of(named ? ESTALE : errno);
    if (mine->handle.empty()) (void)note_name(fd, candidate);
    int copy = -1;
    const int e = give_name(dir, temp, dir, candidate, copy);
    UniqueFd copied(copy);
    if (e == EEXIST) continue;
    if (e != 0) return error_of(e);
    published = candidate;
    // Where the file system gives no handles, the name and the written
    // bytes' size and times tell the file from a later one on its inode. A
    // record that takes no more lines only leaves the file to the user.
    const int now = copied ? copied.get() : fd;
    (void)note_name(now, candidate);
    keep(now);
    return {};
  }
  return error_of(EEXIST);
}

void JobFolder::discard(int dir, const std::string& temp, int fd) {
  const auto mine = file_id(fd);
  if (!mine) return;
  // Written in place, the file has a name others may use: it goes only as
  // the very file made.
  const util::RemoveResult removed = util::remove_proven_at(dir, temp, temp, util::Proof::file(*mine));
  if (removed.ok()) (void)note('x', fd);
}

std::error_code JobFolder::move_in(int from_dir, const std::string& from, int dir, const std::string& name,
                                   std::string& published) {
  UniqueFd file(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file) return last_error();
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return last_error();
  if (!S_ISREG(info.st_mode)) return error_of(EINVAL);
  // Written by a library, never flushed: on the disk before it counts.
  if (auto e = sync_file(file.get())) return e;
  if (auto e = note('f', file.get())) return e;
  const auto mine = file_id(file.get());
  for (int n = 1; n <= kNumberedNames; ++n) {
    const std::string candidate = numbered(name, n);
    // Only the file listed: a name that leads elsewhere by now is not moved.
    const auto named = file_id(from_dir, from.c_str());
    if (!named || !mine || !named->same(*mine)) return error_of(named ? ESTALE : errno);
    if (mine->handle.empty()) (void)note_name(file.get(), candidate);
    int copy = -1;
    const int e = give_name(from_dir, from, dir, candidate, copy);
    UniqueFd copied(copy);
    if (e == EEXIST) continue;
    if (e != 0) return error_of(e);
    published = candidate;
    const int now = copied ? copied.get() : file.get();
    (void)note_name(now, candidate);
    keep(now);
    return {};
  }
  return error_of(EEXIST);
}

std::error_code write_new_file(JobFolder& job, int dir, const std::string& name, std::string_view content) {
  int raw = -1;
  std::string temp;
  if (auto e = job.create_temp(dir, name, true, raw, temp)) return e;
  UniqueFd fd(raw);
  std::error_code error = write_all(fd.get(), content);
  if (!error) error = sync_file(fd.get());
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

std::error_code sync_file(int fd) {
  if (::fsync(fd) == 0 || errno == EINVAL || errno == ENOSYS || errno == EROFS) return {};
  return last_error();
}

std::error_code copy_file_into(const std::string& from, int to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_error();
  const int e = util::copy_file_data(in.get(), to);
  return e == 0 ? std::error_code() : error_of(e);
}

}  // namespace unmixer
