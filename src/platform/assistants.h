// SPDX-License-Identifier: MIT
// Where the AI assistants on this computer keep their configuration, and
// where their apps and command-line tools are installed. The rules differ
// per operating system; both sets are built everywhere so that each can be
// tested with an environment and a file-system root of the test's own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace platform {

enum class HostOs { macos, linux };

// The rules this build uses.
HostOs host_os();

// A variable counts as set when it exists, is valid UTF-8 and is not blank;
// the value is then used as it is, untrimmed.
std::optional<std::string> env_setting(const Environment& env, std::string_view name);

// The assistant apps whose presence is detected.
enum class AssistantApp { claude, chatgpt, codex };

struct AssistantPlaces {
  HostOs os = HostOs::linux;
  // Claude Desktop's claude_desktop_config.json and Codex's config.toml
  // (which the ChatGPT app shares); none without a home folder.
  std::optional<std::filesystem::path> claude_config;
  std::optional<std::filesystem::path> codex_config;
  // macOS: folders holding app bundles ("Claude.app" and so on).
  std::vector<std::filesystem::path> app_folders;
  // Linux: the XDG "applications" folders holding desktop entries.
  std::vector<std::filesystem::path> desktop_entry_folders;
  // The PATH entries in order, then the fixed folders searched after them
  // for each tool.
  std::vector<std::filesystem::path> path_folders;
  std::vector<std::filesystem::path> codex_extra_folders;
  std::vector<std::filesystem::path> claude_extra_folders;
};

// The places for `os` read from `env`. Fixed system folders ("/Applications",
// "/usr/local/bin", "/usr/share") are taken below `system_root`, which tests
// point at a folder of their own.
AssistantPlaces assistant_places(const Environment& env, HostOs os,
                                 const std::filesystem::path& system_root = "/");

// Whether the app is installed. macOS: its bundle ("Claude.app",
// "ChatGPT.app", "Codex.app") is a folder in an application folder (links
// followed). Linux: Claude Desktop has a desktop entry
// "claude-desktop.desktop" or its program "claude-desktop" is on PATH; there
// is no ChatGPT or Codex desktop app for Linux, so those read as absent.
bool app_present(const AssistantPlaces& places, AssistantApp app);

// Whether a command-line tool is installed: its name joined to a PATH
// folder, then to the tool's fixed folders, is a regular file (links
// followed; the execute bit plays no part). Only "codex" and "claude" have
// fixed folders.
bool tool_present(const AssistantPlaces& places, std::string_view tool);

}  // namespace platform
