// SPDX-License-Identifier: MIT
// What the core's libcurl clients share: the one process-wide set-up, the
// owner of an easy handle and a response body kept in memory up to a limit.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

namespace util {

// Runs curl_global_init once per process (it is not safe to race); false
// when it failed. Call before the first curl_easy_init.
bool curl_ready();

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A body of at most `limit` bytes; a longer one ends the transfer with a
// write error and `overflow` set.
struct BodySink {
  explicit BodySink(std::size_t max) : limit(max) {}
  std::string bytes;
  std::size_t limit;
  bool overflow = false;
};

// CURLOPT_WRITEFUNCTION for a BodySink given as CURLOPT_WRITEDATA.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink);

}  // namespace util
