// SPDX-License-Identifier: MIT
#include "util/curl_easy.h"

#include <mutex>

namespace util {

// A failed init is kept as false; call_once never retries it.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  // Returning 0 instead of n makes libcurl abort with a write error; the body collected so far
  // stays.
  if (sink->bytes.size() + n > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->bytes.append(data, n);
  return n;
}

}  // namespace util
