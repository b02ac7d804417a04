// SPDX-License-Identifier: MIT
// The server entry in Claude Desktop's claude_desktop_config.json: adding it
// (the document is written again whole, members sorted) and taking it out
// again as a text edit that leaves the rest of the user's bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace mcp::connect {

// What an entry update did.
struct EditOutcome {
  std::string path;                   // the file examined or written, as text
  std::optional<std::string> backup;  // the backup made before the change
  bool already = false;               // the file already held exactly the entry; untouched
};

// Sets mcpServers.trako-kovi to {"command": command, "args": ["--mcp"]},
// backing the file up first when it existed. Refuses a file that is not
// UTF-8 JSON with an object root and an object mcpServers, or whose values
// would not survive being written again.
util::Result<EditOutcome> upsert_json_entry(const std::filesystem::path& path, std::string_view command,
                                            std::uint64_t stamp);

// One member of a scanned JSON object, as offsets into the scanned text.
struct JsonMember {
  std::string key;          // the key's text between its quotes, escapes as written
  std::size_t key_start;    // the opening quote of the key
  std::size_t value_start;  // the first character of the value
  std::size_t value_end;    // just past the value
};

struct JsonObjectScan {
  std::size_t open;       // the opening brace
  std::size_t close;      // the closing brace
  std::vector<JsonMember> members;
};

// Scans the object that starts at `at` (a "{") without parsing its values:
// strings end at their closing quote (escapes skipped), objects and arrays
// at their matching bracket, anything else before ",", white space, "]" or
// "}". None when the text is not shaped like an object there.
std::optional<JsonObjectScan> scan_json_object(std::string_view text, std::size_t at);

// The result of taking the entry out of a file's text.
struct RemovalEdit {
  enum class Kind { none, edited, refused } kind = Kind::none;
  std::string text;    // edited: the new text, without a byte-order mark
  std::string reason;  // refused: why
};

// Takes mcpServers.trako-kovi out of the text (leading U+FEFF characters
// already dropped), cutting only the member's own text and one separating
// comma; none when there is no entry. The cut is refused unless the edited
// text parses to the document with exactly that member taken out.
RemovalEdit remove_json_entry(std::string_view text);

}  // namespace mcp::connect
