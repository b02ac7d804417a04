// SPDX-License-Identifier: MIT
#include "lib/asset_scope.h"

#include <system_error>

namespace lib {
namespace fs = std::filesystem;
namespace {

// A relative path is refused; fs::canonical requires the path to exist and resolves links, and any
// failure there is reported as not_found with the system's text.
util::Result<fs::path> resolved(const fs::path& p) {
  if (!p.is_absolute()) return util::Error{util::ErrorCode::invalid_input, "not an absolute path: " + p.string()};
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return util::Error{util::ErrorCode::not_found, ec.message()};
  return c;
}

}  // namespace

util::Result<void> CanonicalAssetScope::allow_directory(const fs::path& folder) {
  auto c = resolved(folder);
  if (!c) return c.error();
  std::error_code ec;
  // The kind is checked on the resolved path, so a link to a folder registers its target folder.
  if (!fs::is_directory(*c, ec)) return util::Error{util::ErrorCode::invalid_input, "not a folder: " + c->string()};
  // Only the set insertion is locked; resolving touches the disk outside the lock.
  std::lock_guard lock(mutex_);
  folders_.insert(std::move(*c));
  return {};
}

util::Result<void> CanonicalAssetScope::allow_file(const fs::path& file) {
  auto c = resolved(file);
  if (!c) return c.error();
  std::error_code ec;
  if (!fs::is_regular_file(*c, ec)) return util::Error{util::ErrorCode::invalid_input, "not a file: " + c->string()};
  std::lock_guard lock(mutex_);
  files_.insert(std::move(*c));
  return {};
}

bool CanonicalAssetScope::allows(const fs::path& path) const {
  auto c = resolved(path);
  if (!c) return false;
  std::lock_guard lock(mutex_);
  if (files_.contains(*c)) return true;
  // Each proper ancestor, one component shorter at a time.
  for (fs::path p = c->parent_path(); !p.empty(); p = p.parent_path()) {
    if (folders_.contains(p)) return true;
    // parent_path of the root is the root itself, so without this stop the loop would never end.
    if (p == p.root_path()) break;
  }
  return false;
}

}  // namespace lib
