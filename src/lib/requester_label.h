// SPDX-License-Identifier: MIT
// The short display label of the assistant that asked for a job. Assistants
// describe themselves in free text; every place that shows or stores the
// requester (job records, requested-by.json, the history) turns that text
// into a label with this one pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lib {

inline constexpr std::string_view kDefaultRequesterLabel = "Tu IA";

// Control and invisible format characters dropped, white space trimmed;
// the display name of a known assistant whose marker the lower-cased text
// contains (first row wins), else the first 32 characters without trailing
// white space, else "Tu IA". Applying it to its own result changes nothing.
std::string requester_label(const std::optional<std::string>& text);

}  // namespace lib
