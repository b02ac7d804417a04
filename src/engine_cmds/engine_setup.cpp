// SPDX-License-Identifier: MIT
#include "engine_cmds/engine_setup.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "engine/install.h"
#include "engine/installed.h"
#include "util/fs.h"
#include "util/log.h"

namespace engine_cmds {
namespace {

constexpr util::Logger kLog{"engine-setup"};

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string catalog_key(const lib::EngineManager& engine) {
  return engine.download_config.catalog_key.value_or(engine::updater_public_key().value_or(""));
}

// A cancel with no download running: the part files of every entry go, as
// the driver's own cancel removes those of its run.
void end_cancelled(const lib::EngineManager& engine, lib::EventSink* sink) {
  engine::remove_part_files(engine.engine_home);
  engine::emit_engine_progress(sink, engine::EngineProgress{"", 0, 0, "cancelled", std::nullopt});
}

// The names of the variant's install (catalog order) not installed with
// their checksum.
std::vector<std::string> missing_files(const std::filesystem::path& engine_home, const engine::Catalog& catalog,
                                       std::string_view variant) {
  const engine::Installed installed = engine::load_installed(engine_home).value_or(engine::Installed{});
  std::vector<std::string> missing;
  for (const auto& e : engine::variant_files(catalog.files, variant))
    if (!engine::installed_matches(installed, e)) missing.push_back(e.name);
  return missing;
}

bool engine_complete(const std::filesystem::path& engine_home, const std::optional<engine::Catalog>& catalog) {
  if (!engine::engine_installed(engine_home)) return false;
  // The engine package alone is no engine that can separate: a run cut
  // while the models downloaded left one without them. The catalog names
  // what the variant's install holds; without one (or with no engine of
  // this machine in it) the engine package decides, as it always did.
  if (!catalog) return true;
  auto variant = engine::pick_variant(catalog);
  return !variant || missing_files(engine_home, *catalog, *variant).empty();
}

}  // namespace

util::OrderedJson status_json(const std::filesystem::path& engine_home, const std::filesystem::path& python,
                              const engine::HardwareInfo& hardware, const std::optional<engine::Catalog>& catalog) {
  util::OrderedJson reply = util::OrderedJson::object();
  std::optional<std::string> unsupported;
  if (engine_complete(engine_home, catalog)) {
    auto installed = engine::load_installed(engine_home);
    reply["installed"] = true;
    reply["variant"] = installed && installed->variant ? util::OrderedJson(*installed->variant) : nullptr;
    reply["missing"] = util::OrderedJson::array();
  } else if (!engine::engine_installed(engine_home) && util::is_file(python)) {
    // An engine found at start-up (the install configuration, a runtime
    // folder). A downloaded engine, even an incomplete one, is the one the
    // worker runs, so it is not this.
    reply["installed"] = true;
    reply["variant"] = nullptr;
    reply["missing"] = util::OrderedJson::array();
  } else {
    reply["installed"] = false;
    auto variant = engine::pick_variant(catalog);
    util::OrderedJson missing = util::OrderedJson::array();
    if (!variant) {
      reply["variant"] = nullptr;
      unsupported = variant.error().message;
    } else {
      reply["variant"] = *variant;
      if (catalog)
        for (auto& name : missing_files(engine_home, *catalog, *variant)) missing.push_back(std::move(name));
    }
    reply["missing"] = std::move(missing);
  }
  reply["hardware"] = engine::hardware_json(hardware);
  if (unsupported) reply["unsupported"] = *unsupported;
  return reply;
}

util::OrderedJson engine_status(lib::EngineManager& engine, account::Account* account, const account::HttpApi* api) {
  const engine::HardwareInfo hardware = engine::probe_hardware(engine);
  const std::filesystem::path python = engine.app->python;
  const std::string key = catalog_key(engine);
  // The engine is judged by the stored catalog, what the last install ran
  // with; only an engine that is not complete by it fetches another. An
  // interpreter named by the user runs the worker instead of the downloaded
  // engine's, whose files then do not matter.
  std::optional<engine::Catalog> catalog = engine::load_signed_catalog(engine.engine_home, key);
  util::OrderedJson first =
      status_json(engine.engine_home, python, hardware, engine.app->python_override ? std::nullopt : catalog);
  if (first["installed"] == true) return first;

  auto client = account && api ? engine::engine_client(engine, *account, *api)
                               : util::Result<engine::EngineClient>(util::Error{util::ErrorCode::invalid_input, ""});
  if (client) {
    auto fetched = engine::fetch_catalog(*client, *api);
    if (fetched) catalog = std::move(*fetched);
    else kLog("catalog: {}", fetched.error().message);
  }
  return status_json(engine.engine_home, python, hardware, catalog);
}

void install_task(const InstallTaskState& state, const engine::EngineClient& client) {
  lib::EngineManager& engine = *state.engine;
  lib::EventSink* sink = state.sink.get();
  // Fills the hardware cache for later status queries; the run does not need it.
  (void)engine::probe_hardware(engine);
  const auto start = std::chrono::steady_clock::now();

  auto failure = [&]() -> std::optional<std::string> {
    engine::DownloadClaim claim(engine.download_active);
    if (!claim.taken()) {
      // Held for a moment by a cancel of this very run: it ends, no failure.
      if (engine.download_control.cancel_requested.load()) return std::nullopt;
      return std::string(kAlreadyDownloading);
    }
    // The requests were cleared by engine_install; one set since then came
    // from the user while this run was starting. A cancel ends it here.
    if (engine.download_control.cancel_requested.load()) {
      end_cancelled(engine, sink);
      return std::nullopt;
    }

    auto catalog = engine::fetch_catalog(client, *state.api);
    if (!catalog) return engine::emit_file_error(sink, "", 0, catalog.error().message);
    auto variant = engine::pick_variant(*catalog);
    if (!variant) return engine::emit_file_error(sink, "", 0, variant.error().message);
    const auto entries = engine::variant_files(catalog->files, *variant);
    auto outcome = engine::install_engine(client, *state.api, entries, engine.download_control, sink);
    // The event showed the message; the account keeps the system's words too.
    if (!outcome) return util::report_text(outcome.error());
    if (*outcome == engine::InstallOutcome::finished)
      engine::emit_engine_progress(sink, engine::EngineProgress{"", 0, 0, "done", std::nullopt});
    return std::nullopt;
  }();

  if (failure && state.account)
    state.account->record_failed_job("engine_install", std::nullopt, elapsed_ms(start), *failure, {});
}

util::Result<void> engine_install(const InstallTaskState& state, util::TaskRunner& tasks) {
  if (state.engine->download_active.load(std::memory_order_acquire))
    return util::Error{util::ErrorCode::unavailable, std::string(kAlreadyDownloading)};
  auto client = engine::engine_client(*state.engine, *state.account, *state.api);
  if (!client) return client.error();
  // Cleared here rather than once the task holds the download: a pause or
  // cancel asked for while the task probes the hardware then still counts.
  state.engine->download_control.pause_requested.store(false, std::memory_order_release);
  state.engine->download_control.cancel_requested.store(false, std::memory_order_release);
  if (!tasks.spawn("engine-install", [state, client = std::move(*client)] { install_task(state, client); }))
    return util::Error{util::ErrorCode::unavailable, "No se pudo iniciar la instalación del motor."};
  return {};
}

void engine_cancel(lib::EngineManager& engine, lib::EventSink* sink) {
  engine.download_control.cancel_requested.store(true);
  // A running download sees the request and ends its run itself.
  engine::DownloadClaim claim(engine.download_active);
  if (claim.taken()) end_cancelled(engine, sink);
}

}  // namespace engine_cmds
