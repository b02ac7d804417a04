// SPDX-License-Identifier: MIT
// Usage and error events of finished and failed separations, sent to the
// service's "/telemetry" route only while a user is signed in and only with
// the matching consent. Each event takes the next telemetry_seq, saved in
// account.json before the event leaves. Nothing is retried or reported back.
#pragma once

#include <cstddef>
#include <string>

#include "account/account.h"
#include "account/http_api.h"
#include "account/redaction.h"
#include "util/json_read.h"

namespace account {

inline constexpr std::string_view kTelemetryRoute = "/telemetry";
// Detail texts keep at most this many characters.
inline constexpr std::size_t kTelemetryTextChars = 500;

// Every text anywhere in the value redacted with the names and cut to 500
// characters; keys, numbers, booleans and nulls unchanged.
util::Json clip_json_strings(const util::Json& value, Names names);

// How one send ended; nobody but tests looks at it.
enum class TelemetryOutcome {
  signed_out,   // no identity: nothing sent, the counter kept
  no_consent,   // the event's consent is off: likewise
  not_saved,    // account.json could not be saved: the event is dropped
  posted,       // handed to the service, whatever it answered
};

// The task body. `usage` picks the event type ("usage", needing helpImprove,
// or "error", needing errorReports). The error text of an error event goes
// through the full error-text cleaning (e-mail addresses and tag values
// too) before the details are clipped.
TelemetryOutcome send_telemetry(Account& account, const HttpApi& api, Names names, bool usage,
                                const std::string& event_name, const util::Json& details);

}  // namespace account
