// SPDX-License-Identifier: MIT
// Browser sign-in. The application makes a one-time secret (the verifier),
// opens the service's sign-in page with its SHA-256 (the challenge), and
// waits; the service sends the browser back to a "trakokovi://oauth" deep
// link carrying a one-time ticket, which the application exchanges, with the
// verifiers it still waits for, for the account. The Account's own part
// (pending sign-ins, completion, status refresh) is declared in account.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_file.h"
#include "util/error.h"
#include "util/json_read.h"

namespace lib {
class EventSink;
}

namespace account {

inline constexpr std::string_view kAppTag = "trako";
inline constexpr std::string_view kInstanceName = "trako-kovi";
// The platform word the service's messages carry.
inline constexpr std::string_view kServicePlatform = "macos";
inline constexpr std::string_view kProviders[] = {"microsoft", "google"};

inline constexpr std::string_view kAuthCompleteRoute = "/auth/complete";
inline constexpr std::string_view kAccountStatusRoute = "/account/status";

// Pending sign-ins: how many are kept, how long one lives, and how far ahead
// of the clock one may be dated.
inline constexpr std::size_t kMaxPendingLogins = 3;
inline constexpr std::int64_t kPendingLoginLifetimeSecs = 900;
inline constexpr std::int64_t kPendingLoginFutureSecs = 60;
// A deep link seen again within this time is a repeat.
inline constexpr std::chrono::seconds kDeepLinkRepeatWindow{5};

inline constexpr std::string_view kUnknownProvider = "unknown_provider";
inline constexpr std::string_view kOpenBrowserFailed = "open_browser_failed: ";
inline constexpr std::string_view kNoPendingLogin = "oauth_no_pending_login";
inline constexpr std::string_view kInvalidServerResponse = "invalid_server_response";
inline constexpr std::string_view kLoginCancelled = "oauth_login_cancelled";

// The Spanish words before a sign-in's or sign-out's failure in the recent
// errors (the page's own); the error code or the system's text follows.
// They stand in place of a bare command name ("login: ", "logout: ").
inline constexpr std::string_view kLoginFailedLead = "No se pudo iniciar sesión: ";
inline constexpr std::string_view kLoginNotSavedLead =
    "Has entrado, pero al cerrar TRAKO tendrás que volver a iniciar sesión: ";
inline constexpr std::string_view kSignOutFailedLead = "No se pudo cerrar la sesión: ";

// Why the browser cannot hand the sign-in link back: a desktop entry lists
// the scheme but the desktop's index of them (the MIME cache that
// desktop-file-utils writes) names no program for it; or no desktop entry
// lists the scheme at all (a copy of the app that was never installed).
inline constexpr std::string_view kLinkNotIndexed = "link_not_indexed";
inline constexpr std::string_view kNoLinkHandler = "no_link_handler";

// The "account-login" statuses.
inline constexpr std::string_view kLoginWaiting = "waiting";
inline constexpr std::string_view kLoginSignedIn = "signed-in";
inline constexpr std::string_view kLoginError = "error";
inline constexpr std::string_view kLoginCancelledStatus = "cancelled";

bool is_provider(std::string_view provider);

// Two random version-4 UUIDs as 32 hexadecimal digits each, one after the
// other: 64 lower-case hexadecimal characters. "no random source" without
// entropy.
util::Result<std::string> make_verifier();
// The SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);
// base + "/auth/" + provider + "/start?app=trako&challenge=" + challenge;
// trailing "/" of the base removed, nothing escaped (all plain ASCII).
std::string sign_in_page(std::string_view base, std::string_view provider, std::string_view challenge);

// An absolute URL split into its parts: scheme (lower case), host (empty
// without an authority), path and query (none without "?"). A URL without
// "//" after the scheme ("trakokovi:oauth?...") has an empty host and the
// rest as its path. None when the text does not begin with a scheme.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> query;
};
std::optional<UrlParts> parse_absolute_url(std::string_view text);

// application/x-www-form-urlencoded pairs: pieces split at "&" (empty ones
// skipped), name and value at the first "=", "+" read as a blank, percent
// escapes decoded, ill-formed UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// The decoded value of the first "ticket" pair of a sign-in link: scheme
// "trakokovi" and host "oauth" (or a path that is "oauth" without its
// slashes). None for any other text, and for a link without a ticket.
std::optional<std::string> sign_in_ticket(std::string_view url);

// Emits "account-login" {status, error?, state?, saveError?, linkProblem?}
// through the sink (none: nowhere). "saveError" goes with "signed-in" when
// account.json could not keep the sign-in: it holds for this run only.
// "linkProblem" goes with "waiting" when the desktop cannot hand the sign-in
// link back to the app (kLinkNotIndexed, kNoLinkHandler).
void emit_account_login(lib::EventSink* sink, std::string_view status, std::optional<std::string_view> error,
                        const std::optional<AccountState>& state,
                        std::optional<std::string_view> save_error = std::nullopt,
                        std::optional<std::string_view> link_problem = std::nullopt);

}  // namespace account
