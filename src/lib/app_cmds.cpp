// SPDX-License-Identifier: MIT
#include "lib/app_cmds.h"

#include <sys/stat.h>

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "account/http_api.h"
#include "lib/app_info.h"
#include "lib/jobs.h"
#include "lib/pending_hooks.h"
#include "mcp/tools/assistant_start.h"
#include "util/log.h"
#include "util/random.h"
#include "util/text.h"

namespace lib {
namespace {

constexpr util::Logger kLog{"open_url"};
constexpr util::Logger kExplorerLog{"open_in_explorer"};

// Lets unique_ptr free the CURLU handle with curl_url_cleanup on every early return of
// checked_https_url.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Owns a string that curl_url_get allocated and frees it with curl_free at scope exit, so url_part
// can copy it out and return without leaking.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  CurlText out;
  // curl_url_get fails for a part the address lacks, so nullopt here means the part is absent; the
  // user, password, options and port checks rely on that to detect presence.
  if (curl_url_get(url, part, &out.text, 0) != CURLUE_OK || !out.text) return std::nullopt;
  return std::string(out.text);
}

bool has_unsafe_characters(std::string_view text) {
  for (char32_t c : util::to_code_points(text)) {
    // Control characters below 0x20, the C1 range 0x7f to 0x9f, the backslash and any Unicode
    // space each refuse the whole text; one occurrence is enough.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == U'\\' || util::is_unicode_space(c)) return true;
  }
  return false;
}

// The host of the service's built-in base address.
std::string service_host() {
  std::string_view base = account::kServiceBase;
  base.remove_prefix(base.find("://") + 3);
  return std::string(base.substr(0, base.find('/')));
}

util::Error opener_failed(const util::Error& e) {
  // Shared by open_url and open_update_download: the opener's message gets the "open_url: " prefix
  // under the process code.
  return util::Error{util::ErrorCode::process, "open_url: " + e.message};
}

}  // namespace

std::optional<std::string> checked_https_url(std::string_view url, std::initializer_list<std::string_view> hosts) {
  if (!util::is_valid_utf8(url) || has_unsafe_characters(url)) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  // Without a scheme the text is no absolute address.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || util::ascii_lower(*scheme) != "https") return std::nullopt;
  // Mere presence of any of these parts refuses the address, so even an explicit ":443" is
  // rejected.
  if (url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD) ||
      url_part(parsed.get(), CURLUPART_OPTIONS) || url_part(parsed.get(), CURLUPART_PORT))
    return std::nullopt;
  const auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  const std::string lower_host = util::ascii_lower(*host);
  bool allowed = false;
  // Hosts must match exactly after lowering; a subdomain of an allowed host is refused unless it
  // is listed itself.
  for (auto h : hosts) allowed = allowed || lower_host == h;
  if (!allowed) return std::nullopt;
  // The browser gets the parser's own serialisation, never the text as
  // received, so that what was checked is what opens.
  return url_part(parsed.get(), CURLUPART_URL);
}

util::Result<void> open_url(Opener& opener, std::string_view url) {
  const std::string www = fmt::format("www.{}", kMakerSite);
  // Only the bare site and its www form are accepted here.
  const auto checked = checked_https_url(url, {kMakerSite, www});
  if (!checked) return util::Error{util::ErrorCode::invalid_input, std::string(kUrlNotAllowed)};
  if (auto r = opener.open_url(*checked); !r) {
    kLog("{}", r.error().message);
    return opener_failed(r.error());
  }
  return {};
}

std::string update_download_target(const std::optional<std::string>& url) {
  if (url) {
    const std::string www = fmt::format("www.{}", kMakerSite);
    // The same host extraction as service_host, applied to the update endpoint.
    const std::string update_host = [] {
      std::string_view e = kUpdateEndpoint;
      e.remove_prefix(e.find("://") + 3);
      return std::string(e.substr(0, e.find('/')));
    }();
    const std::string api_host = service_host();
    if (auto checked = checked_https_url(*url, {kMakerSite, www, update_host, api_host})) return *checked;
  }
  // Reached when no address was given or it failed the check, so the opener is never handed an
  // unchecked address.
  return std::string(kMakerHomePage);
}

