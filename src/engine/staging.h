// SPDX-License-Identifier: MIT
// The staging folder of one unpack, <engine home>/.unpack-<32 hex>, and the
// sweep that removes what interrupted installs left of them (the
// application killed, or its display lost, in the middle of an unpack): a
// runtime with its interpreter leaves gigabytes there.
//
// Beside each staging folder lies its lock, ".unpack-<32 hex>.lock": an
// empty file that the install creates and locks (flock) before the folder
// exists, and holds until the folder is gone. A staging folder whose lock
// is there and locked by nobody is therefore the leftover of an install of
// ours that nobody runs any more; the sweep removes it, then its lock. A
// folder without its lock (made by someone else), a link, a folder on
// another file system and everything else of the engine home stay.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "util/child_process.h"
#include "util/error.h"

namespace engine {

class StagingFolder {
 public:
  // Creates the lock in `engine_home` (which must exist), locks it, then
  // makes the folder. On a file system without locks the folder is made
  // without one (it then stays after a crash). The system's text when the
  // folder cannot be made.
  static util::Result<StagingFolder> make(const std::filesystem::path& engine_home);

  StagingFolder() = default;
  StagingFolder(StagingFolder&&) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) noexcept = default;
  ~StagingFolder() { remove(); }

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder with whatever is left in it (nothing once it was
  // renamed into place), then the lock, and lets the lock go. When the
  // folder cannot be removed whole its lock stays, so that a later sweep
  // tries again.
  void remove();

 private:
  util::UniqueFd home_;
  util::UniqueFd lock_;  // none on a file system without locks
  std::string name_;
  std::filesystem::path path_;
  ino_t folder_inode_ = 0;
};

// Removes the staging folders of interrupted installs directly in
// `engine_home` (see above) and the locks left without a folder. Never fails.
void remove_stale_staging_folders(const std::filesystem::path& engine_home);

}  // namespace engine
