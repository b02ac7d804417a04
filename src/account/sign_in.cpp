// SPDX-License-Identifier: MIT
#include "account/sign_in.h"

#include <openssl/evp.h>

#include <algorithm>

#include "account/account.h"
#include "account/clock.h"
#include "account/http_api.h"
#include "lib/shell_hooks.h"
#include "util/random.h"
#include "util/text.h"

namespace account {
namespace {

// Compared with the scheme after parse_absolute_url has lowercased it, so "TRAKOKOVI:oauth?..."
// matches as well; the host and path are compared as written.
constexpr std::string_view kDeepLinkScheme = "trakokovi";
constexpr std::string_view kDeepLinkHost = "oauth";
constexpr std::string_view kHexDigits = "0123456789abcdef";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1 for any other character, which form_decode uses to
// leave a malformed escape alone.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form-encoded key or value: '+' becomes a blank and "%XX" becomes the byte 0xXX, so
// "a%2Bb+c" gives "a+b c" (0x2B is 2*16+11 = 43, '+'). A '%' without two hex digits after it, as
// in "50%" or "%G1", is copied as is. The decoded bytes go through util::utf8_lossy before they
// are returned.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return util::utf8_lossy(bytes);
}

// Removes every leading and trailing slash, so "oauth", "/oauth" and "//oauth/" all compare equal
// to the deep-link host.
std::string_view strip_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The "email" and "djName" keys appear only when the state holds them; a signed-out state is just
// {"signedIn": false}.
util::Json state_json(const AccountState& state) {
  util::Json j = {{"signedIn", state.signed_in}};
  if (state.email) j["email"] = *state.email;
  if (state.dj_name) j["djName"] = *state.dj_name;
  return j;
}

// A login is usable while its age is below the lifetime and its creation time is at most
// kPendingLoginFutureSecs ahead of now, which tolerates a clock set back between the start and the
// completion.
bool valid_at(const PendingLogin& p, std::int64_t now) {
  return now - p.created < kPendingLoginLifetimeSecs && p.created <= now + kPendingLoginFutureSecs;
}

// The reply's "email" and "dj_name" texts of its "account" object.
std::optional<std::pair<std::string, std::string>> activated_account(const util::Json& body) {
  auto account = body.find("account");
  if (account == body.end() || !account->is_object()) return std::nullopt;
  auto email = account->find("email");
  auto dj_name = account->find("dj_name");
  if (email == account->end() || !email->is_string() || dj_name == account->end() || !dj_name->is_string())
    return std::nullopt;
  return std::pair{email->get<std::string>(), dj_name->get<std::string>()};
}

}  // namespace

// Exact, case-sensitive match against the fixed provider list.
bool is_provider(std::string_view provider) {
  return std::any_of(std::begin(kProviders), std::end(kProviders), [&](std::string_view p) { return p == provider; });
}

// Two random UUIDs with their dashes dropped; with the usual 36-character form that is 2 × 32 = 64
// characters. If either UUID cannot be made, its error is returned and no partial verifier is.
util::Result<std::string> make_verifier() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    auto uuid = util::random_uuid_v4();
    if (!uuid) return uuid.error();
    for (char c : *uuid)
      if (c != '-') out.push_back(c);
  }
  return out;
}

// Lowercase hex of the SHA-256 digest: 32 bytes become 64 characters, a byte 0xA7 giving "a7". An
// empty string is returned when the digest call fails.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHexDigits[digest[i] >> 4]);
    out.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return out;
}

// The challenge is the value the service later checks against one of the verifiers sent by
// complete_login.
std::string sign_in_page(std::string_view base, std::string_view provider, std::string_view challenge) {
  return strip_trailing_slashes(base) + "/auth/" + std::string(provider) + "/start?app=" + std::string(kAppTag) +
         "&challenge=" + std::string(challenge);
}

// Written for the deep links of this application: libcurl's parser refuses
// the form without "//" ("trakokovi:oauth?ticket=..."), which a browser may
// hand over.
std::optional<UrlParts> parse_absolute_url(std::string_view text) {
  // Leading and trailing controls and blanks are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The scheme must start with a letter and go on with letters, digits, '+', '-' or '.' up to a
  // colon; "1x:..." or a text without a colon yields nothing.
  if (text.empty() || !is_ascii_alpha(text.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  UrlParts url;
  url.scheme = util::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is dropped before anything else, so a '?' after '#' is never taken for the query.
  rest = rest.substr(0, rest.find('#'));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // User information up to the last '@' is not part of the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) {
      // A bracketed IPv6 host keeps its brackets; without a closing ']' find returns npos, npos +
      // 1 wraps to 0 and the host is left empty.
      authority = authority.substr(0, std::min(authority.find(']') + 1, authority.size()));
    } else {
      authority = authority.substr(0, authority.find(':'));
    }
    url.host = std::string(authority);
  }
  const std::size_t question = rest.find('?');
  url.path = std::string(rest.substr(0, question));
  if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
  return url;
}

