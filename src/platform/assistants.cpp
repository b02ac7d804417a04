// SPDX-License-Identifier: MIT
#include "platform/assistants.h"

#include "util/fs.h"
#include "util/text.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// These are joined into Claude/claude_desktop_config.json below each system's configuration
// folder.
constexpr std::string_view kClaudeDir = "Claude";
constexpr std::string_view kClaudeFile = "claude_desktop_config.json";
// The desktop entry and program name that Linux packages of Claude Desktop install.
constexpr std::string_view kClaudeDesktopLinux = "claude-desktop";

// A folder from a variable: the XDG rules ignore relative values.
std::optional<fs::path> absolute_setting(const Environment& env, std::string_view name) {
  auto v = env_setting(env, name);
  // env_setting has already refused blank values, so front() has a character to read.
  if (!v || v->front() != '/') return std::nullopt;
  return fs::path(*v);
}

// Entries of a colon-separated list. Empty entries are dropped: they would
// name the working folder, which says nothing about what is installed.
std::vector<fs::path> split_path_list(std::string_view list) {
  std::vector<fs::path> out;
  // Items are taken up to each colon until none is left. For example, "/a::/b:" yields "/a", "",
  // "/b" and "", and only "/a" and "/b" are kept.
  while (true) {
    const auto colon = list.find(':');
    const auto item = list.substr(0, colon);
    if (!item.empty()) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// relative_path drops the leading "/", so "/Applications" under "/tmp/r" becomes
// "/tmp/r/Applications". Under "/", the path is unchanged.
fs::path under(const fs::path& root, std::string_view absolute) { return root / fs::path(absolute).relative_path(); }

std::string_view bundle_name(AssistantApp app) {
  switch (app) {
    case AssistantApp::claude: return "Claude.app";
    case AssistantApp::chatgpt: return "ChatGPT.app";
    case AssistantApp::codex: return "Codex.app";
  }
  // Reached only by a value outside the three enumerators.
  return "";
}

// The folders are tried in order, and the first that holds a regular file with this name answers.
bool file_in(const std::vector<fs::path>& folders, std::string_view name) {
  for (const auto& f : folders)
    if (util::is_file(f / name)) return true;
  return false;
}

}  // namespace

HostOs host_os() {
#ifdef __APPLE__
  return HostOs::macos;
#else
  return HostOs::linux;
#endif
}

std::optional<std::string> env_setting(const Environment& env, std::string_view name) {
  auto v = env.get_text(name);
  if (!v || util::trim_unicode_space(*v).empty()) return std::nullopt;
  return v;
}

AssistantPlaces assistant_places(const Environment& env, HostOs os, const fs::path& system_root) {
  AssistantPlaces p;
  p.os = os;
  // HOME is read once and is the fallback for every setting below.
  const auto home = env_setting(env, "HOME");

  // CODEX_HOME wins over HOME. Without either, codex_config stays empty.
  if (auto codex_home = env_setting(env, "CODEX_HOME"))
    p.codex_config = fs::path(*codex_home) / "config.toml";
  else if (home)
    p.codex_config = fs::path(*home) / ".codex" / "config.toml";

  // A PATH that is not valid UTF-8 leaves path_folders empty, so tools are then sought only in
  // their fixed folders.
  if (auto path = env.get_text("PATH")) p.path_folders = split_path_list(*path);

  // Claude Code's own installer puts the tool here.
  auto user_home = env_setting(env, "USERPROFILE");
  // USERPROFILE is preferred and HOME is used otherwise, on both systems.
  if (!user_home) user_home = home;
  if (user_home) p.claude_extra_folders.push_back(fs::path(*user_home) / ".local" / "bin");

  // macOS returns here, so the XDG settings are never read and desktop_entry_folders stays empty.
  if (os == HostOs::macos) {
    if (home) p.claude_config = fs::path(*home) / "Library" / "Application Support" / kClaudeDir / kClaudeFile;
    p.app_folders.push_back(under(system_root, "/Applications"));
    if (home) p.app_folders.push_back(fs::path(*home) / "Applications");
    // An app started from the Finder gets a short PATH without Homebrew's folders.
    p.codex_extra_folders = {under(system_root, "/opt/homebrew/bin"), under(system_root, "/usr/local/bin")};
    return p;
  }

  // A relative XDG_CONFIG_HOME is ignored and falls back to HOME/.config.
  if (auto config = absolute_setting(env, "XDG_CONFIG_HOME"))
    p.claude_config = *config / kClaudeDir / kClaudeFile;
  else if (home)
    p.claude_config = fs::path(*home) / ".config" / kClaudeDir / kClaudeFile;

  if (auto data = absolute_setting(env, "XDG_DATA_HOME"))
    p.desktop_entry_folders.push_back(*data / "applications");
  else if (home)
    p.desktop_entry_folders.push_back(fs::path(*home) / ".local" / "share" / "applications");
  // Relative entries are dropped. When none remain, the two standard shared data folders under
  // system_root are used. The user's own folder was pushed first, so it is searched first.
  std::vector<fs::path> data_dirs;
  if (auto dirs = env_setting(env, "XDG_DATA_DIRS"))
    for (auto& d : split_path_list(*dirs))
      if (d.is_absolute()) data_dirs.push_back(d);
  if (data_dirs.empty()) data_dirs = {under(system_root, "/usr/local/share"), under(system_root, "/usr/share")};
  for (const auto& d : data_dirs) p.desktop_entry_folders.push_back(d / "applications");

  p.codex_extra_folders = {under(system_root, "/usr/local/bin")};
  return p;
}

bool app_present(const AssistantPlaces& places, AssistantApp app) {
  if (places.os == HostOs::macos) {
    for (const auto& folder : places.app_folders)
      if (util::is_dir(folder / bundle_name(app))) return true;
    return false;
  }
  // On Linux only Claude Desktop is detected.
  if (app != AssistantApp::claude) return false;
  // The desktop entry is checked first, then a program of that name in a PATH folder.
  return file_in(places.desktop_entry_folders, std::string(kClaudeDesktopLinux) + ".desktop") ||
         file_in(places.path_folders, kClaudeDesktopLinux);
}

bool tool_present(const AssistantPlaces& places, std::string_view tool) {
  // PATH folders are always tried first. Only "codex" and "claude" then fall back to their extra
  // folders, and any other tool is absent.
  if (file_in(places.path_folders, tool)) return true;
  if (tool == "codex") return file_in(places.codex_extra_folders, tool);
  if (tool == "claude") return file_in(places.claude_extra_folders, tool);
  return false;
}

}  // namespace platform
