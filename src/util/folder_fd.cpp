// SPDX-License-Identifier: MIT
#include "util/folder_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string_view>
#include <system_error>
#include <utility>

#include "util/random.h"
#include "util/text.h"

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

// What is left alone is told once per run, not at every look.
void log_once(const FileId& id, const std::string& line) {
  static std::mutex mutex;
  static std::set<std::pair<std::uint64_t, std::uint64_t>> told;
  const std::lock_guard lock(mutex);
  if (told.emplace(id.dev, id.ino).second) log_line(line);
}

std::string error_text(int errnum) { return std::generic_category().message(errnum); }

bool look_at(int dirfd, const char* name, int flags, struct statx& out, unsigned mask = kLookMask) {
  return ::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &out) == 0;
}

std::uint64_t nanoseconds(const struct statx_timestamp& t) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + t.tv_nsec;
}

// Whether the entry `name` of `dirfd` lies on a FUSE file system (judged by
// the folder's, which a removal never leaves); none, with errno set, when
// the look failed (a drive that errs: what it holds is not told then).
std::optional<bool> fuse_or_failed(int dirfd, const char* name) {
  struct statfs s {};
  const int r = dirfd == AT_FDCWD || name[0] == '/' ? ::statfs(name[0] == '\0' ? "." : name, &s) : ::fstatfs(dirfd, &s);
  if (r != 0) return std::nullopt;
  return s.f_type == kFuseMagic;
}

// The same, a failed look counted as no FUSE, errno kept.
bool on_fuse(int dirfd, const char* name) {
  const int saved = errno;
  const auto fuse = fuse_or_failed(dirfd, name);
  errno = saved;
  return fuse.value_or(false);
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
      (void)remove_proven_at(to_dir, to, to, Proof::file(*mine));
    }
    return error;
  }
  copy.reset();
  ::unlinkat(from_dir, from, 0);
  return 0;
}

// The folder `from` (a private name) under the public name `to`: a new
// empty folder claims the name (`claimed` is told of it first), and the
// rename replaces it only while it is still empty (a folder of the user's
// renamed onto it meanwhile, with anything in it, refuses the rename).
int move_folder_to_new_name(int from_dir, const char* from, int to_dir, const char* to, const NewFileHook& claimed) {
  if (::mkdirat(to_dir, to, 0700) != 0) return errno;
  if (claimed)
    if (const UniqueFd made = open_folder_at(to_dir, to)) (void)claimed(made.get());
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  const int e = errno;
  // The claim goes again, while it is still an empty folder.
  ::unlinkat(to_dir, to, AT_REMOVEDIR);
  return e == ENOTEMPTY ? EEXIST : e;
}

// rename_new_at, with `claimed` told of the empty folder that claims the
// name for a folder.
int move_new(int from_dir, const char* from, int to_dir, const char* to, const NewFileHook& made,
             const NewFileHook& claimed) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct statx entry {};
  if (!look_at(from_dir, from, 0, entry)) return errno;
  if (S_ISDIR(entry.stx_mode)) return move_folder_to_new_name(from_dir, from, to_dir, to, claimed);
  // A link never replaces an entry either; the private name then goes.
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    ::unlinkat(from_dir, from, 0);
    return 0;
  }
  // EPERM (FAT, exFAT) and the like: a file system without links.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) return errno;
  return copy_to_new_name(from_dir, from, to_dir, to, made);
}

// --- notes of removals -----------------------------------------------------

constexpr std::size_t kTokenDigits = 16;
constexpr std::string_view kNoteHeading = "trako-quitando 1";
constexpr std::string_view kNoteEnd = "fin";
// A note lists a job folder's entries: tens of thousands at most.
constexpr std::size_t kMaxNoteBytes = 64u << 20;
// What an entry without a note goes back as: "recuperado-<token>".
constexpr std::string_view kRecoveredPrefix = "recuperado-";
// A file a look makes for a moment beside a note, to read the folder's own
// clock: "<private name>.hora", empty.
constexpr std::string_view kClockSuffix = ".hora";
// How often a removal where locks are refused writes to its note again,
// well within kUnlockedNoteAgeSeconds.
constexpr std::chrono::seconds kNoteRefresh{60};
// The name a FUSE library gives a removed file that is still open, and how
// long a folder emptied there is waited for to lose such files.
constexpr std::string_view kFuseHidden = ".fuse_hidden";
constexpr int kHiddenWaits = 100;
constexpr std::chrono::milliseconds kHiddenWait{20};

bool is_token(std::string_view t) {
  return t.size() == kTokenDigits &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_token() {
  static std::atomic<std::uint64_t> counter{0};
  if (auto hex = random_hex(kTokenDigits / 2)) return *hex;
  // No random source: this process's own numbers, still new to everybody.
  char text[kTokenDigits + 1];
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(::getpid()),
                static_cast<unsigned>(++counter & 0xffffffffu));
  return text;
}

std::string hidden_of(std::string_view token) { return std::string(kRemovingPrefix) + std::string(token); }
std::string note_of(std::string_view token) { return hidden_of(token) + std::string(kNoteSuffix); }
// An entry inside a folder removed whole, on its way out.
std::string inner_hidden(std::string_view token, std::size_t k) { return hidden_of(token) + "-" + std::to_string(k); }

