// SPDX-License-Identifier: MIT
#include "mcp/connect/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <variant>

#include "account/clock.h"
#include "lib/instance_lock.h"
#include "mcp/connect/assistants.h"
#include "mcp/connect/config_files.h"
#include "mcp/connect/json_entry.h"
#include "mcp/connect/toml_entry.h"
#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/folder_fd.h"
#include "util/json_read.h"
#include "util/text.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

// The install configuration's name; the file is removed like the other engine files, and before
// that it is read to find the jobs folder that must be spared.
constexpr std::string_view kInstallConfig = "trako-kovi.config.json";
constexpr std::array<std::string_view, 6> kEngineFolders = {"engine", "models", "hf-home", "downloads", "worker", "tools"};
// Each name here is removed as it is, and also with ".part" or ".tmp" appended, so
// "installed.json.tmp" goes too.
constexpr std::array<std::string_view, 4> kEngineFiles = {"catalog.json", "catalog.signed.json", "installed.json",
                                                          std::string_view(kInstallConfig)};
// Temporary names are a stem, ".tmp-" and a random tail, as in "catalog.signed.tmp-" followed by
// 32 hex digits.
constexpr std::array<std::string_view, 3> kTempStems = {"catalog", "catalog.signed", "installed"};
// The tail must be exactly this long: a name with 31 or 33 hex digits after the prefix is kept.
constexpr std::size_t kRandomTailDigits = 32;

