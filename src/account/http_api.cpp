// SPDX-License-Identifier: MIT
#include "account/http_api.h"

#include "lib/app_info.h"
#include "util/log.h"
#include "util/text.h"

namespace account {
namespace {

constexpr util::Logger kLog{"http"};

// The host part of "http://host[:port][/...]"; empty when there is none.
std::string_view http_host(std::string_view address) {
  address.remove_prefix(std::string_view("http://").size());
  const auto end = address.find_first_of("/?#");
  std::string_view authority = address.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return {};  // no user names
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

}  // namespace

std::string strip_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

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
