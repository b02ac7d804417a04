// SPDX-License-Identifier: MIT
#include "account_cmds/report.h"

#include <string>
#include <vector>

#include "account/sign_in.h"
#include "account_cmds/diagnostic.h"
#include "lib/app_info.h"
#include "util/text.h"

namespace account_cmds {
namespace {

// The message is the bare code and nothing else.
util::Error code_error(std::string_view code) { return util::Error{util::ErrorCode::invalid_input, std::string(code)}; }

// Converting lossily before trimming means the emptiness check and the sent message work on the
// same text.
std::string trimmed(std::string_view text) { return std::string(util::trim_unicode_space(util::utf8_lossy(text))); }

}  // namespace

std::optional<std::string> recent_errors_attachment(account::Account& account, bool attach_log) {
  if (!attach_log) return std::nullopt;
  // Whole entries, the newest back to the oldest that fits: a cut inside an
  // entry would leave a fragment that reads as an entry of its own (or as
  // an older one's date). An entry longer than the whole attachment (an
  // older file's) keeps its beginning, so the attachment still starts at
  // an entry's date.
  const std::vector<std::string> errors = account.recent_errors_for_report();
  std::vector<std::u32string> kept;
  std::size_t total = 0;
  // This walks newest to oldest under a 2000-character limit. With a newest entry of 1500
  // characters and an older one of 600, the second needs 601 with its line feed, and 2101 exceeds
  // 2000. So only the newest is kept. A newest entry of 2500 characters is kept as its first 2000.
  for (auto e = errors.rbegin(); e != errors.rend(); ++e) {
    std::u32string chars = util::to_code_points(*e);
    // Empty entries are skipped, so they take no line feed and do not count toward the limit.
    if (chars.empty()) continue;
    const std::size_t needed = chars.size() + (kept.empty() ? 0 : 1);
    if (total + needed > kRecentErrorsAttachmentChars) {
      if (kept.empty()) kept.push_back(chars.substr(0, kRecentErrorsAttachmentChars));
      break;
    }
    total += needed;
    kept.push_back(std::move(chars));
  }
  if (kept.empty()) return std::nullopt;
  std::u32string joined;
  // The kept entries are reversed back, so the attachment reads from oldest to newest.
  for (auto e = kept.rbegin(); e != kept.rend(); ++e) {
    if (!joined.empty()) joined += U'\n';
    joined += *e;
  }
  return util::to_utf8(joined);
}

util::Result<void> check_report(account::Account& account, std::string_view message) {
  // The signed-out check comes first, so a signed-out user with an empty message gets
  // TRAKO_SIGNED_OUT.
  if (!account.identity()) return code_error(kSignedOut);
  if (trimmed(message).empty()) return code_error(kEmptyMessage);
  return {};
}

util::OrderedJson report_preview(account::Account& account, const lib::EngineManager& engine, bool attach_log,
                                 bool attach_system, const platform::Environment& env) {
  util::OrderedJson preview = util::OrderedJson::object();
  util::Json report;
  // Without attachSystem the report stays a default util::Json, which serializes as the preview's
  // null.
  if (attach_system) report = gather_system_report(account, engine, std::nullopt, env);
  auto errors = recent_errors_attachment(account, attach_log);
  preview["recent_errors"] = errors ? util::OrderedJson(*errors) : util::OrderedJson();
  // Serializing and parsing again turns the unordered JSON into the ordered kind the preview
  // holds.
  preview["system_report"] = util::OrderedJson::parse(report.dump());
  return preview;
}

util::Result<std::string> feedback_reference(const account::ApiResponse& reply) {
  const util::Json& body = reply.body;
  // Only a 200 reply whose "success" is the boolean true counts as accepted. Any other status, a
  // missing "success", or a false one falls through to api_error_code.
  if (reply.status == 200 && body.is_object()) {
    auto success = body.find("success");
    if (success != body.end() && success->is_boolean() && success->get<bool>()) {
      auto reference = body.find("reference");
      if (reference == body.end() || !reference->is_string()) return code_error(account::kInvalidServerResponse);
      return reference->get<std::string>();
    }
  }
  return code_error(account::api_error_code(reply));
}

util::OrderedJson reference_json(std::string reference) {
  util::OrderedJson reply = util::OrderedJson::object();
  reply["reference"] = std::move(reference);
  return reply;
}

util::Result<util::OrderedJson> report_problem(account::Account& account, const account::HttpApi& api,
                                               const lib::EngineManager& engine, std::string_view message,
                                               bool attach_log, bool attach_system, const platform::Environment& env) {
  if (auto ok = check_report(account, message); !ok) return ok.error();
  std::optional<util::Json> report;
  if (attach_system) report = gather_system_report(account, engine, std::nullopt, env);
  // Gathering the report can block for about 10.5 seconds, so the checks run again before anything
  // is sent.
  if (auto ok = check_report(account, message); !ok) return ok.error();
  const auto id = account.identity();
  // The identity is read afresh, and it is this copy whose fields go into the body.
  if (!id) return code_error(kSignedOut);

  util::Json body = {{"app", account::kAppTag},
                     {"app_version", lib::kAppVersion},
                     {"device_fingerprint", id->device_fingerprint},
                     {"dj_name", id->dj_name},
                     {"email", id->email},
                     {"message", trimmed(message)},
                     {"os", account::kServicePlatform},
                     {"type", "bug"}};
  if (auto errors = recent_errors_attachment(account, attach_log)) body["recent_errors"] = std::move(*errors);
  if (report) body["system_report"] = std::move(*report);
  const account::ApiReply reply = api.post_json(api.base + std::string(kFeedbackRoute), body);
  // A transport failure is answered as it comes. A reply that arrived goes on to
  // feedback_reference for its status and body.
  if (!reply) return reply.error();
  auto reference = feedback_reference(*reply);
  if (!reference) return reference.error();
  return reference_json(std::move(*reference));
}

}  // namespace account_cmds
