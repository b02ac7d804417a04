// SPDX-License-Identifier: MIT
// Walking and emptying a folder through descriptors, relative to the open
// folder, never following a symbolic link: a folder swapped for a link
// after it was opened is not entered, and a link inside is removed itself,
// never its target.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/child_process.h"

namespace util {

// A folder inside `dirfd`, opened only when it is a folder itself (a link
// to one is refused by the system).
UniqueFd open_folder_at(int dirfd, const char* name);

// The names in an open folder, "." and ".." left out; none on failure,
// with the system's error number in `error`.
std::optional<std::vector<std::string>> entry_names(int dirfd, int& error);

// Empties an open folder, depth first; the errno of the first failure,
// else 0. An entry that vanished meanwhile is no failure.
int remove_folder_contents(int dirfd);

}  // namespace util
