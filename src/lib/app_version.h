// SPDX-License-Identifier: MIT
// The app version policy: which application versions the service still
// accepts and which is the newest, fetched with one GET on a client of its
// own. Every network or reply problem gives null: the user interface then
// works without a policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/http_api.h"
#include "util/error.h"
#include "util/json_read.h"

namespace lib {

inline constexpr std::string_view kAppVersionRoute = "/trako/app-version";

struct VersionPolicyClient {
  std::chrono::milliseconds connect_timeout{8'000};
  std::chrono::milliseconds total_timeout{15'000};
};

// null unless the status is 200 and the body a JSON object; else
// {minimumVersion, latestVersion, downloadUrl}, each the reply's
// minimum_version, latest_version, download_url when that is a string, else
// null.
util::OrderedJson version_policy_from_reply(std::uint16_t status, std::string_view body);

// GETs base + "/trako/app-version" (no body, no extra headers) and answers
// the policy or null. The error "http_client: <reason>" only when no client
// can be built. Blocks until the reply or a time-out.
util::Result<util::OrderedJson> app_version_policy(const account::HttpApi& api, const VersionPolicyClient& client = {});

}  // namespace lib
