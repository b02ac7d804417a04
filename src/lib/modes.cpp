// SPDX-License-Identifier: MIT
#include "lib/modes.h"

namespace lib {

// Every id is tried before any profile, so an id match wins over an earlier row's profile.
const Mode* find_mode(std::string_view key) {
  for (const Mode& m : kModeTable)
    if (m.id == key) return &m;
  for (const Mode& m : kModeTable)
    if (m.profile == key) return &m;
  return nullptr;
}

}  // namespace lib
