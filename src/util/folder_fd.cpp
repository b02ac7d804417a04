// SPDX-License-Identifier: MIT
#include "util/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "util/random.h"

namespace util {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kLookMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_MNT_ID | STATX_BTIME;
// What an EntryLook holds besides.
constexpr unsigned kEntryMask = kLookMask | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_NLINK;
// statfs's f_type of every FUSE file system (fuse and fuseblk).
constexpr long kFuseMagic = 0x65735546;
// Other names tried when an entry that is not the one meant cannot go back
// under its own, taken meanwhile: "<stem>-2<ext>" and on.
constexpr int kPutBackNames = 99;
// Fresh private names tried before giving up on one that is taken.
constexpr int kAsideAttempts = 16;
constexpr std::size_t kCopyChunk = 1u << 20;
constexpr char kHexDigits[] = "0123456789abcdef";

void (*g_log)(const std::string&) = nullptr;

void log_line(const std::string& line) {
  if (g_log != nullptr) g_log(line);
}

std::string error_text(int errnum) { return std::generic_category().message(errnum); }

bool look_at(int dirfd, const char* name, int flags, struct statx& out, unsigned mask = kLookMask) {
  return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &out) == 0;
}

std::uint64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// Whether the entry `name` of `dirfd` lies on a FUSE file system (judged by
// the folder's, which a removal never leaves).
bool on_fuse(int dirfd, const char* name) {
  const int saved = errno;
  struct statfs s {};
  const int r = dirfd == AT_FDCWD || name[0] == '/' ? ::statfs(name[0] == '\0' ? "." : name, &s) : ::fstatfs(dirfd, &s);
  errno = saved;
  return r == 0 && s.f_type == kFuseMagic;
}

// The file system's handle of the entry (never of what a link names), as
// its type and bytes in hexadecimal; empty where it gives none, and on FUSE,
// where it names a node of the daemon's table rather than the file.
std::string handle_at(int dirfd, const char* name, bool fuse) {
  if (fuse) return {};
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  const int saved = errno;
  if (::name_to_handle_at(dirfd, name, handle, &mount_id, name[0] == '\0' ? AT_EMPTY_PATH : 0) != 0) {
    errno = saved;
    return {};
  }
  std::string out;
  for (unsigned type = static_cast<unsigned>(handle->handle_type), shift = 28;; shift -= 4) {
    const unsigned digit = (type >> shift) & 15;
    if (digit != 0 || !out.empty() || shift == 0) out += kHexDigits[digit];
    if (shift == 0) break;
  }
  out += ':';
  const unsigned char* bytes = buffer + sizeof(struct file_handle);  // f_handle
  for (unsigned i = 0; i < handle->handle_bytes && i < MAX_HANDLE_SZ; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 15];
  }
  return out;
}

