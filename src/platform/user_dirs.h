// SPDX-License-Identifier: MIT
// The user's own folders: home and Downloads. On Linux the Downloads folder
// is the one the desktop's user-dirs.dirs names (XDG_DOWNLOAD_DIR), else the
// home folder's "Downloads"; on macOS always the latter.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/environment.h"

namespace platform {

// HOME when it is an absolute path, else the user database's home folder
// of the current user; none when neither names one.
std::optional<std::filesystem::path> home_dir(const Environment& env);

// The folder that user-dirs.dirs text assigns to `key` ("XDG_DOWNLOAD_DIR"):
// a quoted "$HOME/..." (relative to `home`) or an absolute path; none when
// the key is missing or its value is of neither form.
std::optional<std::filesystem::path> user_dir_entry(std::string_view text, std::string_view key,
                                                    const std::filesystem::path& home);

// The Downloads folder of `home` (it need not exist). user-dirs.dirs is read
// from $XDG_CONFIG_HOME when that is absolute, else from home/.config.
std::filesystem::path downloads_dir(const std::filesystem::path& home, const Environment& env);

}  // namespace platform
