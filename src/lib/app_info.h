// SPDX-License-Identifier: MIT
// Fixed facts of this build of the application.
#pragma once

#include <string_view>

namespace lib {

inline constexpr std::string_view kAppVersion = "0.2.2";
inline constexpr std::string_view kUserAgent = "trako-kovi/0.2.2";
// The deep-link scheme; an argument "trakokovi:..." is a sign-in link.
inline constexpr std::string_view kDeepLinkScheme = "trakokovi";

}  // namespace lib
