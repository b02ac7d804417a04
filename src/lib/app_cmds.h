// SPDX-License-Identifier: MIT
// Bodies of the short commands that run inside the dispatcher: opening the
// maker's pages and the user's folders, the updater's log line, the
// consents, the engine download flags and the retry of an assistant's job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "lib/shell_hooks.h"
#include "lib/state.h"
#include "util/error.h"
#include "util/json_read.h"

namespace lib {

inline constexpr std::string_view kUrlNotAllowed = "url_not_allowed";
inline constexpr std::string_view kRetryRefused = "Este pedido ya no se puede reintentar. Pídeselo otra vez a tu IA.";

// The address re-serialised by the URL parser when it is an https address
// without user name, password or explicit port whose host (case-insensitive)
// is one of `hosts`; none otherwise. Text holding white space, control
// characters or a backslash is refused before parsing: those are where
// parsers disagree about what the address means.
std::optional<std::string> checked_https_url(std::string_view url, std::initializer_list<std::string_view> hosts);

// open_url: only the maker's site (and its www form); error "url_not_allowed",
// or "open_url: " and the opener's description.
util::Result<void> open_url(Opener& opener, std::string_view url);

// open_update_download: the address when it is on the maker's site, its
// update service or its web service; else the site's home page.
util::Result<void> open_update_download(Opener& opener, const std::optional<std::string>& url);
std::string update_download_target(const std::optional<std::string>& url);

// open_in_explorer: a folder opens in the file manager; anything else is
// shown selected in its folder and never opened. Error "Path does not
// exist: <path>" when the path cannot be looked at, and kNoFolderProgram
// with the folder (the path, or a file's folder) when the desktop has no
// program for folders.
inline constexpr const char* kNoFolderProgram =
    "no se encontró ningún programa para abrir carpetas; abre a mano la carpeta {}";
util::Result<void> open_in_explorer(Opener& opener, std::string_view path);

// The updater's failure text with white space runs collapsed to one blank,
// cut to 200 characters.
std::string updater_log_text(std::string_view message);
void updater_log(account::Account& account, std::string_view message);

util::OrderedJson settings_get(account::Account& account);
// Before a refused save's reason in the recent errors (the page's words),
// in place of a bare "settings: ".
inline constexpr std::string_view kSettingNotSavedLead = "No se pudo guardar el ajuste: ";
// A missing member takes its default, not its current value. A failed save
// answers its error (the Spanish sentence naming the data folder for a full
// disk or a folder that cannot be written) and changes nothing, in memory or
// on disk: nothing is ever sent under a consent the user could not keep. The
// system's words go to the recent errors.
util::Result<void> settings_set(account::Account& account, const util::OrderedJson& settings);

// retry_ai_job: the new job's id, or the refusal / the start's message.
util::Result<std::string> retry_ai_job(const ManagedState& state, const AppState& app, std::string_view job_id);

}  // namespace lib
