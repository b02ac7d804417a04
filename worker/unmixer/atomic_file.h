// SPDX-License-Identifier: MIT
// Replacing a file in one step. A reader (or the app after a crash or power
// loss) sees either the old file or the whole new one, never a partial file:
// the content goes to a fresh temporary file in the same folder, is flushed to
// disk, and is renamed over the target; the folder is flushed after that.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace unmixer {

// Writes `content` to `target`, replacing any earlier file. The new file gets
// the permissions an ordinary create would give (0666 less the umask). On
// failure the target is unchanged, no temporary file is left behind, and the
// error of the failing system call is returned.
std::error_code write_file_atomically(const std::string& target, std::string_view content);

}  // namespace unmixer
