// SPDX-License-Identifier: MIT
#include "account_cmds/sign_in.h"

#include <vector>

#include "account/clock.h"
#include "account/sign_in.h"
#include "lib/app_info.h"
#include "util/log.h"
#include "util/text.h"

namespace account_cmds {
namespace {

constexpr util::Logger kLog{"sign-in"};
constexpr std::string_view kNoOpener = "no browser opener";

// Why the browser, once the user has signed in, cannot hand the link back:
// the sign-in would wait for ever, so the page says so at once.
std::optional<std::string_view> link_problem(lib::Opener& opener) {
  switch (opener.link_handler(lib::kDeepLinkScheme)) {
    case lib::Opener::LinkHandler::not_indexed:
      kLog("the desktop names no program for {}: links (no MIME cache)", lib::kDeepLinkScheme);
      return account::kLinkNotIndexed;
    case lib::Opener::LinkHandler::none:
      kLog("no desktop entry takes {}: links", lib::kDeepLinkScheme);
      return account::kNoLinkHandler;
    case lib::Opener::LinkHandler::known:
      break;
  }
  return std::nullopt;
}

}  // namespace

util::Result<void> account_login(account::Account& account, const account::HttpApi& api, lib::Opener* opener,
                                 lib::EventSink* sink, std::string_view provider) {
  const auto now = static_cast<std::int64_t>(account::now_unix_secs());
  if (!account::is_provider(provider))
    return util::Error{util::ErrorCode::invalid_input, std::string(account::kUnknownProvider)};
  auto verifier = account::make_verifier();
  if (!verifier) return verifier.error();
  const std::string page =
      account::sign_in_page(api.base, provider, account::sha256_hex(*verifier));
  account.add_pending_login(std::move(*verifier), now);
  auto opened = opener ? opener->open_url(page)
                       : util::Result<void>(util::Error{util::ErrorCode::unavailable, std::string(kNoOpener)});
  if (opened) {
    account::emit_account_login(sink, account::kLoginWaiting, std::nullopt, std::nullopt, std::nullopt,
                                link_problem(*opener));
    return {};
  }
  // No browser: nothing may stay pending.
  account.clear_pending_logins();
  const std::string error = std::string(account::kOpenBrowserFailed) + opened.error().message;
  account.record_error(account::kLoginFailedLead, error, {});
  account::emit_account_login(sink, account::kLoginError, error, std::nullopt);
  return util::Error{util::ErrorCode::unavailable, error};
}

void account_cancel_login(account::Account& account, lib::EventSink* sink) {
  // Under the list's lock, so that a completion that claims the list either
  // signs in before "cancelled" goes out or finds nothing left.
  account.pending_logins.with([&](std::vector<account::PendingLogin>& list) {
    list.clear();
    account::emit_account_login(sink, account::kLoginCancelledStatus, std::nullopt, std::nullopt);
  });
}

std::size_t handle_deep_links(const lib::ManagedState& app, std::span<const std::string> urls,
                              util::TaskRunner& tasks) {
  auto account = app.try_get<account::Account>();
  auto api = app.try_get<account::HttpApi>();
  if (!account || !api) return 0;
  auto sink = app.try_get<lib::EventSink>();
  std::size_t taken = 0;
  for (const std::string& url : urls) {
    auto ticket = account::sign_in_ticket(url);
    if (!ticket || util::trim_unicode_space(*ticket).empty()) continue;
    if (!account->note_deep_link(url, std::chrono::steady_clock::now())) continue;
    ++taken;
    // The ticket stays out of the log: it is a one-time credential.
    const bool started = tasks.spawn("sign-in completion", [account, api, sink, ticket = std::move(*ticket)] {
      (void)account->complete_login(*api, sink.get(), ticket);
    });
    if (!started) kLog("the completion could not be started");
  }
  return taken;
}

std::size_t handle_deep_link(const lib::ManagedState& app, std::string_view url, util::TaskRunner& tasks) {
  const std::string one[] = {std::string(url)};
  return handle_deep_links(app, one, tasks);
}

}  // namespace account_cmds
