// SPDX-License-Identifier: MIT
#include "account/http_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "lib/app_info.h"
#include "util/curl_easy.h"
#include "util/log.h"
#include "util/text.h"

namespace account {
namespace {

constexpr util::Logger kLog{"http"};

// Reply bodies of the service are small JSON documents; a larger one is
// treated as no reply rather than held in memory.
constexpr std::size_t kMaxReplyBytes = 32u << 20;
// Nesting the reply parser accepts.
constexpr std::size_t kMaxReplyDepth = 128;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};


util::Error network_error() { return util::Error{util::ErrorCode::network, std::string(kNetworkError)}; }

// The host part of "http://host[:port][/...]"; empty when there is none.
std::string_view http_host(std::string_view address) {
  address.remove_prefix(std::string_view("http://").size());
  const auto end = address.find_first_of("/?#");
  std::string_view authority = address.substr(0, end);
  // Any '@' gives an empty host, which none of the local names in usable_base matches.
  if (authority.find('@') != std::string_view::npos) return {};  // no user names
  // A bracketed IPv6 host keeps its brackets, so "[::1]:9000" gives "[::1]". Without a ']', npos +
  // 1 wraps to 0 and the host is empty.
  if (authority.starts_with("[")) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

bool usable_base(std::string_view address) {
  const std::string lower = util::ascii_lower(address);
  if (lower.starts_with("https://") && lower.size() > 8) return true;
  if (!lower.starts_with("http://")) return false;
  const std::string_view host = http_host(lower);
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// The progress callback of a call that may be aborted.
int check_abort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // `user` is the address of post_json's `abort`. A nonzero return makes libcurl stop the
  // transfer, so curl_easy_perform fails and the call reports network_error.
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

}  // namespace

std::string strip_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

ApiReply HttpApi::post_json(const std::string& url, const util::Json& body, const std::function<bool()>& abort) const {
  if (!util::curl_ready()) return network_error();
  util::CurlEasy curl(curl_easy_init());
  if (!curl) return network_error();
  // The replace handler keeps invalid UTF-8 in the body from throwing during the dump.
  const std::string payload = body.dump(-1, ' ', false, util::Json::error_handler_t::replace);
  curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before larger bodies.
  if (raw_headers) raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  // If appending a header returns null, the call reports a network error instead of sending
  // without a content type.
  if (!headers) return network_error();
  util::BodySink sink(kMaxReplyBytes);
  CURL* c = curl.get();
  const bool https = util::ascii_lower(url).starts_with("https://");
  bool set = true;
  // After the first failed option, `set` stays false and the && skips every later setopt, so the
  // single check before performing covers them all.
  auto opt = [&](CURLoption o, auto v) { set = set && curl_easy_setopt(c, o, v) == CURLE_OK; };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never takes the identity in the body from https to plain http.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  opt(CURLOPT_POST, 1L);
  opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  // libcurl does not copy POSTFIELDS. `payload` is a local that lives until this function returns,
  // which outlasts curl_easy_perform.
  opt(CURLOPT_POSTFIELDS, payload.c_str());
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_USERAGENT, settings.user_agent.c_str());
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, settings.max_redirects);
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count()));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // Time-outs without SIGALRM: calls run on many threads at once.
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_WRITEFUNCTION, &util::collect_body);
  opt(CURLOPT_WRITEDATA, &sink);
  if (abort) {
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &check_abort);
    opt(CURLOPT_XFERINFODATA, &abort);
  }
  if (!set) return network_error();
  // A reply that overflows kMaxReplyBytes counts as a network error even when the transfer itself
  // succeeded.
  if (curl_easy_perform(c) != CURLE_OK || sink.overflow) return network_error();
  long status = 0;
  // Status 0 means no HTTP reply was received; the upper bound guarantees the cast to uint16_t
  // below keeps the value.
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0 || status > 65535)
    return network_error();
  ApiResponse reply;
  reply.status = static_cast<std::uint16_t>(status);
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;  // the last of two equal keys counts
  options.max_depth = kMaxReplyDepth;
  // A body that fails to parse leaves `reply.body` null, but the status is still returned as a
  // complete reply.
  if (auto parsed = util::read_json_sorted(sink.bytes, options)) reply.body = std::move(*parsed);
  return reply;
}

// Example: status 502 with body {"error":"busy"} gives "busy", while a null body gives "http_502".
std::string api_error_code(const ApiResponse& reply) {
  if (reply.body.is_object()) {
    auto it = reply.body.find("error");
    if (it != reply.body.end() && it->is_string()) return it->get<std::string>();
  }
  return "http_" + std::to_string(reply.status);
}

bool is_session_rejected(const ApiReply& reply) {
  if (!reply) return false;
  const std::uint16_t s = reply->status;
  // Other statuses, a non-object body or a non-string "error" are not rejections, whatever the
  // text says.
  if (s != 401 && s != 403 && s != 404 && s != 409) return false;
  if (!reply->body.is_object()) return false;
  auto it = reply->body.find("error");
  if (it == reply->body.end() || !it->is_string()) return false;
  const auto& code = it->get_ref<const std::string&>();
  return std::any_of(std::begin(kSessionRejectionCodes), std::end(kSessionRejectionCodes),
                     [&](std::string_view c) { return code == c; });
}

// The variable is trimmed before it is checked. An accepted value also loses its trailing slashes,
// and a value that is empty after trimming is ignored without a log line. Every path here returns
// a client.
util::Result<HttpApi> HttpApi::create(const platform::Environment& env) {
  HttpApi api;
  api.settings.user_agent = std::string(lib::kUserAgent);
  api.base = strip_trailing_slashes(kServiceBase);
  if (auto value = env.get_text("TRAKO_API_BASE")) {
    const std::string_view v = util::trim_unicode_space(*value);
    if (usable_base(v)) api.base = strip_trailing_slashes(v);
    else if (!v.empty()) kLog("TRAKO_API_BASE ignored: not https or a local http address");
  }
  return api;
}

}  // namespace account
