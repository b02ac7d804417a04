// SPDX-License-Identifier: MIT
// Whole-file reads, and writes that never leave a half-written file under
// the target's name: a crash or a full disk during the write leaves either
// the old file or the new one, never a mix. The bytes go to a temporary file
// in the same folder, which is flushed to the disk and then renamed over the
// target in one step; the folder is flushed after the rename.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// The step of a write that failed: writing the temporary file (creating,
// writing or flushing it) or putting it in the target's place.
enum class AtomicWriteStep { write, replace };

struct AtomicWriteOptions {
  // Where the bytes go first; the target's name followed by ".tmp" when not
  // given. Must be in the target's folder for the rename to be atomic.
  std::optional<std::filesystem::path> temp_path = std::nullopt;
  // Permissions of the new file, before the process's umask.
  mode_t mode = 0644;
  // When set, the new file gets `mode` exactly, not masked by the umask:
  // for a file that replaces another and must keep its permissions.
  bool exact_mode = false;
  // When set, receives the step that failed (left alone on success).
  AtomicWriteStep* failed_step = nullptr;
};

// Errors carry the system's error text ("Permission denied") as the message,
// for callers to put behind their own prefix, and its errno. A failure
// before the rename removes the temporary file; the target is then
// untouched.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options = {});

// Puts `bytes` into the open folder `dir` as the new file `name`: written to
// a hidden temporary file made new beside it (never through a link or over
// an entry), flushed, then given the name only while the name is free (util::rename_new_at). Mode
// before the umask. The errno as the error (EEXIST when the name is taken);
// nothing of it is left on failure.
Result<void> write_new_file_at(int dir, const std::string& name, std::string_view bytes, mode_t mode = 0666);

// The whole file: not_found when it is missing, io when it cannot be read
// (a folder included), invalid_input when it holds more than max_bytes or is
// a FIFO, a device or a socket.
// The file is opened without blocking and checked before it is read, so a
// FIFO or a device in its place is refused at once instead of stalling the
// caller (a FIFO without a writer blocks a plain open for ever).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Reads exactly n bytes at `offset`; false on a short read; errno set on a
// failing one (0 when the file simply ended).
bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t n);

// Writes all of `bytes`, again after an interruption; false with errno set
// (EIO when the system takes nothing).
bool write_all(int fd, std::string_view bytes);

// Flushes an open file's data to stable storage (F_FULLFSYNC where fsync
// stops at the drive's cache); false with errno set on failure.
bool flush_to_disk(int fd);

// The system's text for an errno value.
std::string system_error_text(int errnum);

}  // namespace util
