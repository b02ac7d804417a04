// SPDX-License-Identifier: MIT
#include "util/random.h"

#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <array>
#include <vector>

namespace util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the byte as two lower-case hex digits, high half first: the byte 0xA7 gives "a7".
void append_hex(std::string& out, std::byte b) {
  const auto v = std::to_integer<unsigned>(b);
  out.push_back(kHex[v >> 4]);
  out.push_back(kHex[v & 0xF]);
}

}  // namespace

Result<void> fill_random(std::span<std::byte> out) {
  // getentropy hands out at most 256 bytes per call.
  while (!out.empty()) {
    // The span is taken in chunks of at most 256 bytes: 600 bytes take calls of 256, 256 and 88,
    // and a failure in any call fails the whole fill.
    const std::size_t n = out.size() < 256 ? out.size() : 256;
    if (::getentropy(out.data(), n) != 0) return Error{ErrorCode::unavailable, "no random source"};
    out = out.subspan(n);
  }
  return {};
}

Result<std::string> random_hex(std::size_t bytes) {
  // With zero bytes the vector is empty, the fill loop never runs, and an empty string comes back.
  std::vector<std::byte> b(bytes);
  if (auto r = fill_random(b); !r) return r.error();
  std::string s;
  s.reserve(2 * bytes);
  for (const std::byte x : b) append_hex(s, x);
  return s;
}

Result<std::string> random_uuid_v4() {
  std::array<std::byte, 16> b{};
  if (auto r = fill_random(b); !r) return r.error();
  // Keeps the low four bits of byte 6 and sets its high four to 4, so the 13th hex digit is always
  // 4.
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 4122 variant
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    append_hex(s, b[i]);
  }
  return s;
}

}  // namespace util
