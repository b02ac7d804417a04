// SPDX-License-Identifier: MIT
// Wall-clock time as the account file and the service messages write it.
#pragma once

#include <cstdint>
#include <string>

namespace account {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_secs();
// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_unix_ms();

// "2025-03-07 09:05:01Z": UTC, every field zero-padded.
std::string utc_stamp(std::uint64_t unix_secs);

}  // namespace account
