// SPDX-License-Identifier: MIT
#include "account/telemetry.h"

#include "account/clock.h"
#include "lib/app_info.h"
#include "util/random.h"

namespace account {

// Rebuilds arrays and objects element by element and recurses into each one, so texts at any depth
// are redacted first and then cut to kTelemetryTextChars characters. Object keys are copied as
// they stand. Numbers, booleans and nulls come back unchanged.
util::Json clip_json_strings(const util::Json& value, Names names) {
  if (value.is_string()) return truncate_chars(redact(value.get_ref<const std::string&>(), names), kTelemetryTextChars);
  if (value.is_array()) {
    util::Json out = util::Json::array();
    for (const auto& v : value) out.push_back(clip_json_strings(v, names));
    return out;
  }
  if (value.is_object()) {
    util::Json out = util::Json::object();
    for (const auto& [k, v] : value.items()) out[k] = clip_json_strings(v, names);
    return out;
  }
  return value;
}

TelemetryOutcome send_telemetry(Account& account, const HttpApi& api, Names names, bool usage,
                                const std::string& event_name, const util::Json& details) {
  // The time is read before any check or save, so it marks when the send was asked for rather than
  // when the post left.
  const std::uint64_t timestamp_ms = now_unix_ms();
  const Settings consents = account.consents();
  const auto identity = account.identity();
  // Both refusals come before commit, so a refused event never advances telemetry_seq.
  if (!identity) return TelemetryOutcome::signed_out;
  if (!(usage ? consents.help_improve : consents.error_reports)) return TelemetryOutcome::no_consent;

  // The number is taken and saved before the event leaves; a failed save
  // drops the event and leaves the counter as the file has it.
  struct Taken {
    std::uint64_t seq = 0;
    std::string analytics_id;
  };
  Taken taken;
  // The increment and the copy happen inside the same commit. If the file holds 41, the event
  // carries 42, and only when that 42 was saved.
  const auto saved = account.commit([&](AccountFile& f) {
    ++f.telemetry_seq;
    taken = Taken{f.telemetry_seq, f.analytics_id};
  });
  if (!saved) return TelemetryOutcome::not_saved;
  // By this point the counter is already saved. A missing UUID drops the event, and its number is
  // never sent.
  auto event_uuid = util::random_uuid_v4();
  if (!event_uuid) return TelemetryOutcome::not_saved;

  // Only error events get the fuller cleaning, and only of a string "error" member of an object
  // detail. Usage details go only through clip_json_strings below.
  util::Json cleaned_details = details;
  if (!usage && cleaned_details.is_object()) {
    auto it = cleaned_details.find("error");
    if (it != cleaned_details.end() && it->is_string()) *it = sanitize_error_text(it->get_ref<const std::string&>(), names);
  }
  util::Json event = {
      {"details", clip_json_strings(cleaned_details, names)},
      {"event_name", event_name},
      {"event_type", usage ? "usage" : "error"},
      {"id", "evt-" + *event_uuid},
      {"seq", taken.seq},
      {"timestamp_unix_ms", timestamp_ms},
  };
  const util::Json body = {
      {"analytics_id", taken.analytics_id},
      {"app", "trako"},
      {"app_version", std::string(lib::kAppVersion)},
      {"device_fingerprint", identity->device_fingerprint},
      {"dj_name", identity->dj_name},
      {"email", identity->email},
      {"events", util::Json::array({std::move(event)})},
      {"platform", "macos"},
  };
  // Whatever comes back is dropped: no retry, no log.
  (void)api.post_json(api.base + std::string(kTelemetryRoute), body);
  return TelemetryOutcome::posted;
}

}  // namespace account