util::Result<void> open_update_download(Opener& opener, const std::optional<std::string>& url) {
  if (auto r = opener.open_url(update_download_target(url)); !r) {
    kLog("{}", r.error().message);
    return opener_failed(r.error());
  }
  return {};
}

util::Result<void> open_in_explorer(Opener& opener, std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // stat follows symbolic links, so a link to a folder opens as a folder; a path stat cannot read,
  // missing or not permitted, is reported as not existing.
  if (::stat(p.c_str(), &st) != 0)
    return util::Error{util::ErrorCode::not_found, fmt::format("Path does not exist: {}", path)};
  // Only a folder is opened; a file (or anything else that is not a folder)
  // is shown in its folder, so no program ever runs on the user's file.
  const bool folder = S_ISDIR(st.st_mode);
  auto r = folder ? opener.open_folder(p) : opener.reveal_file(p);
  // Only the opener's not_found gets the message naming the folder; any other failure passes the
  // opener's own text under the process code.
  if (!r && r.error().code == util::ErrorCode::not_found) {
    // GIO's own text is English and gives nothing to act on: the answer
    // names the folder, for the user to open by hand.
    const auto where = folder ? std::filesystem::path(p) : std::filesystem::path(p).parent_path();
    kExplorerLog("{}", r.error().message);
    return util::Error{util::ErrorCode::not_found, fmt::format(kNoFolderProgram, where.string())};
  }
  if (!r) return util::Error{util::ErrorCode::process, r.error().message};
  return {};
}

std::string updater_log_text(std::string_view message) {
  std::u32string out;
  // Set when a run of spaces follows some text; leading spaces leave it false because out is still
  // empty, and trailing spaces never emit a blank.
  bool pending_blank = false;
  for (char32_t c : util::to_code_points(util::utf8_lossy(message))) {
    if (util::is_unicode_space(c)) {
      pending_blank = !out.empty();
      continue;
    }
    // The 200 limit counts code points, not bytes; "a \t\n b" becomes "a b".
    if (out.size() >= 200) break;
    if (pending_blank) {
      out.push_back(U' ');
      pending_blank = false;
      // The blank itself may reach the limit, and then the text ends on that blank.
      if (out.size() >= 200) break;
    }
    out.push_back(c);
  }
  return util::to_utf8(out);
}

void updater_log(account::Account& account, std::string_view message) {
  // The recent errors get the cleaned text behind the prefix "actualizador: ".
  account.record_error("actualizador: " + updater_log_text(message), {});
}

util::OrderedJson settings_get(account::Account& account) { return account::to_json(account.consents()); }

util::Result<void> settings_set(account::Account& account, const util::OrderedJson& settings) {
  // Parsing comes before commit, so invalid settings return their error without touching the
  // account.
  auto parsed = account::settings_from_json(settings);
  if (!parsed) return parsed.error();
  // The consents change only once account.json holds them: a refused save
  // leaves what the telemetry gate reads, and the file, as they were.
  auto saved = account.commit([&](account::AccountFile& file) { file.settings = *parsed; });
  if (!saved) account.record_error(kSettingNotSavedLead, util::report_text(saved.error()), {});
  return saved;
}

util::Result<std::string> retry_ai_job(const ManagedState& state, const AppState& app, std::string_view job_id) {
  // The id is trimmed of Unicode space before lookup, so a pasted id with stray blanks still
  // matches.
  const std::string id(util::trim_unicode_space(job_id));
  const auto record = find_job(*app.job_queue, id);
  // Only a failed assistant job that still holds both its request and its requester can be
  // retried.
  if (!record || !record->ai || record->status != JobStatus::failed || !record->request || !record->requester)
    return util::Error{util::ErrorCode::invalid_input, std::string(kRetryRefused)};
  auto uuid = util::random_uuid_v4();
  if (!uuid) return uuid.error();
  // Each retry gets a fresh id, "sep-" plus a random v4 UUID; the failed job's id is passed along
  // to begin_separation.
  std::string new_id = "sep-" + *uuid;
  // begin_separation answers an optional refusal; a refusal comes back as unavailable with its
  // message.
  if (auto refused = begin_separation(state, *record->request, new_id, *record->requester, id))
    return util::Error{util::ErrorCode::unavailable, refused->message};
  return new_id;
}

}  // namespace lib
