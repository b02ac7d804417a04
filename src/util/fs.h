// SPDX-License-Identifier: MIT
// File-system questions that answer false instead of failing: a path that
// cannot be examined (no permission, a broken link) is simply not a file.
#pragma once

#include <filesystem>
#include <system_error>

namespace util {

inline bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

inline bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Whether `path` is `folder` or lies inside it, by their names only.
inline bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace util