// Splits on '&' and then on the first '=' only. Empty pieces are skipped, a key without '=' gets
// an empty value, and duplicates stay in order: "a=1&&b&c=x=y" gives (a,1), (b,""), (c,"x=y").
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      out.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::string> sign_in_ticket(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url || url->scheme != kDeepLinkScheme) return std::nullopt;
  // The "oauth" name is accepted either as host ("//oauth") or as path ("oauth" or "/oauth/"),
  // covering both link forms.
  if (url->host != kDeepLinkHost && strip_slashes(url->path) != kDeepLinkHost) return std::nullopt;
  if (!url->query) return std::nullopt;
  for (auto& [name, value] : form_pairs(*url->query))
    if (name == "ticket") return std::move(value);
  return std::nullopt;
}

// Without a sink nothing is sent; each optional argument adds its key only when present.
void emit_account_login(lib::EventSink* sink, std::string_view status, std::optional<std::string_view> error,
                        const std::optional<AccountState>& state, std::optional<std::string_view> save_error,
                        std::optional<std::string_view> link_problem) {
  if (!sink) return;
  util::Json payload = {{"status", status}};
  if (error) payload["error"] = *error;
  if (state) payload["state"] = state_json(*state);
  if (save_error) payload["saveError"] = *save_error;
  if (link_problem) payload["linkProblem"] = *link_problem;
  sink->emit("account-login", payload);
}

// --- Account ---------------------------------------------------------------

void Account::add_pending_login(std::string verifier, std::int64_t now) {
  // Expired entries and entries dated too far ahead are removed first; the condition is the
  // negation of valid_at for whole seconds. The newest goes to the back, so the cap drops the
  // oldest.
  pending_logins.with([&](std::vector<PendingLogin>& list) {
    std::erase_if(list, [&](const PendingLogin& p) {
      return p.created > now + kPendingLoginFutureSecs || now - p.created > kPendingLoginLifetimeSecs - 1;
    });
    list.push_back({std::move(verifier), now});
    while (list.size() > kMaxPendingLogins) list.erase(list.begin());
  });
}

// Copies are returned so the lock is not held while a request is under way.
std::vector<std::string> Account::pending_verifiers(std::int64_t now) {
  return pending_logins.with([&](std::vector<PendingLogin>& list) {
    std::vector<std::string> out;
    for (const auto& p : list)
      if (valid_at(p, now)) out.push_back(p.verifier);
    return out;
  });
}

void Account::clear_pending_logins() {
  pending_logins.with([](std::vector<PendingLogin>& list) { list.clear(); });
}

// Only a digest of the link is kept. Entries older than kDeepLinkRepeatWindow are dropped first,
// then the same link seen again inside the window returns false and is not recorded twice.
bool Account::note_deep_link(std::string_view link, std::chrono::steady_clock::time_point now) {
  std::string digest = sha256_hex(link);
  return recent_links.with([&](auto& links) {
    std::erase_if(links, [&](const auto& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second) >= kDeepLinkRepeatWindow;
    });
    for (const auto& entry : links)
      if (entry.first == digest) return false;
    links.emplace_back(std::move(digest), now);
    return true;
  });
}

// The in-memory file is changed even when save fails; the failure is only returned.
util::Result<void> Account::store_signed_in(const std::string& email, const std::string& dj_name) {
  return file_.with([&](AccountFile& f) {
    f.email = email;
    f.dj_name = dj_name;
    f.last_state = AccountState{true, email, dj_name};
    return save(f);
  });
}

