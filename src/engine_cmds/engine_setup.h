// SPDX-License-Identifier: MIT
// The first-run screen's commands: engine_status (is the engine installed,
// which variant this machine needs, what is missing, what the machine looks
// like) and engine_install (the background install of the variant's
// packages, reported as "engine-progress" events).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "account/account.h"
#include "account/http_api.h"
#include "engine/catalog.h"
#include "engine/hardware.h"
#include "lib/shell_hooks.h"
#include "lib/state.h"
#include "util/error.h"
#include "util/json_read.h"
#include "util/tasks.h"

namespace engine_cmds {

inline constexpr std::string_view kAlreadyDownloading = "Ya se está descargando el motor.";

// The engine_status reply: installed, variant, missing, hardware, and
// unsupported only when the catalog has no engine for this machine. The
// downloaded engine is installed when every file of the variant's install
// in `catalog` is installed with its checksum; with no catalog, or one
// without an engine for this machine, when its engine package is. Else an
// interpreter `python` found at start-up is, unless a downloaded engine
// (which the worker would run) is there.
util::OrderedJson status_json(const std::filesystem::path& engine_home, const std::filesystem::path& python,
                              const engine::HardwareInfo& hardware, const std::optional<engine::Catalog>& catalog);

// engine_status. Never fails: a catalog that cannot be had counts as none.
// The engine is judged by the stored catalog; only when that finds it not
// installed is a catalog fetched (signed in) for the missing files.
// Blocks on the hardware probe and the service.
util::OrderedJson engine_status(lib::EngineManager& engine, account::Account* account, const account::HttpApi* api);

// What an install run works with; the shared handles keep it alive after
// the command has answered.
struct InstallTaskState {
  std::shared_ptr<lib::EngineManager> engine;
  std::shared_ptr<account::HttpApi> api;
  std::shared_ptr<account::Account> account;  // may be null: failures are then not recorded
  std::shared_ptr<lib::EventSink> sink;       // may be null: events go nowhere
};

// One install run to its end: the hardware probe, the download claim, a
// fresh catalog, the variant's entries through the install driver, and a
// final "done" event; a failed run is kept in the account file.
void install_task(const InstallTaskState& state, const engine::EngineClient& client);

// engine_install: refuses while a download runs or nobody is signed in,
// else clears the pause and cancel requests, starts install_task on `tasks`
// and returns at once.
util::Result<void> engine_install(const InstallTaskState& state, util::TaskRunner& tasks = util::TaskRunner::process());

// engine_cancel: asks the running download to stop. With none running (the
// install is paused, or its task has not reached the download yet) the
// cancel is done here: every part file goes and the "cancelled" event is
// sent at once. The request stays set, so that a task still on its way
// ends cancelled as well; the next engine_install clears it.
void engine_cancel(lib::EngineManager& engine, lib::EventSink* sink);

}  // namespace engine_cmds
