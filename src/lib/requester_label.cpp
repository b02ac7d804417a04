// SPDX-License-Identifier: MIT
#include "lib/requester_label.h"

#include <array>
#include <utility>

#include "util/text.h"
#include "util/unicode.h"

namespace lib {
namespace {

// The limit counts code points, not UTF-8 bytes.
constexpr std::size_t kMaxLabelChars = 32;

struct KnownAssistant {
  std::array<std::u32string_view, 2> markers;  // an empty marker is unused
  std::string_view label;
};

// Looked for in this order: a name holding both "codex" and "openai" is Codex.
constexpr std::array<KnownAssistant, 7> kKnown = {{
    {{U"claude", U""}, "Claude"},
    {{U"codex", U""}, "Codex"},
    {{U"chatgpt", U"openai"}, "ChatGPT"},
    {{U"opencode", U""}, "OpenCode"},
    {{U"cursor", U""}, "Cursor"},
    {{U"lm studio", U"lmstudio"}, "LM Studio"},
    {{U"gemini", U""}, "Gemini"},
}};

// The characters dropped are C0 controls, DEL and C1 controls, zero-width and direction marks,
// bidi embeddings and overrides, the word joiner through the isolates, and the byte order mark.
bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && util::is_unicode_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && util::is_unicode_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string requester_label(const std::optional<std::string>& text) {
  std::u32string kept;
  // Absent text is taken as empty, which falls through to the default label.
  for (char32_t c : util::to_code_points(text.value_or(""))) {
    if (!is_dropped(c)) kept.push_back(c);
  }
  const std::u32string_view cleaned = trim(kept);

  std::u32string lower;
  for (char32_t c : cleaned) lower += util::lower_mapping(c);
  // Rows are tried before their markers, so the row order decides. For example, "OpenAI Codex"
  // matches the Codex row before ChatGPT's "openai" marker is reached.
  for (const KnownAssistant& known : kKnown) {
    for (std::u32string_view marker : known.markers) {
      if (!marker.empty() && lower.find(marker) != std::u32string::npos) return std::string(known.label);
    }
  }

  // The cut keeps the cleaned text's case, not the lowered copy's. A cut can expose a space at
  // position 32, which is then trimmed, leaving 31 characters.
  std::u32string_view cut = cleaned.substr(0, kMaxLabelChars);
  while (!cut.empty() && util::is_unicode_space(cut.back())) cut.remove_suffix(1);
  // This covers text that was empty, or that held only dropped or white-space characters.
  if (cut.empty()) return std::string(kDefaultRequesterLabel);
  return util::to_utf8(cut);
}

}  // namespace lib
