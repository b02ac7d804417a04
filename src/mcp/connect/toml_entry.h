// SPDX-License-Identifier: MIT
// The server entry in Codex's config.toml, the file the ChatGPT app shares.
// The file is edited as lines, so the user's comments, order and line
// endings stay; the TOML reader then checks that the edit changed the entry
// and nothing else, and a file the line rules cannot edit (an inline entry,
// dotted keys) is refused untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/connect/json_entry.h"
#include "util/error.h"

namespace mcp::connect {

// The normalised name of a table header line ("[a . 'b']" names "a.b"), or
// none when the trimmed line does not start with "[".
std::optional<std::string> table_header_name(std::string_view line);

// Whether the line is the header of the entry or of one of its sub-tables.
bool is_entry_header(std::string_view line);

// The command as a TOML basic string, as the TOML writer puts it.
std::string toml_string(std::string_view text);

// Sets the table mcp_servers.trako-kovi to command = <command>, args =
// ["--mcp"] as the file's last section, backing the file up first when it
// existed.
util::Result<EditOutcome> upsert_toml_table(const std::filesystem::path& path, std::string_view command,
                                            std::uint64_t stamp);

// Takes the entry's sections out of the text (leading U+FEFF characters
// already dropped); none when the document has no entry. `reason` of a
// refusal is the TOML reader's message or "formato de mcp_servers no
// admitido".
RemovalEdit remove_toml_entry(std::string_view body);

}  // namespace mcp::connect
