// SPDX-License-Identifier: MIT
#include "util/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/random.h"

namespace util {
namespace {

namespace fs = std::filesystem;

constexpr Logger kLog{"remove"};

constexpr unsigned kLookMask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_MNT_ID | STATX_BTIME;
// What an EntryLook holds besides.
constexpr unsigned kEntryMask = kLookMask | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_NLINK;

// The private names entries are moved to before they go: hidden, and
// random, so that no program of the user's renames anything to or from them.
constexpr std::string_view kRemovingPrefix = ".trako-quitando-";
// Other names tried when an entry that is not the one meant cannot go back
// under its own, taken meanwhile: "<stem>-2<ext>" and on.
constexpr int kPutBackNames = 99;

bool look_at(int dirfd, const char* name, int flags, struct statx& out, unsigned mask = kLookMask) {
  return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &out) == 0;
}

std::uint64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// The file system's handle of the entry (never of what a link names), as
// its type and bytes in hexadecimal; empty where it gives none.
std::string handle_at(int dirfd, const char* name) {
  alignas(struct file_handle) unsigned char buffer[sizeof(struct file_handle) + MAX_HANDLE_SZ] = {};
  auto* handle = reinterpret_cast<struct file_handle*>(buffer);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  const int saved = errno;
  if (::name_to_handle_at(dirfd, name, handle, &mount_id, name[0] == '\0' ? AT_EMPTY_PATH : 0) != 0) {
    errno = saved;
    return {};
  }
  std::string out = fmt::format("{:x}:", static_cast<unsigned>(handle->handle_type));
  const unsigned char* bytes = buffer + sizeof(struct file_handle);  // f_handle
  for (unsigned i = 0; i < handle->handle_bytes && i < MAX_HANDLE_SZ; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

FileId id_of(const struct statx& s) {
  FileId id;
  id.dev = (static_cast<std::uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
  id.ino = s.stx_ino;
  if ((s.stx_mask & STATX_BTIME) != 0) id.born_ns = nanoseconds(s.stx_btime);
  return id;
}

FileId id_at(int dirfd, const char* name, const struct statx& s) {
  FileId id = id_of(s);
  id.handle = handle_at(dirfd, name);
  return id;
}

// A fresh private name for an entry on its way out.
std::string removing_name() {
  static std::atomic<std::uint64_t> counter{0};
  if (auto hex = random_hex(8)) return std::string(kRemovingPrefix) + *hex;
  return fmt::format("{}{:x}-{:x}", kRemovingPrefix, static_cast<unsigned>(::getpid()), ++counter);
}

// "<stem>-<n><ext>", the extension being what follows the last dot (none
// for a name whose only dot leads).
std::string numbered(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  return fmt::format("{}-{}{}", has_ext ? name.substr(0, dot) : name, n, has_ext ? name.substr(dot) : std::string());
}

// Puts an entry that was not the one meant back under its name, or, when
// that was taken meanwhile, the first free numbered one.
void put_back(int dirfd, const std::string& hidden, const std::string& name, const fs::path& shown) {
  for (int n = 1; n <= kPutBackNames; ++n) {
    const std::string to = n == 1 ? name : numbered(name, n);
    const int e = rename_new_at(dirfd, hidden.c_str(), to.c_str());
    if (e == 0) {
      if (n > 1) kLog("{} went back as {}: its name was taken meanwhile", shown.string(), to);
      return;
    }
    if (e != EEXIST && e != ENOTEMPTY) break;
  }
  kLog("{} stays as {}: it could not go back under its name", shown.string(), hidden);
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
  kLog("kept {}: another file system is mounted there", shown.string());
  return RemoveResult{EXDEV, shown};
}

}  // namespace

int rename_new_at(int dirfd, const char* from, const char* to) {
  if (::renameat2(dirfd, from, dirfd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a link never replaces an entry
  // either; a folder, which cannot be linked, is renamed plainly.
  if (::linkat(dirfd, from, dirfd, to, 0) == 0) {
    ::unlinkat(dirfd, from, 0);
    return 0;
  }
  if (errno != EPERM) return errno;
  struct statx there {};
  if (look_at(dirfd, to, 0, there)) return EEXIST;
  return ::renameat(dirfd, from, dirfd, to) == 0 ? 0 : errno;
}

std::optional<FileId> file_id_at(int dirfd, const char* name) {
  struct statx s {};
  if (!look_at(dirfd, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, s)) return std::nullopt;
  return id_at(dirfd, name, s);
}

std::optional<EntryLook> look_entry_at(int dirfd, const char* name) {
  struct statx s {};
  if (!look_at(dirfd, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, s, kEntryMask)) return std::nullopt;
  EntryLook look;
  look.id = id_at(dirfd, name, s);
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
  return id.surely_same(earlier.id) || S_ISDIR(mode) ||
         (size == earlier.size && modified_ns == earlier.modified_ns);
}

RemoveResult remove_proven_at(int dirfd, const std::string& name, const fs::path& shown,
                              const std::function<bool(const EntryLook&)>& meant) {
  const std::string hidden = removing_name();
  if (const int e = rename_new_at(dirfd, name.c_str(), hidden.c_str()); e != 0)
    return e == ENOENT ? RemoveResult{} : RemoveResult{e, shown};
  // Only this process knows the name: what is there now stays there.
  const auto there = look_entry_at(dirfd, hidden.c_str());
  if (there && meant(*there)) {
    const bool folder = S_ISDIR(there->mode);
    if (::unlinkat(dirfd, hidden.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return {};
    const int e = errno;
    put_back(dirfd, hidden, name, shown);
    return RemoveResult{e == EEXIST ? ENOTEMPTY : e, shown};
  }
  const int e = there ? ESTALE : errno;
  put_back(dirfd, hidden, name, shown);
  return RemoveResult{e, shown};
}

UniqueFd open_folder_at(int dirfd, const char* name) {
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<UniqueFd> make_folder_at(int parent, const std::string& name, mode_t mode) {
  const auto failure = [](int errnum) { return Error{ErrorCode::io, system_error_text(errnum), errnum}; };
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
  return where.string() + ": " +
         (error == EXDEV ? std::string("another file system is mounted there") : system_error_text(error));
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
  const FileId looked = id_at(dirfd, name.c_str(), entry);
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
    const FileId emptied = id_at(sub.get(), "", opened);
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