util::Result<AccountState> Account::complete_login(const HttpApi& api, lib::EventSink* sink,
                                                   const std::string& ticket) {
  const auto now = static_cast<std::int64_t>(now_unix_secs());
  // Every failure but a cancellation is recorded and announced. The ticket
  // itself never reaches a log, a recent error or the account file.
  auto fail = [&](std::string code, util::ErrorCode kind = util::ErrorCode::invalid_input) -> util::Error {
    if (code != kLoginCancelled) {
      record_error(kLoginFailedLead, code, {});
      emit_account_login(sink, kLoginError, code, std::nullopt);
    }
    return util::Error{kind, std::move(code)};
  };

  // Every still-valid verifier is sent, because the service checks the ticket against whichever
  // one its challenge came from.
  const std::vector<std::string> sent = pending_verifiers(now);
  if (sent.empty()) return fail(std::string(kNoPendingLogin));
  const std::string fingerprint = file_.with([](AccountFile& f) { return f.device_fingerprint; });
  const util::Json body = {{"app", kAppTag},
                           {"device_fingerprint", fingerprint},
                           {"instance_name", kInstanceName},
                           {"platform", kServicePlatform},
                           {"ticket", ticket},
                           {"verifiers", sent}};
  const ApiReply reply = api.post_json(api.base + std::string(kAuthCompleteRoute), body);
  if (!reply) return fail(std::string(kNetworkError), util::ErrorCode::network);
  const util::Json& answer = reply->body;
  // Anything but a 200 object with "activated" set to the boolean true fails with the code
  // api_error_code takes from the reply.
  auto activated = answer.is_object() ? answer.find("activated") : answer.end();
  if (reply->status != 200 || !answer.is_object() || activated == answer.end() || !activated->is_boolean() ||
      !activated->get<bool>())
    return fail(api_error_code(*reply));
  auto confirmed = activated_account(answer);
  if (!confirmed) return fail(std::string(kInvalidServerResponse));

  // The check that this sign-in is still pending, the store and the event
  // happen under the pending list's lock in one step: a cancel, a sign-out
  // or another completion either came first (and this one ends silently)
  // or comes after it, never in between, so the state never flips back.
  std::optional<AccountState> stored;
  std::optional<util::Error> not_saved;
  // The pending lock is taken before the file lock here as in sign_out, one order for both.
  pending_logins.with([&](std::vector<PendingLogin>& list) {
    const bool still_pending = std::any_of(list.begin(), list.end(), [&](const PendingLogin& p) {
      // Still pending means a valid entry whose verifier was among those sent; one left by a newer
      // sign-in does not count.
      return valid_at(p, now) && std::find(sent.begin(), sent.end(), p.verifier) != sent.end();
    });
    if (!still_pending) return;
    list.clear();
    if (auto saved = store_signed_in(confirmed->first, confirmed->second); !saved) not_saved = saved.error();
    stored = state();
    emit_account_login(sink, kLoginSignedIn, std::nullopt, stored,
                       not_saved ? std::optional<std::string_view>(not_saved->message) : std::nullopt);
  });
  // A completion overtaken by a cancel or sign-out ends with the cancellation code, which fail
  // neither records nor announces.
  if (!stored) return fail(std::string(kLoginCancelled));
  // Recorded after the lock is released; the sign-in still stands in memory and is returned.
  if (not_saved) record_error(kLoginNotSavedLead, util::report_text(*not_saved), {});
  return *stored;
}

AccountState Account::fetch_status(const HttpApi& api) {
  const auto id = identity();
  // Without an identity no request is made.
  if (!id) return state();
  const util::Json body = {
      {"app", kAppTag}, {"device_fingerprint", id->device_fingerprint}, {"dj_name", id->dj_name}, {"email", id->email}};
  const ApiReply reply = api.post_json(api.base + std::string(kAccountStatusRoute), body);
  auto text_or = [](const util::Json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  // The e-mail check and the change happen under one lock: a sign-out or
  // another account signed in while the request was under way stays. Both
  // changes hold in memory even when the file cannot keep them: what the
  // service says of the session it knows is the truth for this run, and a
  // session it rejected sends nothing more.
  if (reply && reply->status == 200 && reply->body.is_object()) {
    // A field the service leaves out or sends as a non-string keeps the value sent.
    const std::string email = text_or(reply->body, "email", id->email);
    const std::string dj_name = text_or(reply->body, "dj_name", id->dj_name);
    file_.with([&](AccountFile& f) {
      if (!f.email || *f.email != id->email) return;
      f.email = email;
      f.dj_name = dj_name;
      f.last_state = AccountState{true, email, dj_name};
      (void)save(f);
    });
  } else if (is_session_rejected(reply)) {
    file_.with([&](AccountFile& f) {
      if (!f.email || *f.email != id->email) return;
      f.email.reset();
      f.dj_name.reset();
      f.last_state.reset();
      (void)save(f);
    });
  }
  return state();
}

util::Result<AccountState> Account::sign_out() {
  // The pending list's lock, then the file's: a completion that claims the
  // list either stored its sign-in before (and this one signs it out) or
  // finds the list emptied.
  return pending_logins.with([&](std::vector<PendingLogin>& list) -> util::Result<AccountState> {
    // The three fields that make a session; a pending login is kept apart, in the list.
    auto sign_out = [](AccountFile& f) {
      f.email.reset();
      f.dj_name.reset();
      f.last_state.reset();
    };
    auto saved = commit(sign_out);
    if (!saved) {
      // The save failed, but nothing on disk signs the user in (a sign-in
      // that could not be saved, no data folder): the sign-out stands.
      if (session_on_disk_) return saved.error();
      file_.with(sign_out);
    }
    // Emptying the list makes any completion still waiting on the service end as cancelled.
    list.clear();
    return AccountState{};
  });
}

std::vector<std::string> Account::recent_errors_for_report() {
  std::vector<std::string> errors = file_.with([](AccountFile& f) { return f.recent_errors; });
  // An entry of an older file may hold a line break of its own.
  for (auto& e : errors) e = one_line(sanitize_error_text(e, {}));
  return errors;
}

}  // namespace account
