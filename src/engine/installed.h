// SPDX-License-Identifier: MIT
// What the engine installer has put in the engine data home: the record
// installed.json and the downloaded engine's own interpreter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace engine {

inline constexpr std::string_view kInstalledFileName = "installed.json";

struct InstalledFile {
  std::string sha256;
  std::uint64_t size = 0;
  std::string kind;  // "engine" or "models"
  bool operator==(const InstalledFile&) const = default;
};

struct Installed {
  std::optional<std::string> variant;  // none until an engine package was installed
  std::map<std::string, InstalledFile> files;
  bool operator==(const Installed&) const = default;
};

// installed.json's text: exactly one JSON value, an object (members by
// name, others skipped, "files" required; a member read twice, or a file
// name twice, is invalid; skipped members may repeat) or an array [variant, files];
// each file likewise an object or an array [sha256, size, kind], `size` a
// non-negative integer that fits 64 bits. None for anything else.
std::optional<Installed> parse_installed(std::string_view text);

// The record in the engine data home; none when the file is missing,
// unreadable or invalid (the engine then counts as not installed).
std::optional<Installed> load_installed(const std::filesystem::path& engine_home);

// The record's text: two-space indent, members in declared order, files by
// name in byte order, no line break at the end.
std::string serialize_installed(const Installed& installed);

// Writes installed.json whole (temporary sibling, flushed, renamed over the
// old one) after creating the engine data home; the system's error text.
util::Result<void> write_installed(const Installed& installed, const std::filesystem::path& engine_home);

// <home>/engine/bin/python3, else <home>/engine/bin/python, when a file.
std::optional<std::filesystem::path> engine_python(const std::filesystem::path& engine_home);

// installed.json lists a file of kind "engine" and the engine's interpreter
// exists: the engine package is in place. Whether the rest of the variant's
// install is too, only the catalog tells (engine_status judges by it).
bool engine_installed(const std::filesystem::path& engine_home);

}  // namespace engine
