// SPDX-License-Identifier: MIT
// The account commands of browser sign-in and the one entry point of the
// sign-in deep links ("trakokovi://oauth?ticket=..."), which the shell calls
// for a link the desktop hands it and for a second start's arguments.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "account/account.h"
#include "account/http_api.h"
#include "lib/shell_hooks.h"
#include "lib/state.h"
#include "util/error.h"
#include "util/tasks.h"

namespace account_cmds {

// Starts a sign-in with "microsoft" or "google": a new verifier among the
// pending sign-ins, the provider's sign-in page opened in the browser and
// "waiting" emitted (with "linkProblem" when the desktop cannot hand the
// sign-in link back to the app). Errors: "unknown_provider" (nothing else
// happens), or "open_browser_failed: <reason>" (the pending sign-ins are
// dropped, the error recorded and emitted). Without an opener the browser
// cannot open.
util::Result<void> account_login(account::Account& account, const account::HttpApi& api, lib::Opener* opener,
                                 lib::EventSink* sink, std::string_view provider);

// Forgets the pending sign-ins and emits "cancelled"; a completion under way
// then ends silently.
void account_cancel_login(account::Account& account, lib::EventSink* sink);

// For each sign-in link among `urls` with a ticket that is not blank and
// that was not handed over in the last 5 s, starts the completion as a task
// of `tasks` without waiting for it. Other texts are skipped. Answers how
// many links were taken; the shell brings the main window forward when any
// was. Before set-up has registered the account nothing is taken.
std::size_t handle_deep_links(const lib::ManagedState& app, std::span<const std::string> urls,
                              util::TaskRunner& tasks = util::TaskRunner::process());
std::size_t handle_deep_link(const lib::ManagedState& app, std::string_view url,
                             util::TaskRunner& tasks = util::TaskRunner::process());

}  // namespace account_cmds
