// SPDX-License-Identifier: MIT
// Problem reports: the user's message, optionally with the recent errors and
// the system report, sent to the service's "/feedback" route as a "bug";
// and the preview of exactly what would be attached.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "account/http_api.h"
#include "lib/state.h"
#include "platform/environment.h"
#include "util/error.h"
#include "util/json_read.h"

namespace account_cmds {

inline constexpr std::string_view kFeedbackRoute = "/feedback";
inline constexpr std::string_view kSignedOut = "TRAKO_SIGNED_OUT";
inline constexpr std::string_view kEmptyMessage = "empty_message";
// The recent-errors attachment holds at most this many characters.
inline constexpr std::size_t kRecentErrorsAttachmentChars = 2000;

// Nothing unless the log is attached; else the recent errors, cleaned
// again, joined by line feeds: the newest whole entries that fit in 2000
// characters (the newest alone cut at its end when it is longer); nothing
// when there are none.
std::optional<std::string> recent_errors_attachment(account::Account& account, bool attach_log);

// "TRAKO_SIGNED_OUT" without a signed-in identity, else "empty_message" for
// a message that is blank after trimming.
util::Result<void> check_report(account::Account& account, std::string_view message);

// {"recent_errors": text or null, "system_report": report or null}.
util::OrderedJson report_preview(account::Account& account, const lib::EngineManager& engine, bool attach_log,
                                 bool attach_system, const platform::Environment& env);

// The service's reference of an accepted report (200, "success" true, a
// text "reference"); else "invalid_server_response" for an accepted report
// without one, or the reply's error code.
util::Result<std::string> feedback_reference(const account::ApiResponse& reply);

// {"reference": reference}.
util::OrderedJson reference_json(std::string reference);

// Checks, gathers the system report when asked (then checks again: the user
// may have signed out meanwhile), sends the report and answers
// {"reference"}. Nothing is retried or stored.
util::Result<util::OrderedJson> report_problem(account::Account& account, const account::HttpApi& api,
                                               const lib::EngineManager& engine, std::string_view message,
                                               bool attach_log, bool attach_system, const platform::Environment& env);

}  // namespace account_cmds
