// SPDX-License-Identifier: MIT
#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/atomic_file.h"
#include "util/text.h"

namespace platform {
namespace fs = std::filesystem;
namespace {

#ifndef __APPLE__
// The file is a few lines; anything larger is not it.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

// Reads user-dirs.dirs from XDG_CONFIG_HOME when that is an absolute path, else from home/.config,
// and gives none when the file cannot be read or exceeds kMaxUserDirsBytes; `home` stands in for
// $HOME in the entry.
std::optional<fs::path> configured_dir(const fs::path& home, const Environment& env, std::string_view key) {
  fs::path config = home / ".config";
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') config = *xdg;
  auto text = util::read_file(config / "user-dirs.dirs", kMaxUserDirsBytes);
  if (!text) return std::nullopt;
  return user_dir_entry(*text, key, home);
}
#endif

}  // namespace

// HOME wins when absolute; otherwise the home folder the user database lists for the real uid,
// none when that lookup fails or lists an empty folder.
std::optional<fs::path> home_dir(const Environment& env) {
  // A relative HOME is none: the user's files never go to the working folder.
  if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') return fs::path(*home);
  // sysconf answers -1 when the system sets no limit; 16384 bytes are used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir)
    return std::nullopt;
  return fs::path(found->pw_dir);
}

// The first line naming `key` whose quoted value resolves wins; lines with an unclosed quote, or a
// value neither $HOME-based nor absolute, are skipped and the search goes on.
std::optional<fs::path> user_dir_entry(std::string_view text, std::string_view key, const fs::path& home) {
  for (std::string_view line : util::split_lines(text)) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with("=")) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    // The value is written for the shell: a backslash escapes the next byte.
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A backslash as the last byte is kept as it is, and the quote stays unclosed, so the line
      // is skipped.
      if (line[i] == '\\' && i + 1 < line.size()) {
        value.push_back(line[++i]);
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(line[i]);
      }
    }
    if (!closed) continue;
    if (value == "$HOME") return home;
    if (value.starts_with("$HOME/")) {
      std::string_view rel(value);
      // Drops "$HOME/" (6 bytes) and any further slashes: "$HOME//Music" gives home/Music,
      // "$HOME/" gives home.
      rel.remove_prefix(6);
      while (rel.starts_with('/')) rel.remove_prefix(1);
      return rel.empty() ? home : home / rel;
    }
    if (value.starts_with('/')) return fs::path(value);
  }
  return std::nullopt;
}

// On macOS this is always home/Downloads.
fs::path downloads_dir(const fs::path& home, [[maybe_unused]] const Environment& env) {
#ifndef __APPLE__
  if (auto dir = configured_dir(home, env, "XDG_DOWNLOAD_DIR")) return *dir;
#endif
  return home / "Downloads";
}

}  // namespace platform
