// SPDX-License-Identifier: MIT
#include "lib/app_version.h"

#include <curl/curl.h>

#include <memory>

#include "lib/app_info.h"
#include "util/curl_easy.h"
#include "util/text.h"

namespace lib {
namespace {

// The policy is a few short texts; a larger reply is not one.
constexpr std::size_t kMaxPolicyBytes = 1u << 20;
// Passed to CURLOPT_MAXREDIRS: an eleventh redirect fails the transfer, which then gives null.
constexpr long kMaxRedirects = 10;


// Null when the key is absent or not a string, so {"minimum_version": 3} gives null.
util::OrderedJson text_member(const util::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return util::OrderedJson();
  return it->get<std::string>();
}

}  // namespace

// Any status but 200, unparsable text or a non-object body gives null; duplicate keys are
// tolerated and nesting is limited to depth 128.
util::OrderedJson version_policy_from_reply(std::uint16_t status, std::string_view body) {
  if (status != 200) return util::OrderedJson();
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  options.max_depth = 128;
  auto parsed = util::read_json_sorted(body, options);
  if (!parsed || !parsed->is_object()) return util::OrderedJson();
  util::OrderedJson policy = util::OrderedJson::object();
  // The reply's snake_case keys become the camelCase keys of the policy.
  policy["minimumVersion"] = text_member(*parsed, "minimum_version");
  policy["latestVersion"] = text_member(*parsed, "latest_version");
  policy["downloadUrl"] = text_member(*parsed, "download_url");
  return policy;
}

util::Result<util::OrderedJson> app_version_policy(const account::HttpApi& api, const VersionPolicyClient& client) {
  auto fail = [](std::string_view reason) {
    return util::Error{util::ErrorCode::unavailable, "http_client: " + std::string(reason)};
  };
  if (!util::curl_ready()) return fail("cannot create a transfer");
  util::CurlEasy curl(curl_easy_init());
  if (!curl) return fail("cannot create a transfer");
  const std::string url = account::strip_trailing_slashes(api.base) + std::string(kAppVersionRoute);
  const bool https = util::ascii_lower(url).starts_with("https://");
  const std::string user_agent(kUserAgent);
  util::BodySink sink(kMaxPolicyBytes);
  CURL* c = curl.get();
  CURLcode set = CURLE_OK;
  // After the first failing setopt, later calls are skipped, so set keeps that first failure's
  // code for the error message.
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, o, v);
  };
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // An https base may only be redirected to https; a plain http base may be redirected to either
  // scheme.
  opt(CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_USERAGENT, user_agent.c_str());
  opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count()));
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(client.total_timeout.count()));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_WRITEFUNCTION, &util::collect_body);
  opt(CURLOPT_WRITEDATA, &sink);
  if (set != CURLE_OK) return fail(curl_easy_strerror(set));
  // A failed transfer or a body over the 1 MiB cap gives null rather than an error: only building
  // the transfer fails.
  if (curl_easy_perform(c) != CURLE_OK || sink.overflow) return util::OrderedJson();
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) return util::OrderedJson();
  return version_policy_from_reply(200, sink.bytes);
}

}  // namespace lib
