// SPDX-License-Identifier: MIT
#include "mix/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "util/atomic_file.h"
#include "util/disk_error.h"
#include "util/drive_bound.h"
#include "util/folder_fd.h"
#include "util/random.h"
#include "util/text.h"
#include "util/unicode.h"

namespace mix {
namespace fs = std::filesystem;
namespace {

// ".trako-export-<token>.lock" and ".trako-export-<token>.part.<ext>": 16
// random hexadecimal digits, new to FFmpeg's "-n" even beside a leftover,
// and the last part of the final name's extension.
constexpr std::string_view kHiddenPrefix = ".trako-export-";
constexpr std::string_view kRecordSuffix = ".lock";
constexpr std::string_view kPartInfix = ".part.";
constexpr std::size_t kTokenDigits = 16;
// The record: this line, then the placeholder's name, "<inode> <modification
// time in ns>" of the placeholder, and "<device> <inode> <birth time>
// <handle>" of the file FFmpeg writes, each ending in a line feed. The first
// two lines are on the disk before the placeholder takes the name, the rest
// before FFmpeg starts: a power cut leaves a record that names at least the
// placeholder's name, once it has it.
constexpr std::string_view kRecordHeading = "trako-export-lock 3";
// The second version's records give the placeholder's name after its identity.
constexpr std::string_view kSecondHeading = "trako-export-lock 2";
// The first version's records name no identity of the file FFmpeg writes.
constexpr std::string_view kFirstHeading = "trako-export-lock 1";
constexpr std::size_t kRecordMaxBytes = 1024;
// The extensions the exports write, the last part of each as the hidden file's.
constexpr std::array<std::string_view, 4> kExportExts = {".wav", ".flac", ".mp3", ".stem.mp4"};
// Where pathconf knows no limit.
constexpr long kDefaultNameMax = 255;

// A full disk, or a folder that cannot be written, reads as the sentence
// that names the folder; the usual text stays as its detail.
util::Error failure(std::string_view verb, std::string_view what, int errnum, const fs::path& folder) {
  std::string words = fmt::format("No se pudo {} el archivo de {}: {}", verb, what, util::system_error_text(errnum));
  if (auto e = util::folder_write_error(errnum, folder, words)) return std::move(*e);
  // Any other errno in Spanish too; the system's words stay as the detail.
  return util::Error{util::ErrorCode::io,
                     fmt::format("No se pudo {} el archivo de {}: {}", verb, what, util::failure_reason(errnum, folder)),
                     errnum, std::move(words)};
}

// Errnos of a file system that refuses a name itself: too long for it, or
// holding characters it has no place for (FAT's ? : " * < > |, bytes that
// are no UTF-8 where names are UTF-16).
bool is_refused_name(int errnum) { return errnum == ENAMETOOLONG || errnum == EINVAL || errnum == EILSEQ; }

// The names in the folder as a file system that ignores case compares
// them. A name is never chosen beside one that differs only in case: FAT
// and exFAT would refuse it anyway, and on NTFS, where Linux keeps both,
// Windows and the DJ programs on it cannot tell the two apart.
std::set<std::string> folded_names(int dir) {
  std::set<std::string> out;
  int error = 0;
  if (const auto names = util::entry_names(dir, error))
    for (const std::string& name : *names) out.insert(util::fold_case(name));
  return out;
}

std::uint64_t modified_ns(const struct stat& info) {
#ifdef __APPLE__
  const timespec& t = info.st_mtimespec;
#else
  const timespec& t = info.st_mtim;
#endif
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::string_view hidden_ext(std::string_view ext) {
  const auto dot = ext.rfind('.');
  return dot == std::string_view::npos ? ext : ext.substr(dot + 1);
}

// The stamp the export's files are given as they are made
// (util::maker_stamp), drawn from its token: known from the record's name
// alone, even where a power cut left the record empty.
std::int64_t token_stamp(std::string_view token) {
  std::uint64_t bits = 0;
  for (const char c : token) bits = bits * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return util::maker_stamp(bits);
}

std::string record_name(std::string_view token) { return fmt::format("{}{}{}", kHiddenPrefix, token, kRecordSuffix); }
std::string part_name(std::string_view token, std::string_view ext) {
  return fmt::format("{}{}{}{}", kHiddenPrefix, token, kPartInfix, hidden_ext(ext));
}

// The token of a lock record's name; none for any other name.
std::optional<std::string_view> record_token(std::string_view name) {
  if (!name.starts_with(kHiddenPrefix) || !name.ends_with(kRecordSuffix) ||
      name.size() != kHiddenPrefix.size() + kTokenDigits + kRecordSuffix.size())
    return std::nullopt;
  const std::string_view token = name.substr(kHiddenPrefix.size(), kTokenDigits);
  for (const char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return token;
}

// "<stem>.<ext>" for n = 1, else "<stem>-<n>.<ext>", in at most `name_max`
// bytes. A label's slug has no length limit, and a longer name could never
// be created ("File name too long"): the stem is cut instead.
std::string numbered_name(std::string_view stem, unsigned n, std::string_view ext, std::size_t name_max) {
  const std::string tail = n == 1 ? fmt::format(".{}", ext) : fmt::format("-{}.{}", n, ext);
  std::string_view kept = stem;
  if (stem.size() + tail.size() > name_max && name_max > tail.size()) {
    kept = util::utf8_prefix(stem, name_max - tail.size());
    // "mezcla-a-b" cut after "a-" would show the "-" before the suffix.
    while (kept.size() > 1 && kept.back() == '-') kept.remove_suffix(1);
    // Nothing left: the whole name is refused by the file system instead.
    if (kept.empty()) kept = stem;
  }
  return fmt::format("{}{}", kept, tail);
}

// What an export made, as its lock record names it: the placeholder (by
// its inode and modification time, on the record's device) and the file
// FFmpeg writes (by its identity; none in a record of the first version).
// A record a power cut left with the placeholder's name alone (`claimed`)
// names neither identity: the export had made at most the two files, still
// empty and stamped, and FFmpeg never ran.
struct Record {
  std::uint64_t inode = 0;
  std::uint64_t modified_ns = 0;
  std::string placeholder;
  std::optional<util::FileId> part;
  bool claimed = false;
};

std::string id_text(const util::FileId& id) {
  return fmt::format("{} {} {} {}", id.dev, id.ino, id.born_ns, id.handle.empty() ? std::string("-") : id.handle);
}

// The record's first lines: which name the export claims.
std::string claim_text(std::string_view name) { return fmt::format("{}\n{}\n", kRecordHeading, name); }

std::string record_text(const struct stat& placeholder, std::string_view name, const util::FileId& part) {
  return fmt::format("{}{} {}\n{}\n", claim_text(name), static_cast<std::uint64_t>(placeholder.st_ino),
                     modified_ns(placeholder), id_text(part));
}

// Puts `text` in the record, whole, and on the disk.
int write_record(int fd, std::string_view text) {
  const ssize_t written = ::pwrite(fd, text.data(), text.size(), 0);
  if (written != static_cast<ssize_t>(text.size())) return written < 0 ? errno : EIO;
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return errno;
  if (!util::flush_to_disk(fd) && errno != EINVAL && errno != ENOSYS && errno != EROFS) return errno;
  return 0;
}

std::optional<util::FileId> parse_id(std::string_view text) {
  std::array<std::string_view, 4> parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto space = text.find(' ');
    if ((space == std::string_view::npos) != (i + 1 == parts.size())) return std::nullopt;
    parts[i] = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  const auto dev = util::parse_decimal<std::uint64_t>(parts[0]);
  const auto ino = util::parse_decimal<std::uint64_t>(parts[1]);
  const auto born = util::parse_decimal<std::uint64_t>(parts[2]);
  if (!dev || !ino || !born || parts[3].empty()) return std::nullopt;
  util::FileId id{*dev, *ino, *born};
  if (parts[3] != "-") id.handle = std::string(parts[3]);
  return id;
}

// Whether `name` is one an export gives its file: no folder, not hidden,
// one of the exports' extensions.
bool is_export_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\n\0", 3)) != std::string_view::npos)
    return false;
  for (const std::string_view ext : kExportExts)
    if (name.size() > ext.size() && name.ends_with(ext)) return true;
  return false;
}

// The ids line of a record: the placeholder's inode and modification time.
bool parse_placeholder_ids(std::string_view ids, Record& r) {
  const auto space = ids.find(' ');
  if (space == std::string_view::npos) return false;
  const auto inode = util::parse_decimal<std::uint64_t>(ids.substr(0, space));
  const auto modified = util::parse_decimal<std::uint64_t>(ids.substr(space + 1));
  if (!inode || !modified) return false;
  r.inode = *inode;
  r.modified_ns = *modified;
  return true;
}

// The record as an export wrote it; none for anything else (a record of an
// earlier version cut short by a crash included: nothing in it proves what
// the export made).
std::optional<Record> read_record(int fd, std::size_t size) {
  std::string text(size, '\0');
  if (::pread(fd, text.data(), size, 0) != static_cast<ssize_t>(size)) return std::nullopt;
  std::string_view rest = text;
  const auto line = [&rest]() -> std::optional<std::string_view> {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view l = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return l;
  };
  const auto heading = line();
  if (heading && *heading == kRecordHeading) {
    const auto name = line();
    if (!name || !is_export_name(*name)) return std::nullopt;
    Record r{0, 0, std::string(*name), std::nullopt, false};
    // The identities went to the disk after the name, in one write: a power
    // cut before they did leaves them out, or cut short.
    const auto ids = line();
    const auto part = ids ? line() : std::nullopt;
    if (part) r.part = parse_id(*part);
    if (!ids || !part || !parse_placeholder_ids(*ids, r) || !r.part) {
      r.claimed = true;
      r.part.reset();
      return r;
    }
    if (!rest.empty()) return std::nullopt;
    return r;
  }
  const auto ids = line();
  const auto name = line();
  const bool first = heading && *heading == kFirstHeading;
  const auto part = first ? std::optional<std::string_view>() : line();
  if (!heading || (*heading != kSecondHeading && !first) || !ids || !name || (!first && !part) || !rest.empty() ||
      !is_export_name(*name))
    return std::nullopt;
  Record r{0, 0, std::string(*name), std::nullopt, false};
  if (!parse_placeholder_ids(*ids, r)) return std::nullopt;
  if (part) {
    r.part = parse_id(*part);
    if (!r.part) return std::nullopt;
  }
  return r;
}

// Still the empty file the export created: same inode on the record's
// device, never written or touched since (a change of mode or owner keeps
// it), and no other name.
util::Proof claimed_placeholder(std::uint64_t device, const Record& r) {
  util::Proof::Match m{S_IFREG, util::FileId{device, r.inode}};
  m.size = 0;
  m.links = 1;
  m.modified_ns = r.modified_ns;
  return util::Proof{{m}, false, {}};
}

// An export's leftovers, when its record is unlocked: neither the export nor
// its FFmpeg runs any more. The lock is held to the end, so no export can
// take up these files meanwhile; the record goes last, so a sweep cut short
// is finished by the next one. What the export made goes only once proven
// to be it, and an entry of somebody else's that a commit cut short had
// exchanged into the hidden name goes back under the final one.
void remove_if_stale(int dir, const std::string& name, std::string_view token, std::vector<util::PutBack>& told,
                     const fs::path& folder) {
  util::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // Another user's record, in a folder others can write, directs nothing.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      info.st_nlink != 1 || info.st_size > static_cast<off_t>(kRecordMaxBytes))
    return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  const auto device = util::file_id_at(fd.get(), "");
  if (!device) return;
  const auto remove_record = [&] { (void)util::remove_proven_at(dir, name, name, util::Proof::file(*device)); };
  // Empty files of the export's own making, each given the token's stamp
  // as it was made: the placeholder under the hidden name of its token
  // (until it took the claimed name), the file FFmpeg writes, made there
  // after it, and the placeholder under the claimed name. Another program's
  // file there (it took the name first, or after the crash) lacks the
  // stamp, and stays.
  const std::int64_t stamp = token_stamp(token);
  const auto stamped_empty = [&](const std::string& entry) -> std::optional<util::EntryLook> {
    const auto look = util::look_entry_at(dir, entry.c_str());
    if (!look || !S_ISREG(look->mode) || look->size != 0 || !util::carries_stamp(*look, stamp)) return std::nullopt;
    return look;
  };
  const auto remove_empty = [&](const std::string& entry, const util::EntryLook& look) {
    util::Proof::Match empty{S_IFREG, look.id};
    empty.size = 0;
    empty.modified_ns = look.modified_ns;
    empty.links = look.links;
    return util::remove_proven_at(dir, entry, entry, util::Proof{{empty}, false, {}}).ok();
  };
  // `placed`: the claimed name's look, where the placeholder was cut short
  // as it took that name by a link (one file under both names).
  const auto remove_empty_parts = [&](const std::optional<util::EntryLook>& placed) {
    bool found = false;
    for (const std::string_view ext : kExportExts) {
      const std::string part = part_name(token, ext);
      const auto look = stamped_empty(part);
      if (look && (look->links == 1 || (look->links == 2 && placed && placed->id.same(look->id))))
        found = remove_empty(part, *look) || found;
    }
    return found;
  };
  if (info.st_size == 0) {
    // Cut short before the record claimed a name: nothing but the
    // placeholder under the hidden name of its token was made, and no
    // FFmpeg ran. Where none stands there, the record alone may be an
    // earlier version's, cut short before it named the placeholder it had
    // made already: that stays.
    if (remove_empty_parts(std::nullopt)) remove_record();
    return;
  }
  const auto record = read_record(fd.get(), static_cast<std::size_t>(info.st_size));
  if (!record) return;
  if (record->claimed) {
    // A power cut before the record named what the export made: no FFmpeg
    // ran, and what it made is still empty, and stamped.
    (void)remove_empty_parts(stamped_empty(record->placeholder));
    if (const auto placed = stamped_empty(record->placeholder); placed && placed->links == 1)
      (void)remove_empty(record->placeholder, *placed);
    remove_record();
    return;
  }
  ExportProofs proofs;
  proofs.placeholder = claimed_placeholder(device->dev, *record);
  // A record of the first version proves no written file: whatever stands
  // under the hidden name comes into sight, unless the placeholder still
  // holds the final name (then nothing was exchanged, and it is the file
  // written).
  if (record->part) {
    proofs.part = util::Proof::file(*record->part);
  } else if (const auto final_look = util::look_entry_at(dir, record->placeholder.c_str());
             final_look && proofs.placeholder.accepts(*final_look)) {
    const std::string part = part_name(token, record->placeholder);
    if (const auto look = util::look_entry_at(dir, part.c_str()); look && S_ISREG(look->mode))
      proofs.part = util::Proof::file(look->id);
  }
  if (auto now = settle_export_files(dir, record->placeholder, part_name(token, record->placeholder), proofs))
    told.push_back(util::PutBack{folder / part_name(token, record->placeholder), folder / *now});
  remove_record();
}

// Takes the record's lock; a sweep may hold it for a moment while it reads
// the record, which is still empty then. False where the file system has
// no locks.
bool lock_record(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::vector<util::PutBack> remove_stale_exports(const fs::path& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  // Removals cut short first: an export's drop among them.
  std::vector<util::PutBack> told = util::resolve_private_names(dir.get(), folder);
  int error = 0;
  const auto names = util::entry_names(dir.get(), error);
  if (!names) return told;
  for (const std::string& name : *names)
    if (const auto token = record_token(name)) remove_if_stale(dir.get(), name, *token, told, folder);
  return told;
}

util::Result<OutputReservation> OutputReservation::reserve(const fs::path& folder, std::string_view stem,
                                                           std::string_view ext, std::string_view what,
                                                           RunningExports& running) {
  remove_stale_exports(folder);
  auto token = util::random_hex(kTokenDigits / 2);
  if (!token)
    return util::Error{util::ErrorCode::io,
                       fmt::format("No se pudo crear el archivo de {}: {}", what, token.error().message)};
  // Everything is made, renamed and removed in this very folder, whatever
  // its path leads to later.
  auto held = std::make_shared<util::UniqueFd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*held) return failure("crear", what, errno, folder);
  const int dir = held->get();
  const auto make_new = [dir](const std::string& name, int flags, mode_t mode) {
    return util::UniqueFd(::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  };

  // The record comes first and is locked before it names anything, so that
  // after a crash it proves every leftover ours: it names the placeholder
  // before that takes its name, and both files before FFmpeg writes, each
  // time on the disk first (a power cut loses what was not).
  const std::string record_file = record_name(*token);
  util::UniqueFd record = make_new(record_file, O_RDWR, 0600);
  if (!record) return failure("crear", what, errno, folder);
  if (!lock_record(record.get())) {
    // Without locks nothing could show that a writer is gone: no record,
    // and the sweep never matches this export's files.
    ::unlinkat(dir, record_file.c_str(), 0);
    record.reset();
  }
  const auto give_back_record = [&] {
    if (record) ::unlinkat(dir, record_file.c_str(), 0);
  };
  // Only what this export made goes: an entry put under a name meanwhile is someone else's.
  const auto remove_made = [&](const std::string& made, const std::optional<util::FileId>& made_id) {
    if (made_id) (void)util::remove_proven_at(dir, made, folder / made, util::Proof::file(*made_id));
  };
  const long limit = ::fpathconf(dir, _PC_NAME_MAX);
  const auto name_max = static_cast<std::size_t>(limit > 0 ? limit : kDefaultNameMax);

  // The placeholder is made under the hidden name, new, and given the
  // token's stamp at once, before any name is claimed for it: under the
  // claimed name, only a file of that stamp is the export's (another
  // program's file may take the name between the claim and the move, or
  // after a crash). Closed before it moves: a FUSE file system keeps a name
  // unlinked while open as a hidden file.
  const std::int64_t stamp = token_stamp(*token);
  const std::string hidden = part_name(*token, ext);
  std::optional<util::FileId> placeholder_id;
  struct stat placed {};
  {
    util::UniqueFd fd = make_new(hidden, O_RDONLY, 0644);
    if (!fd) {
      const int e = errno;
      give_back_record();
      return failure("crear", what, e, folder);
    }
    // Where the file system refuses, nothing proves it the export's after a
    // power cut: it then stays.
    (void)util::stamp_made(fd.get(), stamp);
    placeholder_id = util::file_id_at(fd.get(), "");
    if (!placeholder_id || ::fstat(fd.get(), &placed) != 0) {
      const int e = errno;
      const auto made = util::file_id_at(fd.get(), "");
      fd.reset();
      remove_made(hidden, made);
      give_back_record();
      return failure("crear", what, e, folder);
    }
  }

  const std::set<std::string> taken = folded_names(dir);
  for (unsigned n = 1;; ++n) {
    std::string name = numbered_name(stem, n, ext, name_max);
    if (taken.contains(util::fold_case(name))) continue;
    // Claimed in the record, on the disk, before the placeholder takes it:
    // after a power cut the record names it (only a name found free).
    if (record) {
      if (const int e = write_record(record.get(), claim_text(name)); e != 0) {
        remove_made(hidden, placeholder_id);
        give_back_record();
        return failure("crear", what, e, folder);
      }
    }
    // Never over an existing entry, a dangling link and a folder included:
    // atomic against a concurrent export too. Where the file system can
    // neither refuse to replace in a rename nor link, the placeholder is
    // made anew under the name, and stamped at once as well.
    util::UniqueFd copied;
    const int moved = util::rename_new_at(dir, hidden.c_str(), dir, name.c_str(), [&](int made) {
      (void)util::stamp_made(made, stamp);
      copied.reset(::fcntl(made, F_DUPFD_CLOEXEC, 0));
      return copied ? 0 : errno;
    });
    if (moved == EEXIST) continue;
    if (moved == 0 && copied) {
      placeholder_id = util::file_id_at(copied.get(), "");
      if (!placeholder_id || ::fstat(copied.get(), &placed) != 0) {
        const int e = errno;
        const auto made = util::file_id_at(copied.get(), "");
        copied.reset();
        remove_made(name, made);
        give_back_record();
        return failure("crear", what, e, folder);
      }
      // Closed, as the first: FUSE would keep it as a hidden file if it went.
      copied.reset();
    }
    if (moved != 0) {
      remove_made(hidden, placeholder_id);
      give_back_record();
      if (is_refused_name(moved))
        return util::Error{util::ErrorCode::io, fmt::format(fmt::runtime(kNameRefused), folder.string(), name, what),
                           moved, util::system_error_text(moved)};
      return failure("crear", what, moved, folder);
    }
    std::optional<util::FileId> hidden_id;
    const auto give_back = [&](int errnum) {
      remove_made(hidden, hidden_id);
      remove_made(name, placeholder_id);
      give_back_record();
      return failure("crear", what, errnum, folder);
    };
    // Made new as well, with the same stamp: FFmpeg then writes this very
    // file through its descriptor, never one a link under the hidden name
    // would lead to.
    util::UniqueFd temp = make_new(hidden, O_RDWR, 0666);
    if (!temp) return give_back(errno);
    (void)util::stamp_made(temp.get(), stamp);
    hidden_id = util::file_id_at(temp.get(), "");
    if (!hidden_id) return give_back(errno);
    if (record) {
      // On the disk before FFmpeg writes: a power cut mid-export leaves a
      // record that proves both files the export's.
      if (const int e = write_record(record.get(), record_text(placed, name, *hidden_id)); e != 0) return give_back(e);
    }
    const auto id = running.add({held, folder / name, *placeholder_id, folder / hidden, *hidden_id,
                                 record ? folder / record_file : fs::path()});
    if (!id) return give_back(ECANCELED);  // the application is quitting

    OutputReservation r;
    r.running_ = &running;
    r.id_ = *id;
    r.lock_ = std::move(record);
    r.temp_fd_ = std::move(temp);
    r.what_ = std::string(what);
    r.name_ = std::move(name);
    r.final_ = folder / r.name_;
    r.temp_ = folder / hidden;
    r.folder_ = std::move(held);
    r.active_ = true;
    return r;
  }
}

OutputReservation::OutputReservation(OutputReservation&& o) noexcept
    : running_(o.running_),
      id_(o.id_),
      lock_(std::move(o.lock_)),
      temp_fd_(std::move(o.temp_fd_)),
      what_(std::move(o.what_)),
      name_(std::move(o.name_)),
      final_(std::move(o.final_)),
      temp_(std::move(o.temp_)),
      folder_(std::move(o.folder_)),
      active_(std::exchange(o.active_, false)) {}

OutputReservation::~OutputReservation() {
  if (active_) running_->drop(id_);
}

std::vector<std::string> OutputReservation::ffmpeg_output_args() const {
  // spawn_ffmpeg hands over the record (when there is one) and then this
  // file, as 3, 4, ... in that order.
  const int in_child = 3 + (lock_ ? 1 : 0);
  const std::string_view ext = hidden_ext(temp_.extension().string());
  return {"-f", std::string(ext == "wav" || ext == "flac" || ext == "mp3" ? ext : std::string_view("mp4")),
          fmt::format("/dev/fd/{}", in_child)};
}

util::Result<util::Child> OutputReservation::spawn_ffmpeg(std::span<const std::string> argv,
                                                          util::SpawnOptions options) {
  // FFmpeg keeps the record's lock for as long as it runs, which ends
  // with this process: nobody takes its file for a leftover meanwhile.
  std::vector<int> own;
  if (lock_) own.push_back(lock_.get());
  own.push_back(temp_fd_.get());
  options.pass_fds.insert(options.pass_fds.begin(), own.begin(), own.end());
  return running_->spawn(id_, argv, std::move(options));
}

void OutputReservation::ffmpeg_ended() { running_->ffmpeg_ended(id_); }

util::Result<void> OutputReservation::commit(const util::DriveWaiter* waiter) {
  const fs::path folder = final_.parent_path();
  if (!util::flush_to_disk(temp_fd_.get())) return failure("escribir", what_, errno, folder);
  // Nobody is told of it any more: kept, it would be a file the user was
  // told was not made. (One left while its name is being put in place, the
  // last step, is kept.)
  if (waiter && waiter->gone())
    return util::Error{util::ErrorCode::io, fmt::format(fmt::runtime(kLeftUnsaved), what_), ECANCELED};
  if (const int e = running_->commit(id_); e != 0) {
    // Another program put something under one of the export's names
    // meanwhile: it stays as it was, and the export is not saved.
    if (e == EEXIST || e == ESTALE)
      return util::Error{util::ErrorCode::io, fmt::format(fmt::runtime(kNameTakenMeanwhile), what_, name_), e};
    return failure("escribir", what_, e, folder);
  }
  active_ = false;
  // Makes the rename durable; a folder that refuses fsync still holds the file.
  if (folder_) ::fsync(folder_->get());
  return {};
}

}  // namespace mix
