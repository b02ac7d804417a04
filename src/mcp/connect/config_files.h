// SPDX-License-Identifier: MIT
// Reading, backing up and replacing the assistants' configuration files.
// These files belong to the assistants: a file is changed only after a
// numbered backup copy of it has been flushed to the disk, and it is
// replaced whole through a temporary sibling, so a crash leaves either the
// old file or the new one. Every failure is the user-facing text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mcp::connect {

// The server entry this application adds: `trako-kovi` started with "--mcp".
inline constexpr std::string_view kServerName = "trako-kovi";
inline constexpr std::string_view kMcpArg = "--mcp";

// A path as text for messages (bytes that are not UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

// "No se modificó <path>: el archivo no se puede leer (<reason>). Corrígelo
// o muévelo y vuelve a intentarlo."
std::string refusal_text(const std::filesystem::path& path, std::string_view reason);

// The file's text; none when it does not exist. Fails with "No se pudo leer
// <path>: <error>" (a folder: "Is a directory"), or with the refusal "no es
// un archivo normal" (a FIFO, a device or a socket in the file's place,
// refused without blocking), "es demasiado grande" (over 16 MiB) or "no es
// UTF-8".
util::Result<std::optional<std::string>> read_config(const std::filesystem::path& path);

// The text without any leading U+FEFF characters.
std::string_view without_leading_boms(std::string_view text);
// Whether the bytes begin with the UTF-8 byte-order mark.
bool starts_with_bom(std::string_view bytes);

// Copies the file to "<name>.backup-<stamp>" beside it ("-2" to "-999"
// added when taken), with the file's permission bits (the umask does not
// apply), flushed to the disk.
// Answers the backup's path.
util::Result<std::filesystem::path> backup_file(const std::filesystem::path& path, std::uint64_t stamp);

// Creates the missing folders and replaces the file with `bytes` through
// "<name>.trako-kovi.tmp" beside it, keeping the old file's permission bits
// exactly (a new file gets 0666 less the umask). A file that is a link (as
// dotfile managers make them) is replaced where the link leads, and the
// link stays; a link that leads nowhere is left as it is, and the text
// says why.
util::Result<void> write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace mcp::connect
