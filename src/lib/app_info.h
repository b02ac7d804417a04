// SPDX-License-Identifier: MIT
// Fixed facts of this build of the application.
#pragma once

#include <string_view>

namespace lib {

inline constexpr std::string_view kAppVersion = "0.2.2";
inline constexpr std::string_view kUserAgent = "trako-kovi/0.2.2";
// The deep-link scheme; an argument "trakokovi:..." is a sign-in link.
inline constexpr std::string_view kDeepLinkScheme = "trakokovi";
// The product name: window title and page title.
inline constexpr std::string_view kProductName = "TRAKO KOVI DJ";
// The maker's web site (configuration): the only host open_url opens, with
// its "www." form; its home page is the fallback of open_update_download.
inline constexpr std::string_view kMakerSite = "kovidj.com";
inline constexpr std::string_view kMakerHomePage = "https://kovidj.com";
// The self-updater's release manifest on the maker's update service.
inline constexpr std::string_view kUpdateEndpoint = "https://api.kovidj.com/trako/app-update/latest.json";

}  // namespace lib
