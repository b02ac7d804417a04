// SPDX-License-Identifier: MIT
// Bytes from the system entropy source.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "util/error.h"

namespace util {

// Fills `out`; the error "no random source" (code unavailable) when the
// system gives none.
Result<void> fill_random(std::span<std::byte> out);

// `bytes` random bytes as twice as many lower-case hexadecimal digits; the
// error of fill_random when the system gives none.
Result<std::string> random_hex(std::size_t bytes);

// A random version-4 UUID in its 36-character lower-case hyphenated form.
Result<std::string> random_uuid_v4();

}  // namespace util
