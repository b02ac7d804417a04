// SPDX-License-Identifier: MIT
// The asset scope the application registers: the folders and single files
// the web view may read. Everything is kept and compared as canonical paths
// (links, "." and ".." resolved), component by component, so a link placed
// inside an allowed folder cannot lead the page out of it and "/a/b" never
// admits "/a/bc".
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

#include "lib/shell_hooks.h"

namespace lib {

class CanonicalAssetScope final : public AssetScope {
 public:
  // Both refuse a relative path and a path that does not exist (the
  // system's text), and a path of the wrong kind.
  util::Result<void> allow_directory(const std::filesystem::path& folder) override;
  util::Result<void> allow_file(const std::filesystem::path& file) override;
  // True for an allowed file and for anything strictly inside an allowed
  // folder, judged after resolving `path` now; false when it cannot be
  // resolved.
  bool allows(const std::filesystem::path& path) const override;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> folders_;
  std::set<std::filesystem::path> files_;
};

}  // namespace lib
