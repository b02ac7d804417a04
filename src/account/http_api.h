// SPDX-License-Identifier: MIT
// The client of the KOVI DJ web service: its fixed settings and base
// address. Every call is a POST of a JSON body to the base address plus a
// route.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "util/error.h"

namespace account {

// The service's address in this build, without a trailing "/".
inline constexpr std::string_view kServiceBase = "https://api.kovidj.com";

struct HttpClientSettings {
  std::chrono::seconds connect_timeout{10};  // name lookup, TCP and TLS
  std::chrono::seconds total_timeout{20};    // request sent to the last byte of the reply
  std::string user_agent;
  long max_redirects = 10;
};

struct HttpApi {
  HttpClientSettings settings;
  std::string base;  // no trailing "/"

  // The service client of this build. TRAKO_API_BASE, when it holds an
  // https address or an http address of this machine (127.0.0.1, [::1],
  // localhost), replaces the base address for development and tests; any
  // other value is reported and ignored, so that sign-in data never travels
  // unencrypted to another host.
  static util::Result<HttpApi> create(const platform::Environment& env);
};

// The address with every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view address);

}  // namespace account