std::string hex_of(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out += kHexDigits[static_cast<unsigned char>(c) >> 4];
    out += kHexDigits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  const std::string_view digits(kHexDigits);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto hi = digits.find(text[i]), lo = digits.find(text[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

template <class T>
std::string field(const std::optional<T>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

std::string id_fields(const FileId& id) {
  return std::to_string(id.dev) + " " + std::to_string(id.ino) + " " + std::to_string(id.born_ns) + " " +
         (id.handle.empty() ? std::string("-") : id.handle);
}

std::string match_fields(const Proof::Match& m) {
  return std::to_string(static_cast<unsigned>(m.type)) + " " + id_fields(m.id) + " " + (m.still ? "1" : "0") + " " +
         field(m.size) + " " + field(m.modified_ns) + " " + field(m.links);
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> parts;
  while (!line.empty()) {
    const auto space = line.find(' ');
    parts.push_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  return parts;
}

std::optional<FileId> parse_id(const std::vector<std::string_view>& p, std::size_t at) {
  if (p.size() < at + 4) return std::nullopt;
  const auto dev = parse_decimal<std::uint64_t>(p[at]), ino = parse_decimal<std::uint64_t>(p[at + 1]),
             born = parse_decimal<std::uint64_t>(p[at + 2]);
  if (!dev || !ino || !born) return std::nullopt;
  FileId id{*dev, *ino, *born};
  if (p[at + 3] != "-") {
    if (p[at + 3].size() > 300) return std::nullopt;
    id.handle = std::string(p[at + 3]);
  }
  return id;
}

template <class T>
bool optional_field(std::string_view text, std::optional<T>& out) {
  if (text == "-") return true;
  out = parse_decimal<T>(text);
  return out.has_value();
}

// The fields of a match from `at` on: type, identity (4), still, size,
// modification time, links.
std::optional<Proof::Match> parse_match(const std::vector<std::string_view>& p, std::size_t at) {
  if (p.size() != at + 9) return std::nullopt;
  Proof::Match m;
  const auto type = parse_decimal<unsigned>(p[at]);
  const auto id = parse_id(p, at + 1);
  if (!type || !id || (p[at + 5] != "0" && p[at + 5] != "1")) return std::nullopt;
  m.type = static_cast<mode_t>(*type);
  m.id = *id;
  m.still = p[at + 5] == "1";
  if (!optional_field(p[at + 6], m.size) || !optional_field(p[at + 7], m.modified_ns) ||
      !optional_field(p[at + 8], m.links))
    return std::nullopt;
  return m;
}

// Which process wrote a note: the boot of the system it ran on, its pid
// namespace, its pid and its start time (in clock ticks since the boot). A
// look in the same boot and namespace tells at once whether it still runs,
// whatever locks or clocks the folder's file system has.
struct Maker {
  std::string boot;
  std::uint64_t pid_namespace = 0;
  std::uint64_t pid = 0;
  std::uint64_t started = 0;
  bool operator==(const Maker&) const = default;
};

// The start time of the process `pid` as /proc shows it; none when there
// is no such process.
std::optional<std::uint64_t> process_start(const std::string& pid) {
  std::string text;
  const UniqueFd fd(::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // "pid (name) state ppid ...": the name may hold anything; the start
  // time is the 22nd field, the 20th after the name.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto fields = split(std::string_view(text).substr(std::min(close + 2, text.size())));
  if (fields.size() < 20) return std::nullopt;
  return parse_decimal<std::uint64_t>(fields[19]);
}

// This process, as its notes name it; none where /proc is not this pid
// namespace's or the system does not tell.
const std::optional<Maker>& this_maker() {
  static const std::optional<Maker> maker = []() -> std::optional<Maker> {
    Maker m;
    const UniqueFd boot(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    char text[64] = {};
    const ssize_t n = boot ? ::read(boot.get(), text, sizeof text - 1) : -1;
    for (ssize_t i = 0; i < n; ++i)
      if (std::isxdigit(static_cast<unsigned char>(text[i]))) m.boot += text[i];
    struct stat ns {};
    const auto started = process_start("self");
    char self[32] = {};
    const ssize_t shown = ::readlink("/proc/self", self, sizeof self - 1);
    m.pid = static_cast<std::uint64_t>(::getpid());
    if (m.boot.size() != 32 || ::stat("/proc/self/ns/pid", &ns) != 0 || !started || shown <= 0 ||
        parse_decimal<std::uint64_t>(std::string_view(self, static_cast<std::size_t>(shown))) != m.pid)
      return std::nullopt;
    m.pid_namespace = ns.st_ino;
    m.started = *started;
    return m;
  }();
  return maker;
}

// Whether the process that wrote a note still runs: none when this look
// cannot tell (another system, boot or pid namespace).
std::optional<bool> maker_runs(const Maker& m) {
  const auto& me = this_maker();
  if (!me || me->boot != m.boot || me->pid_namespace != m.pid_namespace) return std::nullopt;
  return process_start(std::to_string(m.pid)) == m.started;
}

// What a note holds: the public name the entry came from, its proof, and
// what a put-back made under a public name (where the file system has no
// no-replace renames: a copy, listed before its bytes went in, or an empty
// folder claiming the name), each as it was when made.
struct Intent {
  struct Claim {
    // Where: the folder removed whole's level (as Proof::Inside::parent)
    // and the entry put back (k: inside[k - 1]); none for the entry itself.
    std::optional<std::pair<std::size_t, std::size_t>> inner;
    std::string name;
    Proof::Match made;
  };
  std::string name;
  Proof proof;
  std::vector<Claim> claims;
  // The process that wrote it, where the system tells (Maker).
  std::optional<Maker> maker;
};

std::string note_text(const Intent& in) {
  std::string text = std::string(kNoteHeading) + "\n" + hex_of(in.name) + "\n";
  for (const Proof::Match& m : in.proof.any) text += "m " + match_fields(m) + "\n";
  if (in.proof.whole) text += "w\n";
  for (const Proof::Inside& e : in.proof.inside)
    text += "i " + std::to_string(e.parent) + " " + (e.last ? "1" : "0") + " " + hex_of(e.name) + " " +
            match_fields(e.match) + "\n";
  text += std::string(kNoteEnd) + "\n";
  if (in.maker)
    text += "h " + in.maker->boot + " " + std::to_string(in.maker->pid_namespace) + " " +
            std::to_string(in.maker->pid) + " " + std::to_string(in.maker->started) + "\n";
  return text;
}

// The note as written; none for one cut short (nothing was moved aside
// before its last line) or for anything else.
std::optional<Intent> parse_note(std::string_view text) {
  Intent in;
  bool ended = false;
  std::size_t line_no = 0;
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n'), ++line_no) {
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line_no == 0) {
      if (line != kNoteHeading) return std::nullopt;
      continue;
    }
    if (line_no == 1) {
      const auto name = from_hex(line);
      if (!name || name->find('/') != std::string::npos || name->find('\0') != std::string::npos) return std::nullopt;
      in.name = *name;
      continue;
    }
    const auto p = split(line);
    if (p.empty() && !ended) return std::nullopt;
    if (ended) {
      // Who wrote it ("h <boot> <pid namespace> <pid> <start time>").
      if (p.size() == 5 && p[0] == "h") {
        const auto ns = parse_decimal<std::uint64_t>(p[2]), pid = parse_decimal<std::uint64_t>(p[3]),
                   started = parse_decimal<std::uint64_t>(p[4]);
        if (ns && pid && started) in.maker = Maker{std::string(p[1]), *ns, *pid, *started};
        continue;
      }
      // What a put-back made ("c <name> <match>", inside: "C <level>
      // <entry> <name> <match>"). Any other line (a last one cut short, an
      // earlier version's) claims nothing.
      Intent::Claim claim;
      const bool inner = !p.empty() && p[0] == "C";
      const std::size_t at = inner ? 3 : 1;
      if (p.empty() || (p[0] != "c" && !inner) || p.size() != at + 10) continue;
      if (inner) {
        const auto level = parse_decimal<std::size_t>(p[1]), entry = parse_decimal<std::size_t>(p[2]);
        if (!level || !entry || *entry == 0 || *entry > in.proof.inside.size()) continue;
        claim.inner = std::pair{*level, *entry};
      }
      const auto name = from_hex(p[at]);
      const auto made = parse_match(p, at + 1);
      if (!name || !made || name->find('/') != std::string::npos || *name == "." || *name == "..") continue;
      claim.name = *name;
      claim.made = *made;
      in.claims.push_back(std::move(claim));
    } else if (p[0] == kNoteEnd && p.size() == 1) {
      ended = true;
    } else if (p[0] == "m") {
      const auto m = parse_match(p, 1);
      if (!m) return std::nullopt;
      in.proof.any.push_back(*m);
    } else if (p[0] == "w" && p.size() == 1) {
      in.proof.whole = true;
    } else if (p[0] == "i" && p.size() == 13) {
      const auto parent = parse_decimal<std::size_t>(p[1]);
      const auto name = from_hex(p[3]);
      const auto m = parse_match(p, 4);
      if (!parent || *parent > in.proof.inside.size() || (p[2] != "0" && p[2] != "1") || !name || !m ||
          name->find('/') != std::string::npos || *name == "." || *name == "..")
        return std::nullopt;
      in.proof.inside.push_back(Proof::Inside{*parent, *name, *m, p[2] == "1"});
    } else {
      return std::nullopt;
    }
  }
  if (!ended || in.name.empty()) return std::nullopt;
  return in;
}

std::optional<std::string> read_note(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0 || static_cast<std::size_t>(info.st_size) > kMaxNoteBytes)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return text;
}

// The tokens of the removals this process runs. A look of this process's
// meanwhile (another thread's) leaves their names alone: where the file
// system refuses locks, and where the disk had no room for a note.
std::mutex g_running_mutex;
std::set<std::string> g_running;

void set_running(const std::string& token, bool running) {
  const std::lock_guard lock(g_running_mutex);
  if (running) g_running.insert(token);
  else g_running.erase(token);
}

bool runs_here(const std::string& token) {
  const std::lock_guard lock(g_running_mutex);
  return g_running.contains(token);
}

// Whether the name `name` of `dirfd` still leads to the open file `fd`.
bool still_named(int dirfd, const std::string& name, int fd) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
         ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

std::int64_t time_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What a look needs to know of a folder's file system beyond its entries:
// its own clock (a share's, which may not be this machine's), and whether
// it keeps the modes files are made with (a FAT, exFAT or NTFS stick shows
// one mode for every file, and there a mode tells nothing of who may write
// to it). Both are read once, and only when needed, from a file made there
// for a moment ("<private name>.hora").
class FolderLook {
 public:
  explicit FolderLook(int dirfd) : dirfd_(dirfd) {}
  std::optional<std::int64_t> now() {
    probe();
    return now_;
  }
  bool keeps_modes() {
    probe();
    return keeps_modes_;
  }

 private:
  void probe() {
    if (probed_) return;
    probed_ = true;
    const std::string token = new_token();
    const std::string name = hidden_of(token) + std::string(kClockSuffix);
    set_running(token, true);
    UniqueFd made(::openat(dirfd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat info {};
    if (made && ::fstat(made.get(), &info) == 0) {
      now_ = time_ns(info.st_mtim);
      keeps_modes_ = (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
    if (made && still_named(dirfd_, name, made.get())) {
      made.reset();  // closed first, see finish_note
      ::unlinkat(dirfd_, name.c_str(), 0);
    }
    set_running(token, false);
  }

  int dirfd_;
  bool probed_ = false;
  std::optional<std::int64_t> now_;
  // Where that cannot be told, modes are taken at their word.
  bool keeps_modes_ = true;
};

// A note a look may follow: a regular file of this user's with one name,
// that nobody else may write to (where the file system keeps modes).
bool note_beyond_doubt(const struct stat& info, FolderLook& look) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1 &&
         ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || !look.keeps_modes());
}

// An entry a look may remove or put back: this user's, and, but for a
// folder (which has no other names), one no other user can have linked in:
// with no other name, and not writable by others.
bool entry_beyond_doubt(const EntryLook& entry, FolderLook& look) {
  if (entry.owner != ::geteuid()) return false;
  if (S_ISDIR(entry.mode)) return true;
  return entry.links == 1 && (!S_ISREG(entry.mode) || (entry.mode & S_IWOTH) == 0 || !look.keeps_modes());
}

void leave_alone(const FileId& id, const fs::path& where, std::string_view why) {
  log_once(id, "left alone " + where.string() + ": " + std::string(why));
}

struct Note {
  std::string token;
  UniqueFd fd;  // none: written nowhere (a full disk)
  // Where the file system refuses locks, the note is written to again now
  // and then (kNoteRefresh), so that no look takes it for an old one.
  bool unlocked = false;
};

// Writes the note of a removal to come, locked and flushed. Where the file
// system makes files without a name (O_TMPFILE) it takes its name only
// then; elsewhere (FAT, exFAT, FUSE) it is made under its name, locked, and
// still under its name once locked (a look takes an empty note for one
// cut short before its first byte, and removes it), then written. The errno
// of the failure.
Result<Note> write_note(int dirfd, const Intent& in) {
  const auto failure = [](int errnum) { return Error{ErrorCode::io, error_text(errnum), errnum}; };
  const std::string text = note_text(in);
  // A file system without locks: a look of another process tells the
  // removal running by the process that wrote the note, or by the note's
  // age on the folder's clock.
  const auto lock = [](Note& note) {
    while (::flock(note.fd.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      note.unlocked = true;
      break;
    }
  };
  const auto put_text = [&](const Note& note) {
    int error = write_all(note.fd.get(), text.data(), text.size()) ? 0 : errno;
    if (error == 0 && ::fsync(note.fd.get()) != 0 && errno != EINVAL && errno != EROFS) error = errno;
    return error;
  };
  for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
    Note note{new_token(), {}};
    const std::string name = note_of(note.token);
    set_running(note.token, true);
    const auto give_up = [&](int error) {
      if (note.fd && still_named(dirfd, name, note.fd.get())) ::unlinkat(dirfd, name.c_str(), 0);
      set_running(note.token, false);
      return error;
    };
    bool written = false;
    note.fd.reset(::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (note.fd) {
      lock(note);
      if (const int error = put_text(note); error != 0) return failure(give_up(error));
      const std::string unnamed = "/proc/self/fd/" + std::to_string(note.fd.get());
      written = ::linkat(AT_FDCWD, unnamed.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!written && errno == EEXIST) {
        set_running(note.token, false);
        continue;
      }
      if (!written) note = Note{note.token, {}};
    }
    if (!written) {
      note.fd.reset(::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!note.fd) {
        const int error = give_up(errno);
        if (error == EEXIST) continue;
        return failure(error);
      }
      lock(note);
      if (!still_named(dirfd, name, note.fd.get())) {
        give_up(0);
        continue;
      }
    }
    // Something under the private name already: not this removal's.
    struct statx taken {};
    if (look_at(dirfd, hidden_of(note.token).c_str(), 0, taken)) {
      give_up(0);
      continue;
    }
    if (!written)
      if (const int error = put_text(note); error != 0) return failure(give_up(error));
    return note;
  }
  return failure(EEXIST);
}

// Adds a line to a held note and flushes it.
void append_note(int note_fd, const std::string& line) {
  if (note_fd < 0) return;
  struct stat info {};
  if (::fstat(note_fd, &info) != 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::pwrite(note_fd, line.data() + done, line.size() - done, info.st_size + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  (void)::fsync(note_fd);
}

// The note goes once its entry has (an entry that could not go back under
// any name keeps it, so that a later look tries again).
void finish_note(int dirfd, const std::string& token, UniqueFd note) {
  struct statx there {};
  if (look_at(dirfd, hidden_of(token).c_str(), 0, there)) return;
  const std::string name = note_of(token);
  // Closed first: a FUSE file system keeps a removed file that is still
  // open as a hidden one, which the folder would then hold.
  const bool mine = note && still_named(dirfd, name, note.get());
  note.reset();
  if (mine) ::unlinkat(dirfd, name.c_str(), 0);
}

// What a look makes of the note of a removal.
struct Judged {
  enum class State {
    absent,    // there is none
    running,   // its removal may still run (or the look cannot tell now)
    directs,   // a note beyond doubt of a removal that ended: `in` says what to finish
    nothing,   // a file that directs nothing (left as it is)
    empty,     // an empty note of this user's: one cut short before its first byte (it holds nothing)
  };
  State state = State::absent;
  UniqueFd fd = {};  // held (and locked, where the file system takes locks) while the look acts
  std::optional<Intent> in = std::nullopt;
};

// Whether a note last written at `written` (ns) is older than
// kUnlockedNoteAgeSeconds, or as far ahead, on the folder's own clock (none
// read: not old).
bool aged(std::int64_t written, FolderLook& look) {
  const auto now = look.now();
  if (!now) return false;
  const std::int64_t limit = std::int64_t{kUnlockedNoteAgeSeconds} * 1'000'000'000;
  return *now - written > limit || written - *now > limit;
}

Judged judge_note(int dirfd, const std::string& token, const fs::path& shown, FolderLook& look) {
  using State = Judged::State;
  const std::string name = note_of(token);
  const fs::path where = shown / name;
  struct stat named {};
  if (::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
    return Judged{errno == ENOENT ? State::absent : State::running};
  const FileId id{static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)};
  if (named.st_uid != ::geteuid() || !S_ISREG(named.st_mode)) {
    leave_alone(id, where, named.st_uid != ::geteuid() ? "it is another user's" : "it is no note");
    return Judged{State::nothing};
  }
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  if (!fd) {
    if (errno == ENOENT) return Judged{State::absent};
    if (errno != EACCES && errno != ELOOP) return Judged{State::running};
    leave_alone(id, where, "it cannot be written to");
    return Judged{State::nothing};
  }
  // Judged through the descriptor: changed since the look by name, it waits for the next look.
  if (::fstat(fd.get(), &info) != 0 || info.st_dev != named.st_dev || info.st_ino != named.st_ino)
    return Judged{State::running};
  if (!note_beyond_doubt(info, look)) {
    leave_alone(id, where, "another user could have written it");
    return Judged{State::nothing};
  }
  // Held: the removal runs (in this process or another).
  const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  if (!locked && (errno == EWOULDBLOCK || errno == EINTR)) return Judged{State::running};
  const auto text = read_note(fd.get());
  auto in = text ? parse_note(*text) : std::nullopt;
  if (!locked) {
    // Where locks are refused: the process that wrote it, where this look
    // can tell, else the note's age on the folder's own clock.
    const auto runs = in && in->maker ? maker_runs(*in->maker) : std::nullopt;
    if (runs ? *runs : !aged(time_ns(info.st_mtim), look)) return Judged{State::running};
  }
  if (!still_named(dirfd, name, fd.get())) return Judged{State::running};
  if (!in) {
    if (info.st_size == 0) return Judged{State::empty, std::move(fd)};
    leave_alone(id, where, "it is no note that reads whole");
    return Judged{State::nothing, std::move(fd)};
  }
  return Judged{State::directs, std::move(fd), std::move(in)};
}

// Whether the open folder holds nothing, once the hidden files a FUSE
// library keeps of removed files still open have gone.
bool empty_after_fuse(int fd) {
  int error = 0;
  auto names = entry_names(fd, error);
  for (int wait = 0; names && !names->empty() && wait < kHiddenWaits &&
                     std::all_of(names->begin(), names->end(),
                                 [](const std::string& n) { return n.starts_with(kFuseHidden); });
       ++wait) {
    std::this_thread::sleep_for(kHiddenWait);
    names = entry_names(fd, error);
  }
  return names && names->empty();
}

// Whether the file `hidden` also has the name `to` in the same folder: a
// put-back by a link, cut short before the private name went.
bool is_linked_as(int dirfd, const std::string& hidden, const std::string& to) {
  const auto aside = look_entry_at(dirfd, hidden.c_str());
  const auto named = look_entry_at(dirfd, to.c_str());
  return aside && named && !S_ISDIR(aside->mode) && aside->links >= 2 &&
         (aside->mode & S_IFMT) == (named->mode & S_IFMT) && aside->id.same(named->id);
}

// The line of a note that lists what a put-back made under the name `to`
// (`inner`: as for put_back), as it is now.
std::string claim_line(const std::optional<std::pair<std::size_t, std::size_t>>& inner, const std::string& to,
                       const EntryLook& made) {
  const Proof::Match m{static_cast<mode_t>(made.mode & S_IFMT), made.id, false, made.size, made.modified_ns};
  return (inner ? "C " + std::to_string(inner->first) + " " + std::to_string(inner->second) : std::string("c")) +
         " " + hex_of(to) + " " + match_fields(m) + "\n";
}

// Where a put-back left an entry.
struct Returned {
  enum class At {
    home,       // under its own name
    elsewhere,  // under the first free numbered one (`now`)
    aside,      // still under its private name (`now`): no name was free
    gone,       // nothing was under the private name any more: another process finished the removal
  };
  At at = At::home;
  fs::path now = {};
};

// Puts an entry that was not the one meant back under its name, or, when
// that was taken meanwhile, the first free numbered one. What it makes
// under a name where the file system cannot move the entry there in one
// step (a copy, an empty folder claiming the name) is listed in the note
// (`note_fd`) as soon as it is made; `inner` tells an entry inside a
// folder removed whole (its level and its index).
Returned put_back(int dirfd, const std::string& hidden, const std::string& name, const fs::path& shown, int note_fd,
                  std::optional<std::pair<std::size_t, std::size_t>> inner = std::nullopt) {
  for (int n = 1; n <= kPutBackNames; ++n) {
    const std::string to = n == 1 ? name : numbered_name(name, n);
    const NewFileHook made = [&](int fd) {
      if (const auto look = look_entry_at(fd, "")) append_note(note_fd, claim_line(inner, to, *look));
      return 0;
    };
    int e = move_new(dirfd, hidden.c_str(), dirfd, to.c_str(), made, made);
    if (e == EEXIST && is_linked_as(dirfd, hidden, to) && ::unlinkat(dirfd, hidden.c_str(), 0) == 0) e = 0;
    if (e == 0) {
      if (n == 1) return {};
      log_line(shown.string() + " went back as " + to + ": its name was taken meanwhile");
      return Returned{Returned::At::elsewhere, shown.parent_path() / to};
    }
    if (e == ENOENT) {
      struct statx there {};
      if (!look_at(dirfd, hidden.c_str(), 0, there) && errno == ENOENT) return Returned{Returned::At::gone};
    }
    if (e != EEXIST && e != ENOTEMPTY) break;
  }
  log_line(shown.string() + " stays as " + hidden + ": it could not go back under its name");
  return Returned{Returned::At::aside, shown.parent_path() / hidden};
}

// A file the proof accepts is emptied through a descriptor of it, which
// frees its room on a full disk; true when it was. A file with another
// name keeps its bytes: only this name of it goes.
bool empty_if_meant(int dirfd, const std::string& name, const Proof& proof, std::optional<FileId>& emptied) {
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  const auto look = look_entry_at(fd.get(), "");
  if (!look || !S_ISREG(look->mode) || look->links != 1 || !proof.accepts(*look)) return false;
  if (::ftruncate(fd.get(), 0) != 0) return false;
  (void)::fsync(fd.get());
  emptied = look->id;
  return true;
}

// Whether every byte of the regular file `name` is, in order, at the start
// of the file `whole` (both in the open folder `dirfd`).
bool held_within(int dirfd, const std::string& name, const std::string& whole) {
  const UniqueFd part(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const UniqueFd all(::openat(dirfd, whole.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat a {}, b {};
  if (!part || !all || ::fstat(part.get(), &a) != 0 || ::fstat(all.get(), &b) != 0 || !S_ISREG(a.st_mode) ||
      !S_ISREG(b.st_mode) || a.st_size > b.st_size)
    return false;
  std::vector<char> x(kCopyChunk), y(kCopyChunk);
  for (off_t at = 0; at < a.st_size;) {
    const ssize_t n = ::pread(part.get(), x.data(), x.size(), at);
    if (n <= 0 || ::pread(all.get(), y.data(), static_cast<std::size_t>(n), at) != n ||
        std::memcmp(x.data(), y.data(), static_cast<std::size_t>(n)) != 0)
      return false;
    at += n;
  }
  return true;
}

struct Settling {
  int dirfd;
  std::string token;
  const Intent& in;
  int note_fd;
  // Set where a later look finishes a removal cut short.
  std::vector<PutBack>* told = nullptr;
  FolderLook* look = nullptr;
  // A removal where locks are refused writes to its note now and then.
  bool refresh = false;
  std::chrono::steady_clock::time_point refreshed = std::chrono::steady_clock::now();
};

// The note written to again (its first byte, as it was), so that its time
// stays recent where that alone shows the removal running.
void keep_note_young(Settling& s) {
  const auto now = std::chrono::steady_clock::now();
  if (!s.refresh || s.note_fd < 0 || now - s.refreshed < kNoteRefresh) return;
  s.refreshed = now;
  if (::pwrite(s.note_fd, kNoteHeading.data(), 1, 0) == 1) (void)::fsync(s.note_fd);
}

// A put-back into the open folder `fd` (the level `level` of a folder
// removed whole, or none) cut short while the entry was still aside: what
// it had made under a name goes while it is still what it was when made,
// the user's beyond doubt, or, for a copy, while every byte it holds is in
// the entry, which then goes back under that name. Nothing else goes,
// whatever name the put-back tried.
void drop_claims(Settling& s, int fd, std::optional<std::size_t> level, const fs::path& folder) {
  for (const Intent::Claim& c : s.in.claims) {
    if (c.inner.has_value() != level.has_value() || (level && c.inner->first != *level)) continue;
    // Only while the entry it was for is still aside.
    const std::string aside = c.inner ? inner_hidden(s.token, c.inner->second) : hidden_of(s.token);
    struct statx there {};
    if (!look_at(fd, aside.c_str(), 0, there)) continue;
    const auto made = look_entry_at(fd, c.name.c_str());
    if (!made || !s.look || !entry_beyond_doubt(*made, *s.look)) continue;
    const fs::path shown = folder / c.name;
    const bool untouched = c.made.size && c.made.modified_ns && c.made.accepts(*made);
    bool gone = false;
    if (S_ISDIR(made->mode))
      gone = untouched && ::unlinkat(fd, c.name.c_str(), AT_REMOVEDIR) == 0;
    else if (S_ISREG(made->mode) && (untouched || (S_ISREG(c.made.type) && c.made.id.same(made->id) && made->size > 0 &&
                                               held_within(fd, c.name, aside))))
      gone = remove_proven_at(fd, c.name, shown, Proof::still(*made)).ok();
    if (gone) log_line("removed " + shown.string() + ", made by a put-back cut short");
  }
}

// Whether the entry `there` goes by `m`: the removal running, which looked
// at it moments ago, needs it accepted; a later look needs it the user's
// beyond doubt, and proven on more than its device and inode (an entry
// that is not goes back).
bool goes(const Settling& s, const Proof::Match& m, const EntryLook& there) {
  return s.look == nullptr ? m.accepts(there) : entry_beyond_doubt(there, *s.look) && m.proves(there);
}
bool goes(const Settling& s, const Proof& proof, const EntryLook& there) {
  return std::any_of(proof.any.begin(), proof.any.end(), [&](const Proof::Match& m) { return goes(s, m, there); });
}

void note_put_back(Settling& s, const fs::path& was, const Returned& back, RemoveResult* result) {
  if (back.at != Returned::At::elsewhere && back.at != Returned::At::aside) return;
  if (s.told) s.told->push_back(PutBack{was, back.now});
  if (result && result->kept_as.empty()) result->kept_as = back.now;
}

// An entry on its way out (`hidden` in `dirfd`, going back as `name`) that
// a later look may neither remove nor put back: another user's, or one
// another user could have linked in. It stays where it is, but for one of
// the user's that also stands under the name it was going back to (or a
// numbered one): a put-back by a link, cut short before its private name
// went, which alone goes then. Whether it was one of these.
bool kept_aside(FolderLook& look, int dirfd, const std::string& hidden, const std::string& name,
                const EntryLook& there, const fs::path& where) {
  if (entry_beyond_doubt(there, look)) return false;
  const bool mine = there.owner == ::geteuid();
  for (int n = 1; mine && n <= kPutBackNames; ++n) {
    const std::string to = n == 1 ? name : numbered_name(name, n);
    if (is_linked_as(dirfd, hidden, to)) {
      ::unlinkat(dirfd, hidden.c_str(), 0);
      return true;
    }
    struct statx taken {};
    if (!look_at(dirfd, to.c_str(), 0, taken) && errno == ENOENT) break;
  }
  leave_alone(there.id, where, mine ? "another user could have linked it in" : "it is another user's");
  return true;
}
bool left_aside(const Settling& s, int dirfd, const std::string& hidden, const std::string& name,
                const EntryLook& there, const fs::path& where) {
  return s.look != nullptr && kept_aside(*s.look, dirfd, hidden, name, there, where);
}

// Removes from the open folder `fd` (inside a folder removed whole) the
// entries the proof lists there, each moved aside first (or found moved
// aside by a removal cut short) and proven there; anything else stays, and
// an entry found aside that is not the one listed goes back. Whether the
// folder is empty afterwards.
bool clear_level(Settling& s, int fd, std::size_t parent, const fs::path& shown, RemoveResult& result) {
  // Removals of others cut short in it (an export's) come first (what
  // they put back is told there), and put-backs of this one cut short.
  (void)resolve_private_names(fd, shown);
  drop_claims(s, fd, parent, shown);
  const auto& inside = s.in.proof.inside;
  // Entries marked last go only when nothing else is left beside them.
  const auto only_last_left = [&] {
    int error = 0;
    const auto names = entry_names(fd, error);
    if (!names) return false;
    for (const std::string& n : *names) {
      bool last = n.starts_with(kFuseHidden);
      for (std::size_t k = 1; k <= inside.size() && !last; ++k)
        last = inside[k - 1].parent == parent && inside[k - 1].last &&
               (n == inside[k - 1].name || n == inner_hidden(s.token, k));
      if (!last) return false;
    }
    return true;
  };
  for (const bool last_pass : {false, true}) {
    if (last_pass && !only_last_left()) break;
    for (std::size_t k = 1; k <= inside.size(); ++k) {
      const Proof::Inside& e = inside[k - 1];
      if (e.parent != parent || e.last != last_pass) continue;
      keep_note_young(s);
      const std::string aside = inner_hidden(s.token, k);
      const fs::path where = shown / e.name;
      // A look the drive failed is that failure, never an entry changed
      // meanwhile (which is all the folder's removal could tell after).
      const auto look_failed = [&](int e) {
        if (e != ENOENT && result.ok()) result = RemoveResult{e, where};
      };
      auto at = look_entry_at(fd, aside.c_str());
      if (!at) {
        if (errno != ENOENT) {
          look_failed(errno);
          continue;
        }
        // Not begun: only the entry listed is moved aside.
        const auto named = look_entry_at(fd, e.name.c_str());
        if (!named) look_failed(errno);
        if (!named || !goes(s, e.match, *named)) continue;
        const int moved = rename_aside_at(fd, e.name.c_str(), aside.c_str());
        if (moved != 0) {
          if (moved != ENOENT && result.ok()) result = RemoveResult{moved, where};
          continue;
        }
        at = look_entry_at(fd, aside.c_str());
        if (!at) {
          look_failed(errno);
          continue;
        }
      }
      if (left_aside(s, fd, aside, e.name, *at, shown / aside)) {
        if (result.ok()) result = RemoveResult{ESTALE, where};
        continue;
      }
      bool gone = false;
      const bool meant = goes(s, e.match, *at);
      if (meant) {
        if (S_ISDIR(at->mode)) {
          UniqueFd sub = open_folder_at(fd, aside.c_str());
          const auto opened = sub ? look_entry_at(sub.get(), "") : std::nullopt;
          if (!opened) look_failed(errno);
          if (opened && goes(s, e.match, *opened) && same_mount(fd, sub.get())) {
            const bool empty = clear_level(s, sub.get(), k, where, result);
            sub.reset();
            gone = empty && ::unlinkat(fd, aside.c_str(), AT_REMOVEDIR) == 0;
            if (empty && !gone && errno != ENOTEMPTY && errno != EEXIST) look_failed(errno);
          }
          if (!sub && !opened && errno == ENOENT) gone = true;
        } else {
          gone = ::unlinkat(fd, aside.c_str(), 0) == 0 || errno == ENOENT;
          if (!gone) look_failed(errno);
        }
      }
      if (gone) continue;
      const Returned back = put_back(fd, aside, e.name, where, s.note_fd, std::pair{parent, k});
      // Taken meanwhile by another process finishing this removal.
      if (back.at == Returned::At::gone) continue;
      if (result.ok()) result = RemoveResult{meant ? ENOTEMPTY : ESTALE, where};
      note_put_back(s, where, back, &result);
    }
  }
  return empty_after_fuse(fd);
}

// `proof` for the entry `name` of `dirfd` as it is now: where a match of a
// file would rest on its device and inode alone (a file system without
// handles or birth times), what the file holds now is added, its size and
// (where a rename keeps it) its modification time, so that a later look
// finishing the removal can prove it too.
Proof sharpened(int dirfd, const std::string& name, Proof proof) {
  const auto look = look_entry_at(dirfd, name.c_str());
  if (!look || S_ISDIR(look->mode)) return proof;
  for (Proof::Match& m : proof.any) {
    if (!m.accepts(*look) || m.proves(*look)) continue;
    m.size = look->size;
    if (!look->fuse) m.modified_ns = look->modified_ns;
  }
  return proof;
}

// What a removal that found its entry taken from under its private name
// meanwhile (another process finished it, or undid it) answers: done, or,
// when the very entry is under its name again, that it changed.
RemoveResult taken_meanwhile(const Settling& s, const EntryLook& there, const fs::path& shown) {
  const auto named = look_entry_at(s.dirfd, s.in.name.c_str());
  if (named && (named->mode & S_IFMT) == (there.mode & S_IFMT) && named->id.same(there.id))
    return RemoveResult{ENOTEMPTY, shown};
  return {};
}

// Finishes the removal a note describes, in the open folder `dirfd`: what
// stands under the private name goes when the proof accepts it, and goes
// back otherwise.
RemoveResult settle(Settling& s, const fs::path& shown) {
  const std::string hidden = hidden_of(s.token);
  auto there = look_entry_at(s.dirfd, hidden.c_str());
  if (!there) return errno == ENOENT ? RemoveResult{} : RemoveResult{errno, shown};
  if (left_aside(s, s.dirfd, hidden, s.in.name, *there, shown.parent_path() / hidden)) return {};
  drop_claims(s, s.dirfd, std::nullopt, shown.parent_path());
  const Proof& proof = s.in.proof;
  RemoveResult result;
  if (goes(s, proof, *there)) {
    if (!proof.whole || !S_ISDIR(there->mode)) {
      if (::unlinkat(s.dirfd, hidden.c_str(), S_ISDIR(there->mode) ? AT_REMOVEDIR : 0) == 0) return {};
      if (errno == ENOENT) return taken_meanwhile(s, *there, shown);
      result = RemoveResult{errno == EEXIST ? ENOTEMPTY : errno, shown};
    } else {
      UniqueFd folder = open_folder_at(s.dirfd, hidden.c_str());
      const auto opened = folder ? look_entry_at(folder.get(), "") : std::nullopt;
      if (!opened || !goes(s, proof, *opened)) {
        result = RemoveResult{folder ? ESTALE : errno, shown};
      } else if (!same_mount(s.dirfd, folder.get())) {
        result = RemoveResult{EXDEV, shown};
      } else {
        const bool empty = clear_level(s, folder.get(), 0, shown, result);
        folder.reset();
        if (empty && ::unlinkat(s.dirfd, hidden.c_str(), AT_REMOVEDIR) == 0) return result;
        // The drive's own failure, else something left that was not met.
        if (result.ok()) result = RemoveResult{empty && errno != ENOTEMPTY && errno != EEXIST ? errno : ENOTEMPTY, shown};
      }
    }
  } else {
    result = RemoveResult{ESTALE, shown};
  }
  // A folder that went back under another name: that is where everything
  // it kept is now.
  const Returned back = put_back(s.dirfd, hidden, s.in.name, shown, s.note_fd);
  if (back.at == Returned::At::gone) return taken_meanwhile(s, *there, shown);
  if (back.at != Returned::At::home) {
    note_put_back(s, shown, back, nullptr);
    result.where = shown;
    result.kept_as = back.now;
  }
  return result;
}

// The entry `token` moved aside, with no note that directs anything beside
// it (an earlier version's, one moved aside on a full disk, or a note left
// alone): nothing tells its name, so it comes back into sight as
// "recuperado-<token>", unless it is another user's or one another user
// could have linked in, which stays where it is.
void come_back(int dirfd, const std::string& token, const fs::path& shown, FolderLook& look, bool noted,
               std::vector<PutBack>& told) {
  const std::string hidden = hidden_of(token);
  const auto there = look_entry_at(dirfd, hidden.c_str());
  if (!there) return;
  const std::string recovered = std::string(kRecoveredPrefix) + token;
  if (kept_aside(look, dirfd, hidden, recovered, *there, shown / hidden)) return;
  // A removal that began meanwhile writes its note before it moves its entry aside.
  struct stat note {};
  if (!noted && (::fstatat(dirfd, note_of(token).c_str(), &note, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)) return;
  const Returned back = put_back(dirfd, hidden, recovered, shown / hidden, -1);
  if (back.at != Returned::At::gone)
    told.push_back(PutBack{shown / hidden, back.at == Returned::At::home ? shown / recovered : back.now});
}

// What the looks of this process put back elsewhere than under its own name
// and have not told yet (take_put_backs).
std::mutex g_told_mutex;
std::vector<PutBack> g_told;
// Kept for the telling at most: a flood of them says no more.
constexpr std::size_t kMostToTell = 100;

}  // namespace

void set_folder_log(void (*log)(const std::string& line)) { g_log = log; }

std::string numbered_name(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  return (has_ext ? name.substr(0, dot) : name) + "-" + std::to_string(n) + (has_ext ? name.substr(dot) : std::string());
}

std::string removing_name() { return hidden_of(new_token()); }

std::optional<std::int64_t> folder_clock_ns(int dirfd) { return FolderLook(dirfd).now(); }

bool is_removal_name(std::string_view name) { return name.starts_with(kRemovingPrefix); }

bool Proof::Match::accepts(const EntryLook& there) const {
  if ((there.mode & S_IFMT) != (type & S_IFMT) || !there.id.same(id)) return false;
  if (still) {
    if (there.id.surely_same(id) || S_ISDIR(there.mode)) return true;
    return (!size || there.size == *size) && (there.fuse || !modified_ns || there.modified_ns == *modified_ns);
  }
  return (!size || there.size == *size) && (!modified_ns || there.modified_ns == *modified_ns) &&
         (!links || there.links == *links);
}

bool Proof::Match::proves(const EntryLook& there) const {
  if (!accepts(there)) return false;
  if (S_ISDIR(there.mode) || (!id.handle.empty() && !there.id.handle.empty()) || (id.born_ns != 0 && there.id.born_ns != 0))
    return true;
  return still || size || modified_ns || links;
}

bool Proof::accepts(const EntryLook& there) const {
  return std::any_of(any.begin(), any.end(), [&](const Match& m) { return m.accepts(there); });
}

Proof Proof::file(const FileId& id) { return Proof{{Match{S_IFREG, id}}, false, {}}; }
Proof Proof::folder(const FileId& id) { return Proof{{Match{S_IFDIR, id}}, false, {}}; }
Proof::Match Proof::still_match(const EntryLook& look) {
  return Match{static_cast<mode_t>(look.mode & S_IFMT), look.id, true, look.size, look.modified_ns, std::nullopt};
}
Proof Proof::still(const EntryLook& look) { return Proof{{still_match(look)}, false, {}}; }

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
  return move_new(from_dir, from, to_dir, to, made, {});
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

std::int64_t maker_stamp(std::uint64_t random) {
  // 2001-01-01 00:00 UTC, and 2^28 steps of two seconds from there.
  constexpr std::int64_t kFirst = 978307200;
  constexpr std::uint64_t kSteps = std::uint64_t{1} << 28;
  return kFirst + 2 * static_cast<std::int64_t>(random % kSteps);
}

bool stamp_made(int fd, std::int64_t stamp) {
  const struct timespec times[2] = {{static_cast<time_t>(stamp), 0}, {static_cast<time_t>(stamp), 0}};
  return ::futimens(fd, times) == 0;
}

bool carries_stamp(const EntryLook& look, std::int64_t stamp) {
  return look.owner == ::geteuid() && look.modified_ns == static_cast<std::uint64_t>(stamp) * 1'000'000'000u;
}

std::optional<FileId> file_id_at(int dirfd, const char* name) {
  struct statx s {};
  if (!look_at(dirfd, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, s)) return std::nullopt;
  const auto fuse = fuse_or_failed(dirfd, name);
  if (!fuse) return std::nullopt;
  return id_at(dirfd, name, s, *fuse);
}

std::optional<EntryLook> look_entry_at(int dirfd, const char* name) {
  struct statx s {};
  if (!look_at(dirfd, name, name[0] == '\0' ? AT_EMPTY_PATH : 0, s, kEntryMask)) return std::nullopt;
  // A failed look at the file system would flip the identity kept (its
  // handle): the entry is not looked at then.
  const auto fuse = fuse_or_failed(dirfd, name);
  if (!fuse) return std::nullopt;
  EntryLook look;
  look.fuse = *fuse;
  look.id = id_at(dirfd, name, s, look.fuse);
  look.mode = s.stx_mode;
  look.owner = s.stx_uid;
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

RemoveResult remove_proven_at(int dirfd, const std::string& name, const fs::path& shown, const Proof& proof) {
  Intent in{name, sharpened(dirfd, name, proof), {}, this_maker()};
  std::optional<FileId> emptied;
  const auto empty_match = [&] {
    Proof::Match m{S_IFREG, *emptied};
    m.size = 0;
    return m;
  };
  auto note = write_note(dirfd, in);
  const auto full = [](int e) { return e == ENOSPC || e == EDQUOT; };
  if (!note && full(note.error().errnum) && empty_if_meant(dirfd, name, in.proof, emptied)) {
    in.proof.any.push_back(empty_match());
    note = write_note(dirfd, in);
  }
  // No room even for the note: the removal goes on without one, which a
  // look after a crash cannot finish (the entry would come back visible).
  if (!note && !full(note.error().errnum)) return RemoveResult{note.error().errnum, shown};
  Note held = note ? std::move(*note) : Note{new_token(), {}};
  if (!note) set_running(held.token, true);
  std::string hidden = hidden_of(held.token);
  int e = rename_aside_at(dirfd, name.c_str(), hidden.c_str());
  if (full(e) && !emptied && empty_if_meant(dirfd, name, in.proof, emptied)) {
    in.proof.any.push_back(empty_match());
    if (held.fd) {
      const std::string text = note_text(in);
      if (::ftruncate(held.fd.get(), 0) == 0 && ::pwrite(held.fd.get(), text.data(), text.size(), 0) ==
                                                    static_cast<ssize_t>(text.size()))
        (void)::fsync(held.fd.get());
    }
    e = rename_aside_at(dirfd, name.c_str(), hidden.c_str());
  }
  RemoveResult result;
  if (e != 0) {
    if (e != ENOENT) result = RemoveResult{e, shown};
  } else {
    // Only this process knows the name: what is there now stays there.
    Settling s{dirfd, held.token, in, held.fd.get()};
    s.refresh = held.unlocked;
    result = settle(s, shown);
  }
  if (held.fd) finish_note(dirfd, held.token, std::move(held.fd));
  set_running(held.token, false);
  return result;
}

std::vector<PutBack> resolve_private_names(int dirfd, const fs::path& shown) {
  std::vector<PutBack> told;
  int error = 0;
  const auto names = entry_names(dirfd, error);
  if (!names) return told;
  std::set<std::string> tokens, clocks;
  for (const std::string& n : *names) {
    if (!n.starts_with(kRemovingPrefix)) continue;
    std::string_view rest = std::string_view(n).substr(kRemovingPrefix.size());
    if (rest.ends_with(kClockSuffix) && is_token(rest.substr(0, rest.size() - kClockSuffix.size()))) {
      clocks.insert(std::string(rest.substr(0, rest.size() - kClockSuffix.size())));
      continue;
    }
    if (rest.ends_with(kNoteSuffix)) rest.remove_suffix(kNoteSuffix.size());
    if (is_token(rest)) tokens.insert(std::string(rest));
  }
  // A file a look made to read the folder's clock, left by a crash: empty,
  // this user's and of one name, it holds nothing.
  for (const std::string& token : clocks) {
    const std::string name = hidden_of(token) + std::string(kClockSuffix);
    struct stat info {};
    if (!runs_here(token) && ::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_size == 0 && info.st_nlink == 1 && info.st_uid == ::geteuid())
      ::unlinkat(dirfd, name.c_str(), 0);
  }
  FolderLook look(dirfd);
  for (const std::string& token : tokens) {
    if (runs_here(token)) continue;
    Judged note = judge_note(dirfd, token, shown, look);
    if (note.state == Judged::State::running) continue;
    if (note.state == Judged::State::directs) {
      Settling s{dirfd, token, *note.in, note.fd.get(), &told, &look};
      const RemoveResult r = settle(s, shown / note.in->name);
      if (!r.ok()) log_line("a removal cut short left " + r.describe());
      finish_note(dirfd, token, std::move(note.fd));
      continue;
    }
    // Nothing tells the entry's name, if one is on its way out: it comes
    // back into sight. A note left alone stays as it is; an empty one goes.
    come_back(dirfd, token, shown, look, note.state != Judged::State::absent, told);
    if (note.state == Judged::State::empty) {
      struct stat info {};
      const bool still_empty = ::fstat(note.fd.get(), &info) == 0 && info.st_size == 0;
      if (still_empty) finish_note(dirfd, token, std::move(note.fd));
    }
  }
  if (told.empty()) return told;
  const std::lock_guard lock(g_told_mutex);
  for (const PutBack& p : told) {
    log_line(p.was.string() + " was found on its way out and is now " + p.now.string());
    if (g_told.size() < kMostToTell) g_told.push_back(p);
  }
  return told;
}

std::vector<PutBack> take_put_backs() {
  const std::lock_guard lock(g_told_mutex);
  return std::exchange(g_told, {});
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
  (void)resolve_private_names(dirfd, shown);
  int error = 0;
  auto names = entry_names(dirfd, error);
  if (!names) return RemoveResult{error, shown};
  RemoveResult first;
  for (const std::string& name : *names) {
    // A removal still running in it keeps its own names.
    if (is_removal_name(name)) {
      if (first.ok()) first = RemoveResult{ENOTEMPTY, shown / name};
      continue;
    }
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
    return remove_proven_at(dirfd, name, shown, Proof::folder(emptied));
  }
  // Only the entry looked at: another put under the name since stays.
  const auto before = look_entry_at(dirfd, name.c_str());
  if (!before) return errno == ENOENT ? RemoveResult{} : RemoveResult{errno, shown};
  if (!before->id.same(looked)) return RemoveResult{ESTALE, shown};
  return remove_proven_at(dirfd, name, shown, Proof::still(*before));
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

namespace {

// --- the settled look before a tree's removal --------------------------------

// A change within this long before a look may belong to a change still
// going on: another program renaming entries in and out, perhaps held up
// for a moment on a busy machine. Nothing but time tells a folder of the
// user's moved in for a moment from one put there to stay, so nothing is
// removed until the folder has been still that long. A folder removed from
// the History has mostly been still far longer, and is looked at twice
// with no wait. File systems that keep whole seconds (ext4 with small
// inodes, FAT) need seconds. A change time further ahead than that is a
// clock set back, no change going on.
constexpr std::chrono::milliseconds kQuietTime{1000};
constexpr std::chrono::milliseconds kQuietTimeInWholeSeconds{3000};
// The pause before a look again at a folder that changed lately.
constexpr std::chrono::milliseconds kLookAgain{50};
// Looks before the removal gives up on a folder that keeps changing.
constexpr int kMostLooks = 4;

// A folder as a look found it: its entries, each with its identity.
struct Walked {
  EntryLook look;
  std::map<std::string, Walked> inside;
};

struct Walk {
  Walked root;
  // Every entry looked at, and every folder opened as looked at.
  bool complete = true;
  // The errno of a look that failed otherwise than by the entry not being
  // there (a drive that errs): the walk says nothing of a change then.
  int error = 0;
  // Until when a change seen may still be part of one going on.
  std::int64_t unsettled_until_ns = 0;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void note_change(Walk& w, const EntryLook& look, std::int64_t now) {
  const auto slack =
      std::chrono::nanoseconds(look.changed_ns % 1'000'000'000 == 0 ? kQuietTimeInWholeSeconds : kQuietTime).count();
  const auto changed = static_cast<std::int64_t>(look.changed_ns);
  if (changed + slack > now && changed <= now + slack)
    w.unsettled_until_ns = std::max(w.unsettled_until_ns, changed + slack);
}

bool same_look(const EntryLook& a, const EntryLook& b) {
  return a.id.dev == b.id.dev && a.id.ino == b.id.ino && a.id.born_ns == b.id.born_ns && a.id.handle == b.id.handle &&
         a.mode == b.mode && a.size == b.size && a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

bool same_tree(const Walked& a, const Walked& b) {
  if (!same_look(a.look, b.look) || a.inside.size() != b.inside.size()) return false;
  for (auto x = a.inside.begin(), y = b.inside.begin(); x != a.inside.end(); ++x, ++y)
    if (x->first != y->first || !same_tree(x->second, y->second)) return false;
  return true;
}

// A look in the walk failed with `errnum`.
void failed_look(Walk& w, int errnum) {
  w.complete = false;
  if (errnum != ENOENT && errnum != ENOTDIR && w.error == 0) w.error = errnum;
}

// Depth first, through descriptors, never following a link.
void walk_into(int dir, Walked& node, Walk& w) {
  int error = 0;
  const auto names = entry_names(dir, error);
  if (!names) {
    failed_look(w, error);
    return;
  }
  for (const std::string& name : *names) {
    const auto look = look_entry_at(dir, name.c_str());
    if (!look) {
      failed_look(w, errno);
      continue;
    }
    Walked& child = node.inside[name];
    child.look = *look;
    note_change(w, *look, now_ns());
    if (!S_ISDIR(look->mode)) continue;
    const UniqueFd sub = open_folder_at(dir, name.c_str());
    const auto opened = sub ? look_entry_at(sub.get(), "") : std::nullopt;
    if (!opened) {
      failed_look(w, errno);
      continue;
    }
    if (!opened->still(*look)) {
      w.complete = false;
      continue;
    }
    walk_into(sub.get(), child, w);
  }
}

Walk walk_folder(int folder) {
  Walk w;
  if (const auto look = look_entry_at(folder, "")) {
    w.root.look = *look;
    note_change(w, *look, now_ns());
    walk_into(folder, w.root, w);
  } else {
    failed_look(w, errno);
  }
  return w;
}

// What the removal of the open folder removes: two walks that agree, once
// nothing in it changed for the quiet time; none when it keeps changing.
std::optional<Walked> settled_look(int folder, int& failed) {
  std::optional<Walk> previous;
  for (int look = 1; look <= kMostLooks; ++look) {
    Walk current = walk_folder(folder);
    // A look the drive failed tells nothing of a change: said as such.
    failed = current.error;
    if (failed != 0) return std::nullopt;
    const bool same = previous && previous->complete && current.complete && same_tree(previous->root, current.root);
    const std::int64_t now = now_ns();
    if (same && current.unsettled_until_ns <= now) return std::move(current.root);
    // Unchanged since the last look but changed lately: the rest of the
    // quiet time; changing, or changed lately: a moment.
    std::int64_t wait = 0;
    if (same) wait = current.unsettled_until_ns - now;
    else if (!current.complete || current.unsettled_until_ns > now) wait = std::chrono::nanoseconds(kLookAgain).count();
    previous = std::move(current);
    if (look < kMostLooks)
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::clamp<std::int64_t>(
          wait, 0, std::chrono::nanoseconds(kQuietTimeInWholeSeconds).count())));
  }
  return std::nullopt;
}

// Each entry the look found, in the proof of the whole folder; the entry
// named `last` at the top goes once nothing else is left beside it.
void add_inside(Proof& proof, std::size_t parent, const Walked& node, std::string_view last) {
  for (const auto& [name, child] : node.inside) {
    proof.inside.push_back(Proof::Inside{parent, name, Proof::still_match(child.look), parent == 0 && name == last});
    const std::size_t k = proof.inside.size();
    if (S_ISDIR(child.look.mode)) add_inside(proof, k, child, last);
  }
}

RemoveResult refusal(int error, const fs::path& where) {
  RemoveResult r{error, where};
  r.refused = true;
  return r;
}

// The refusal for a look or a check that failed with `errnum`: the user's
// rights or a read-only disk as such, anything else (a drive that errs) by
// its own errno, never taken for a refusal of rights.
RemoveResult refused_by(int errnum, const fs::path& where) {
  if (errnum == EROFS) return refusal(EROFS, where);
  if (errnum == EACCES || errnum == EPERM || errnum == 0) return refusal(EACCES, where);
  return refusal(errnum, where);
}

// What stands in the way of emptying the open folder `dir` (shown as
// `shown`), found before anything is removed: a folder in it that the user
// may not change, or may not empty (a sticky folder holding others' files),
// or another file system mounted in it.
std::optional<RemoveResult> obstacle_inside(int dir, const fs::path& shown) {
  if (::faccessat(dir, ".", R_OK | W_OK | X_OK, AT_EACCESS) != 0) return refused_by(errno, shown);
  struct stat self {};
  if (::fstat(dir, &self) != 0) return refused_by(errno, shown);
  const uid_t me = ::geteuid();
  // In a sticky folder only the owners of the entries (or of the folder) may remove them.
  const bool sticky = (self.st_mode & S_ISVTX) != 0 && self.st_uid != me && me != 0;
  int error = 0;
  const auto names = entry_names(dir, error);
  if (!names) return refused_by(error, shown);
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return refused_by(errno, shown / name);
    }
    if (sticky && info.st_uid != me) return refusal(EACCES, shown);
    if (!S_ISDIR(info.st_mode)) continue;
    if (is_mount_point_at(dir, name.c_str())) return refusal(EXDEV, shown / name);
    const UniqueFd sub = open_folder_at(dir, name.c_str());
    if (!sub) return refused_by(errno, shown / name);
    if (auto found = obstacle_inside(sub.get(), shown / name)) return found;
  }
  return std::nullopt;
}

}  // namespace

RemoveResult remove_tree_at(int parent, const std::string& name, UniqueFd folder, const fs::path& shown,
                            std::string_view last) {
  // The removal stays on the folder's own file system, as the folder itself does on its parent's.
  struct statx held {}, holder {};
  if (!look_at(parent, "", AT_EMPTY_PATH, holder) || !look_at(folder.get(), "", AT_EMPTY_PATH, held))
    return refused_by(errno, shown);
  if (on_other_mount(holder, held)) return refusal(EXDEV, shown);
  if (::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) != 0) return refused_by(errno, shown.parent_path());
  if (auto obstacle = obstacle_inside(folder.get(), shown)) return *obstacle;
  int failed = 0;
  const auto look = settled_look(folder.get(), failed);
  if (!look) return failed != 0 ? refused_by(failed, shown) : refusal(EBUSY, shown);
  Proof proof = Proof::still(look->look);
  proof.whole = true;
  add_inside(proof, 0, *look, last);
  folder.reset();
  return remove_proven_at(parent, name, shown, proof);
}

}  // namespace util