FileId id_of(const struct statx& s) {
  FileId id;
  id.dev = (static_cast<std::uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
  id.ino = s.stx_ino;
  if ((s.stx_mask & STATX_BTIME) != 0) id.born_ns = nanoseconds(s.stx_btime);
  return id;
}

FileId id_at(int dirfd, const char* name, const struct statx& s, bool fuse) {
  FileId id = id_of(s);
  id.handle = handle_at(dirfd, name, fuse);
  return id;
}

// A folder with nothing in it but "." and "..".
bool is_empty_folder(int fd) {
  int error = 0;
  const auto names = entry_names(fd, error);
  return names && names->empty();
}

bool is_mount_root(const struct statx& s) {
  return (s.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (s.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Another device, or the same device through another mount (a bind mount
// of one of its folders, which the device number alone does not tell).
bool on_other_mount(const struct statx& folder, const struct statx& entry) {
  if (folder.stx_dev_major != entry.stx_dev_major || folder.stx_dev_minor != entry.stx_dev_minor) return true;
  if ((folder.stx_mask & STATX_MNT_ID) != 0 && (entry.stx_mask & STATX_MNT_ID) != 0)
    return folder.stx_mnt_id != entry.stx_mnt_id;
  return is_mount_root(entry);
}

RemoveResult kept_mount(const fs::path& shown) {
  log_line("kept " + shown.string() + ": another file system is mounted there");
  return RemoveResult{EXDEV, shown};
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int copy_file_data(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kCopyChunk, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;  // a plain copy where the system cannot copy between these files
  }
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return errno;
  }
}

namespace {

// The file `from` (a private name of `from_dir`) made anew under the public
// name `to`: made exclusively, given the bytes, the mode and the times,
// flushed; then the private one goes. 0 or the errno; on failure nothing
// of the new file stays.
int copy_to_new_name(int from_dir, const char* from, int to_dir, const char* to, const NewFileHook& made) {
  UniqueFd source(::openat(from_dir, from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (!source || ::fstat(source.get(), &info) != 0) return errno;
  // Only a regular file's bytes can be copied: a link or a special file
  // cannot get a name this way.
  if (!S_ISREG(info.st_mode)) return EPERM;
  UniqueFd copy(::openat(to_dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 07777));
  if (!copy) return errno;
  int error = made ? made(copy.get()) : 0;
  if (error == 0) error = copy_file_data(source.get(), copy.get());
  if (error == 0) {
    ::fchmod(copy.get(), info.st_mode & 07777);  // a file system without modes refuses: no matter
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    ::futimens(copy.get(), times);
    if (::fsync(copy.get()) != 0 && errno != EINVAL && errno != EROFS) error = errno;
  }
  if (error != 0) {
    // Only the file made here, wherever a rename took it meanwhile.
    if (const auto mine = file_id_at(copy.get(), "")) {
      copy.reset();
      (void)remove_proven_at(to_dir, to, to, [&](const EntryLook& there) {
        return S_ISREG(there.mode) && there.id.same(*mine);
      });
    }
    return error;
  }
  copy.reset();
  ::unlinkat(from_dir, from, 0);
  return 0;
}

// The folder `from` (a private name) under the public name `to`: a new
// empty folder claims the name, and the rename replaces it only while it is
// still empty (a folder of the user's renamed onto it meanwhile, with
// anything in it, refuses the rename).
int move_folder_to_new_name(int from_dir, const char* from, int to_dir, const char* to) {
  if (::mkdirat(to_dir, to, 0700) != 0) return errno;
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  const int e = errno;
  // The claim goes again, while it is still an empty folder.
  ::unlinkat(to_dir, to, AT_REMOVEDIR);
  return e == ENOTEMPTY ? EEXIST : e;
}

// Puts an entry that was not the one meant back under its name, or, when
// that was taken meanwhile, the first free numbered one.
void put_back(int dirfd, const std::string& hidden, const std::string& name, const fs::path& shown) {
  for (int n = 1; n <= kPutBackNames; ++n) {
    const std::string to = n == 1 ? name : numbered_name(name, n);
    const int e = rename_new_at(dirfd, hidden.c_str(), dirfd, to.c_str());
    if (e == 0) {
      if (n > 1) log_line(shown.string() + " went back as " + to + ": its name was taken meanwhile");
      return;
    }
    if (e != EEXIST && e != ENOTEMPTY) break;
  }
  log_line(shown.string() + " stays as " + hidden + ": it could not go back under its name");
}

// A file of the one meant is emptied through a descriptor of it, which
// frees its room on a full disk; true when it was.
bool empty_if_meant(int dirfd, const std::string& name, const std::function<bool(const EntryLook&)>& meant,
                    std::optional<FileId>& emptied) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  const auto look = look_entry_at(fd.get(), "");
  if (!look || !S_ISREG(look->mode) || !meant(*look)) return false;
  if (::ftruncate(fd.get(), 0) != 0) return false;
  (void)::fsync(fd.get());
  emptied = look->id;
  return true;
}

}  // namespace

void set_folder_log(void (*log)(const std::string& line)) { g_log = log; }

std::string numbered_name(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  return (has_ext ? name.substr(0, dot) : name) + "-" + std::to_string(n) + (has_ext ? name.substr(dot) : std::string());
}

std::string removing_name() {
  static std::atomic<std::uint64_t> counter{0};
  if (auto hex = random_hex(8)) return std::string(kRemovingPrefix) + *hex;
  // No random source: this process's own numbers, still new to everybody.
  std::string tail = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  return std::string(kRemovingPrefix) + tail;
}

int rename_aside_at(int dirfd, const char* name, const char* hidden) {
  if (::renameat2(dirfd, name, dirfd, hidden, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot refuse to replace: the private name is new,
  // and nobody else knows it, so nothing comes there but what is moved.
  struct statx there {};
  if (look_at(dirfd, hidden, 0, there)) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dirfd, name, dirfd, hidden) == 0 ? 0 : errno;
}

int rename_new_at(int from_dir, const char* from, int to_dir, const char* to, const NewFileHook& made) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct statx entry {};
  if (!look_at(from_dir, from, 0, entry)) return errno;
  if (S_ISDIR(entry.stx_mode)) return move_folder_to_new_name(from_dir, from, to_dir, to);
  // A link never replaces an entry either; the private name then goes.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  // EPERM (FAT, exFAT) and the like: a file system without links.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) return errno;
  return copy_to_new_name(from_dir, from, to_dir, to, made);
}

std::optional<FolderMoves> probe_moves(int private_dirfd) {
  FolderMoves moves;
  std::string base = ".sonda-";
  if (auto hex = random_hex(4)) base += *hex;
  const std::string first = base + "-a", second = base + "-b", third = base + "-c";
  UniqueFd made(::openat(private_dirfd, first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made) return std::nullopt;
  made.reset();
  std::string now = first;
  if (::renameat2(private_dirfd, first.c_str(), private_dirfd, second.c_str(), RENAME_NOREPLACE) == 0) now = second;
  else moves.no_replace = !(errno == EINVAL || errno == ENOSYS);
  if (::linkat(private_dirfd, now.c_str(), private_dirfd, third.c_str(), 0) == 0) ::unlinkat(private_dirfd, third.c_str(), 0);
  else moves.links = false;
  ::unlinkat(private_dirfd, now.c_str(), 0);
  return moves;
}

std::optional<FileId> file_id_at(int dirfd, const char* name) {
  struct statx s {};
  if (!look_at(dirfd, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, s)) return std::nullopt;
  return id_at(dirfd, name, s, on_fuse(dirfd, name));
}

std::optional<EntryLook> look_entry_at(int dirfd, const char* name) {
  struct statx s {};
  if (!look_at(dirfd, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, s, kEntryMask)) return std::nullopt;
  EntryLook look;
  look.fuse = on_fuse(dirfd, name);
  look.id = id_at(dirfd, name, s, look.fuse);
  look.mode = s.stx_mode;
  look.size = s.stx_size;
  look.modified_ns = nanoseconds(s.stx_mtime);
  look.changed_ns = nanoseconds(s.stx_ctime);
  look.links = s.stx_nlink;
  return look;
}

bool EntryLook::still(const EntryLook& earlier) const {
  if ((mode & S_IFMT) != (earlier.mode & S_IFMT) || !id.same(earlier.id)) return false;
  // What goes into or out of a folder changes its size and times.
  if (id.surely_same(earlier.id) || S_ISDIR(mode)) return true;
  return size == earlier.size && (fuse || modified_ns == earlier.modified_ns);
}

RemoveResult remove_proven_at(int dirfd, const std::string& name, const fs::path& shown,
                              const std::function<bool(const EntryLook&)>& meant) {
  std::string hidden;
  int e = EEXIST;
  for (int attempt = 0; attempt < kAsideAttempts && e == EEXIST; ++attempt) {
    hidden = removing_name();
    e = rename_aside_at(dirfd, name.c_str(), hidden.c_str());
  }
  std::optional<FileId> emptied;
  if ((e == ENOSPC || e == EDQUOT) && empty_if_meant(dirfd, name, meant, emptied))
    e = rename_aside_at(dirfd, name.c_str(), hidden.c_str());
  if (e != 0) return e == ENOENT ? RemoveResult{} : RemoveResult{e, shown};
  // Only this process knows the name: what is there now stays there.
  const auto there = look_entry_at(dirfd, hidden.c_str());
  const bool is_meant = there && (emptied ? S_ISREG(there->mode) && there->id.same(*emptied) : meant(*there));
  if (is_meant) {
    const bool folder = S_ISDIR(there->mode);
    if (::unlinkat(dirfd, hidden.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return {};
    const int failed = errno;
    put_back(dirfd, hidden, name, shown);
    return RemoveResult{failed == EEXIST ? ENOTEMPTY : failed, shown};
  }
  const int failed = there ? ESTALE : errno;
  put_back(dirfd, hidden, name, shown);
  return RemoveResult{failed, shown};
}

UniqueFd open_folder_at(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<UniqueFd> make_folder_at(int parent, const std::string& name, mode_t mode) {
  const auto failure = [](int errnum) { return Error{ErrorCode::io, error_text(errnum), errnum}; };
  if (::mkdirat(parent, name.c_str(), mode) != 0) return failure(errno);
  UniqueFd made = open_folder_at(parent, name.c_str());
  if (!made) return failure(errno == ENOTDIR || errno == ELOOP ? EEXIST : errno);
  // In a folder others may write, the name may lead elsewhere by now, to
  // a folder that already holds things (links among them). The owner is not
  // asked: some file systems (FUSE, network shares) show another one.
  if (!is_empty_folder(made.get())) return failure(EEXIST);
  return made;
}

std::optional<std::vector<std::string>> entry_names(int dirfd, int& error) {
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error = errno;
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    error = errno;
    ::close(copy);
    return std::nullopt;
  }
  // The copy shares the descriptor's position: an earlier listing of the
  // same descriptor left it at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (error != 0) return std::nullopt;
  return names;
}

bool is_mount_point_at(int dirfd, const char* name) {
  struct statx folder {}, entry {};
  if (!look_at(dirfd, "", AT_EMPTY_PATH, folder) || !look_at(dirfd, name, 0, entry)) return true;
  return on_other_mount(folder, entry);
}

bool same_mount(int folder_a, int folder_b) {
  struct statx a {}, b {};
  return look_at(folder_a, "", AT_EMPTY_PATH, a) && look_at(folder_b, "", AT_EMPTY_PATH, b) && !on_other_mount(a, b);
}

std::string RemoveResult::describe() const {
  return where.string() + ": " + (error == EXDEV ? std::string("another file system is mounted there") : error_text(error));
}

RemoveResult remove_folder_contents(int dirfd, const fs::path& shown, RemoveOptions options) {
  int error = 0;
  auto names = entry_names(dirfd, error);
  if (!names) return RemoveResult{error, shown};
  RemoveResult first;
  for (const std::string& name : *names) {
    RemoveResult r = remove_entry_at(dirfd, name, shown / name, options);
    if (!r.ok() && first.ok()) first = std::move(r);
  }
  return first;
}

RemoveResult remove_entry_at(int dirfd, const std::string& name, const fs::path& shown, RemoveOptions options) {
  struct statx folder {}, entry {};
  if (!look_at(dirfd, "", AT_EMPTY_PATH, folder)) return RemoveResult{errno, shown};
  if (!look_at(dirfd, name.c_str(), 0, entry)) {
    if (errno == ENOENT) return {};
    return RemoveResult{errno, shown};
  }
  const bool fuse = on_fuse(dirfd, name.c_str());
  const FileId looked = id_at(dirfd, name.c_str(), entry, fuse);
  if (options.expected && !options.expected->same(looked)) return RemoveResult{ESTALE, shown};
  if (on_other_mount(folder, entry)) return kept_mount(shown);
  if (S_ISDIR(entry.stx_mode)) {
    UniqueFd sub = open_folder_at(dirfd, name.c_str());
    if (!sub) {
      if (errno == ENOENT) return {};
      // Replaced by something that is not a folder since the look: not the
      // entry looked at, so it stays.
      if (errno == ENOTDIR || errno == ELOOP) return RemoveResult{ESTALE, shown};
      return RemoveResult{errno, shown};
    }
    // The folder as opened decides: a mount made there since the look is
    // never entered, and a folder swapped in for it is never emptied.
    struct statx opened {};
    if (!look_at(sub.get(), "", AT_EMPTY_PATH, opened)) return RemoveResult{errno, shown};
    if (on_other_mount(folder, opened)) return kept_mount(shown);
    const FileId emptied = id_at(sub.get(), "", opened, fuse);
    if (!looked.same(emptied)) return RemoveResult{ESTALE, shown};
    if (options.make_writable && (opened.stx_mode & S_IRWXU) != S_IRWXU)
      ::fchmod(sub.get(), (opened.stx_mode & 07777) | S_IRWXU);
    options.expected.reset();
    RemoveResult inside = remove_folder_contents(sub.get(), shown, options);
    sub.reset();
    if (!inside.ok()) return inside;
    // Only the folder emptied: one moved in under its name meanwhile stays.
    return remove_proven_at(dirfd, name, shown, [&](const EntryLook& there) {
      return S_ISDIR(there.mode) && there.id.same(emptied) && there.id.same(looked);
    });
  }
  // Only the entry looked at: another put under the name since stays.
  const auto before = look_entry_at(dirfd, name.c_str());
  if (!before) return errno == ENOENT ? RemoveResult{} : RemoveResult{errno, shown};
  if (!before->id.same(looked)) return RemoveResult{ESTALE, shown};
  return remove_proven_at(dirfd, name, shown, [&](const EntryLook& there) { return there.still(*before); });
}

RemoveResult remove_path_tree(const fs::path& path, RemoveOptions options) {
  fs::path target = path.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") return RemoveResult{EINVAL, path};
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? RemoveResult{} : RemoveResult{errno, path};
  return remove_entry_at(dir.get(), name, path, options);
}

}  // namespace util
