// SPDX-License-Identifier: MIT
// The client of the KOVI DJ web service: its fixed settings and base
// address. Every call is a POST of a JSON body to the base address plus a
// route.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "util/error.h"
#include "util/json_read.h"

namespace account {

// The service's address in this build, without a trailing "/".
inline constexpr std::string_view kServiceBase = "https://api.kovidj.com";

struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout{10'000};  // name lookup, TCP and TLS
  std::chrono::milliseconds total_timeout{20'000};    // the whole call, to the last byte of the reply
  std::string user_agent;
  long max_redirects = 10;
};

// The error text of every call that got no complete reply.
inline constexpr std::string_view kNetworkError = "network_error";

// A complete reply, whatever its status. A body that is not JSON (empty,
// HTML, cut short) is null.
struct ApiResponse {
  std::uint16_t status = 0;
  util::Json body;
};

// A reply, or the error (code network, message "network_error") of a call
// that got none: no connection, a TLS failure, a time-out, a connection
// closed early.
using ApiReply = util::Result<ApiResponse>;

struct HttpApi {
  HttpClientSettings settings;
  std::string base;  // no trailing "/"

  // POSTs `body` as compact JSON (members in byte order of their keys) to
  // `url`, which the caller forms as base + route. TLS peers and host names
  // are verified. Blocks the calling thread until the reply or a time-out,
  // so callers run it on a task, never on the main thread; any number of
  // calls may run at once.
  //
  // `abort`, when given, is asked about once a second while the call runs
  // (more often while bytes flow); true ends the call as a network failure.
  ApiReply post_json(const std::string& url, const util::Json& body,
                     const std::function<bool()>& abort = {}) const;

  // The service client of this build. TRAKO_API_BASE, when it holds an
  // https address or an http address of this machine (127.0.0.1, [::1],
  // localhost), replaces the base address for development and tests; any
  // other value is reported and ignored, so that sign-in data never travels
  // unencrypted to another host.
  static util::Result<HttpApi> create(const platform::Environment& env);
};

// The address with every trailing "/" removed.
std::string strip_trailing_slashes(std::string_view address);

// The reply's error text for the user interface: the body's "error" member
// when it is a string, else "http_" and the status ("http_502").
std::string api_error_code(const ApiResponse& reply);

// The "error" texts by which the service rejects the signed-in session.
inline constexpr std::string_view kSessionRejectionCodes[] = {
    "account_not_found", "user_not_found",      "account_blocked",      "account_mismatch",
    "device_mismatch",   "token_user_mismatch", "account_not_activated", "not_authorized"};

// True for a 401, 403, 404 or 409 reply whose "error" string is one of the
// rejection codes; a call without a reply is never a rejection.
bool is_session_rejected(const ApiReply& reply);

}  // namespace account
