// SPDX-License-Identifier: MIT
#include "util/random.h"

#include <unistd.h>
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <array>

namespace util {

Result<void> fill_random(std::span<std::byte> out) {
  // getentropy hands out at most 256 bytes per call.
  while (!out.empty()) {
    const std::size_t n = out.size() < 256 ? out.size() : 256;
    if (::getentropy(out.data(), n) != 0) return Error{ErrorCode::unavailable, "no random source"};
    out = out.subspan(n);
  }
  return {};
}

Result<std::string> random_uuid_v4() {
  std::array<std::byte, 16> b{};
  if (auto r = fill_random(b); !r) return r.error();
  b[6] = (b[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  b[8] = (b[8] & std::byte{0x3F}) | std::byte{0x80};  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    const auto v = std::to_integer<unsigned>(b[i]);
    s.push_back(kHex[v >> 4]);
    s.push_back(kHex[v & 0xF]);
  }
  return s;
}

}  // namespace util