// The path's components with "." dropped and ".." resolved as text.
Components normal_components(const fs::path& p) {
  // Works on text only, without touching the disk, so a link inside the path is not followed:
  // "/a/b/../c" gives ["/", "a", "c"].
  Components out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // A ".." right at the root stays at the root: "/../x" gives ["/", "x"].
      if (!out.empty() && out.back() == "/") continue;
      // A ".." that cannot be resolved is kept, so "../../x" gives ["..", "..", "x"].
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

// One is the other or lies inside it.
bool related(const Components& a, const Components& b) {
  // Compares only the shorter list: ["/", "r", "jobs"] and ["/", "r", "jobs", "a"] are related
  // either way round. An empty list is related to any.
  const std::size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

bool hex_tail(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return name.size() == kRandomTailDigits &&
         std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Decides, for a top-level name in an engine root, whether it is engine data. Examples: "models",
// "catalog.json.part", ".old-" plus 32 hex digits, ".unpack-" plus 32 hex digits plus ".lock".
// Anything else is left in place.
bool removable_name(std::string_view name) {
  if (std::find(kEngineFolders.begin(), kEngineFolders.end(), name) != kEngineFolders.end()) return true;
  for (auto f : kEngineFiles)
    if (name == f || (name.starts_with(f) && (name.substr(f.size()) == ".part" || name.substr(f.size()) == ".tmp")))
      return true;
  for (auto stem : kTempStems)
    if (hex_tail(name, std::string(stem) + ".tmp-")) return true;
  if (hex_tail(name, ".unpack-") || hex_tail(name, ".old-")) return true;
  // An unpack's lock lies beside its staging folder.
  constexpr std::string_view kLock = ".lock";
  return name.ends_with(kLock) && hex_tail(name.substr(0, name.size() - kLock.size()), ".unpack-");
}

// Replaces the generic system text for EXDEV with a note that the entry is a mount point and was
// left alone.
std::string os_text(int e) {
  return e == EXDEV ? "hay otro sistema de archivos montado ahí; no se ha tocado" : util::system_error_text(e);
}

// The names in a folder opened at `fd` (the descriptor stays open), or the
// errno of the failure.
std::variant<std::vector<std::string>, int> list_folder(int fd) {
  // fdopendir and closedir take over the duplicate, so the caller's descriptor stays open. The
  // duplicate shares its read position with the original, so rewinddir starts the listing from the
  // top even after an earlier listing through the same descriptor.
  const int copy = ::dup(fd);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    const int e = errno;
    ::close(copy);
    return e;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno is reset so that only a real
  // failure leaves it set.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view n(d->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return e;
  // Sorted so entries are handled, and problems reported, in the same order on every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Records the first problem of one top-level entry.
struct FirstProblem {
  // Only the first failure of a top-level entry is kept, so one broken tree yields one message.
  std::optional<std::string> text;
  void note(const fs::path& path, int e) {
    if (!text) text = fmt::format("No se pudo borrar {}: {}", path_text(path), os_text(e));
  }
};

void remove_at(int dirfd, const std::string& name, const fs::path& path, FirstProblem& problem) {
  if (auto removed = util::remove_entry_at(dirfd, name, path); !removed.ok()) problem.note(removed.where, removed.error);
}

// Whether the folder's whole tree holds nothing but folders, read completely.
bool only_folders(int dirfd, const std::string& name) {
  // Any failure to open, list or stat counts as "not only folders", which leaves the whole jobs
  // tree in place. Because of AT_SYMLINK_NOFOLLOW, a link counts as a non-folder.
  util::UniqueFd fd = util::open_folder_at(dirfd, name.c_str());
  if (!fd) return false;
  auto listed = list_folder(fd.get());
  if (std::holds_alternative<int>(listed)) return false;
  for (const auto& child : std::get<std::vector<std::string>>(listed)) {
    struct stat st{};
    if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!only_folders(fd.get(), child)) return false;
  }
  return true;
}

// Removes a tree of folders bottom up; rmdir refuses a folder that gained a
// file meanwhile, so no file is ever removed here.
void remove_empty_folders(int dirfd, const std::string& name, const fs::path& path, FirstProblem& problem) {
  // A failure to open or list is noted and that subtree is left; its parent's rmdir will then fail
  // too, since the parent is not empty.
  util::UniqueFd fd = util::open_folder_at(dirfd, name.c_str());
  if (!fd) {
    problem.note(path, errno);
    return;
  }
  auto listed = list_folder(fd.get());
  if (auto* e = std::get_if<int>(&listed)) {
    problem.note(path, *e);
    return;
  }
  // Children go first, because rmdir takes only an empty folder.
  for (const auto& child : std::get<std::vector<std::string>>(listed))
    remove_empty_folders(fd.get(), child, path / child, problem);
  fd.reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) problem.note(path, errno);
}

// The jobs folder named by the root's install configuration: jobs_dir, else
// jobsDir, a text relative to the root unless absolute.
std::optional<fs::path> protected_folder(int rootfd, const fs::path& root) {
  // Opened relative to the root's descriptor, so the file read is the one in the folder being
  // cleaned. When the file is missing or unreadable, nothing is spared by name.
  util::UniqueFd fd(::openat(rootfd, std::string(kInstallConfig).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // A file larger than the JSON limit names no jobs folder.
    if (text.size() > util::kDefaultMaxJsonFile) return std::nullopt;
  }
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  auto doc = util::read_json(without_leading_boms(text), options);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("jobs_dir");
  if (it == doc->end()) it = doc->find("jobsDir");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  // With root "/h/TRAKO KOVI DJ", jobs_dir "work" gives "/h/TRAKO KOVI DJ/work", while
  // "/data/jobs" stays as it is.
  const fs::path value(it->get<std::string>());
  return value.is_absolute() ? value : root / value;
}

void record(Messages& messages, std::string text) { messages.push_back(std::move(text)); }

// Backs the file up and replaces it with the edited text.
void write_edit(const fs::path& file, bool bom, const std::string& text, std::uint64_t stamp, Messages& messages) {
  // The edited text gets back the byte-order mark the original had. When the backup fails, the
  // file is not written at all.
  const std::string bytes = (bom ? std::string(util::kUtf8Bom) : std::string()) + text;
  if (auto backup = backup_file(file, stamp); !backup) return record(messages, backup.error().message);
  if (auto w = write_atomically(file, bytes); !w) record(messages, w.error().message);
}

template <class Remove>
void remove_entry(const fs::path& file, std::uint64_t stamp, Messages& messages, Remove remove) {
  // A missing file (an empty optional) means there is nothing to remove, and nothing is recorded.
  auto read = read_config(file);
  if (!read) return record(messages, read.error().message);
  if (!*read) return;
  const std::string& raw = **read;
  // The editor sees the text without leading byte-order marks; write_edit puts one back when the
  // raw bytes began with one.
  const RemovalEdit edit = remove(without_leading_boms(raw));
  if (edit.kind == RemovalEdit::Kind::none) return;
  if (edit.kind == RemovalEdit::Kind::refused) return record(messages, refusal_text(file, edit.reason));
  write_edit(file, starts_with_bom(raw), edit.text, stamp, messages);
}

// The engine data home itself, once nothing is left in it, when it is this
// user's own folder: the app made it, also on a home that never separated
// anything. The folder removed is the one that was cleaned, not what its
// path names now.
void remove_if_left_empty(int rootfd, const fs::path& root, Messages& messages) {
  struct stat self{};
  // Only a folder owned by the effective user is removed.
  if (::fstat(rootfd, &self) != 0 || self.st_uid != ::geteuid()) return;
  auto listed = list_folder(rootfd);
  const auto* names = std::get_if<std::vector<std::string>>(&listed);
  if (!names || !names->empty()) return;
  // A root with no parent part, such as a bare "TRAKO KOVI DJ", is looked up in the current
  // folder.
  const fs::path parent = root.parent_path().empty() ? fs::path(".") : root.parent_path();
  util::UniqueFd parentfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat there{};
  const std::string name = root.filename().string();
  // The name must still lead to the same device and inode as the descriptor that was cleaned;
  // otherwise nothing is removed.
  if (!parentfd || ::fstatat(parentfd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != self.st_dev || there.st_ino != self.st_ino)
    return;
  // A folder that gained an entry meanwhile, or has already gone, is left without a message.
  if (::unlinkat(parentfd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST &&
      errno != ENOENT) {
    FirstProblem problem;
    problem.note(root, errno);
    record(messages, *problem.text);
  }
}

}  // namespace

// Example: the executable "/opt/TRAKO KOVI DJ/trako-kovi" makes "/opt/TRAKO KOVI DJ" a root, while
// "/usr/bin/trako-kovi" adds none.
std::vector<fs::path> engine_roots(const std::optional<fs::path>& executable, const platform::Environment& env) {
  std::vector<fs::path> candidates;
  if (executable) candidates.push_back(executable->parent_path());
  // The temporary folder stands in only without a home folder; asking for it
  // makes our own folder there, so it is asked only then, and a refused one
  // (another user's) is never a root.
  const auto home = env.get_text("HOME");
  // A HOME of only blanks counts as no home folder.
  if (home && !util::trim_unicode_space(*home).empty()) {
    candidates.push_back(platform::default_engine_home(home, std::nullopt, fs::path()));
  } else if (auto temp = platform::temp_dir(env)) {
    candidates.push_back(platform::default_engine_home(home, std::nullopt, *temp));
  }
  std::vector<fs::path> roots;
  std::vector<Components> seen;
  for (const auto& c : candidates) {
    const Components parts = normal_components(c);
    if (parts.empty() || parts.back() != platform::kEngineHomeName) continue;
    // Repeats are compared after normalising, so "/h/./TRAKO KOVI DJ" and "/h/TRAKO KOVI DJ" give
    // one root.
    if (std::find(seen.begin(), seen.end(), parts) != seen.end()) continue;
    seen.push_back(parts);
    roots.push_back(c);
  }
  return roots;
}

void remove_engine_data(const fs::path& root, Messages& messages) {
  const std::string root_text = path_text(root);
  struct stat st{};
  // A missing root is not a problem, and a root that is neither a folder nor a link is silently
  // skipped.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) record(messages, fmt::format("No se pudo leer {}: {}", root_text, os_text(errno)));
    return;
  }
  const std::string link_text = fmt::format("No se limpió {}: es un enlace a otra carpeta", root_text);
  if (S_ISLNK(st.st_mode)) return record(messages, link_text);
  if (!S_ISDIR(st.st_mode)) return;
  // O_NOFOLLOW closes the gap between the lstat and the open: if a link was swapped in, the open
  // fails with ELOOP.
  util::UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!rootfd) {
    if (errno == ELOOP) return record(messages, link_text);  // swapped for a link just now
    if (errno == ENOENT || errno == ENOTDIR) return;
    return record(messages, fmt::format("No se pudo leer {}: {}", root_text, os_text(errno)));
  }

  const std::optional<fs::path> keep = protected_folder(rootfd.get(), root);
  // The jobs folder is compared both as written and as resolved on disk, so it is still spared
  // when reached through a link or "..". The resolved form is used only when the path resolves.
  const std::optional<Components> keep_parts = keep ? std::optional(normal_components(*keep)) : std::nullopt;
  std::optional<Components> keep_canonical;
  if (keep) {
    std::error_code ec;
    if (auto c = fs::canonical(*keep, ec); !ec) keep_canonical = normal_components(c);
  }

  auto listed = list_folder(rootfd.get());
  if (auto* e = std::get_if<int>(&listed))
    return record(messages, fmt::format("No se pudo leer {}: {}", root_text, os_text(*e)));

  for (const auto& name : std::get<std::vector<std::string>>(listed)) {
    // Names that are not UTF-8 are never removed.
    if (!util::is_valid_utf8(name)) continue;
    const fs::path child = root / name;
    // Being related also spares an entry that contains the jobs folder: with jobs_dir
    // "downloads/jobs", all of "downloads" stays.
    if (keep_parts && related(normal_components(child), *keep_parts)) continue;
    if (keep_canonical) {
      std::error_code ec;
      if (auto c = fs::canonical(child, ec); !ec && related(normal_components(c), *keep_canonical)) continue;
    }
    FirstProblem problem;
    // A "jobs" entry is removed only when it is a real folder whose tree holds nothing but
    // folders.
    if (name == "jobs") {
      struct stat js{};
      if (::fstatat(rootfd.get(), name.c_str(), &js, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(js.st_mode)) continue;
      if (!only_folders(rootfd.get(), name)) continue;
      remove_empty_folders(rootfd.get(), name, child, problem);
    } else if (removable_name(name)) {
      remove_at(rootfd.get(), name, child, problem);
    }
    if (problem.text) record(messages, *problem.text);
  }
  // Runs after every entry has been tried, so the root goes only if everything inside it was
  // removed.
  remove_if_left_empty(rootfd.get(), root, messages);
}

void remove_claude_entry(const fs::path& file, std::uint64_t stamp, Messages& messages) {
  remove_entry(file, stamp, messages, [](std::string_view text) { return remove_json_entry(text); });
}

void remove_codex_entry(const fs::path& file, std::uint64_t stamp, Messages& messages) {
  remove_entry(file, stamp, messages, [](std::string_view body) { return remove_toml_entry(body); });
}

// The lock is taken only when the data folder exists; without one the cleanup runs unguarded.
// Engine data goes first, then Claude's entry, then Codex's.
Messages run_cleanup(const CleanupInputs& in) {
  Messages messages;
  // Held to the end: a start of the application meanwhile finds it taken and ends.
  lib::InstanceLock running;
  if (in.data_dir && fs::is_directory(*in.data_dir)) {
    running = lib::InstanceLock::try_take(*in.data_dir);
    // When another process holds the lock, this is the whole answer and nothing has been touched.
    if (running.held_elsewhere()) return Messages{std::string(kAppStillOpen)};
  }
  for (const auto& root : engine_roots(in.executable, in.env)) remove_engine_data(root, messages);
  if (in.claude_config) remove_claude_entry(*in.claude_config, in.stamp, messages);
  if (in.codex_config) remove_codex_entry(*in.codex_config, in.stamp, messages);
  return messages;
}

void uninstall_cleanup() {
  CleanupInputs in;
  // Without an executable path, only the home or temporary root is cleaned.
  if (auto exe = platform::executable_path()) in.executable = *exe;
  in.env = platform::Environment::from_process();
  in.data_dir = platform::shell_data_dir(in.env);
  const auto places = platform::assistant_places(in.env, platform::host_os());
  in.claude_config = places.claude_config;
  in.codex_config = places.codex_config;
  // The clock's seconds end up in the names of the configuration backups.
  in.stamp = account::now_unix_secs();
  for (std::string line : run_cleanup(in)) {
    // Line breaks become blanks, so each message takes exactly one line on standard error.
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += '\n';
    // Nothing more can be done when standard error is gone.
    (void)!std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::fflush(stderr);
}

}  // namespace mcp::connect
