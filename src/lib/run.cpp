// SPDX-License-Identifier: MIT
#include "lib/run.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/http_api.h"
#include "lib/asset_scope.h"
#include "lib/command_line.h"
#include "lib/start_report.h"
#include "mcp/connect/cleanup.h"
#include "mcp/host/server.h"
#include "platform/engine.h"
#include "platform/paths.h"
#include "util/log.h"

namespace lib {
namespace {

// Start-up failures that leave nothing to run with.
[[noreturn]] void fatal(std::string_view what) {
  util::write_line(fmt::format("trako-kovi: fatal: {}", what));
  std::exit(101);
}

}  // namespace

ManagedState& managed_state() {
  static ManagedState state;
  return state;
}

void register_managed_state(ManagedState& state, account::HttpApi api, const platform::EnginePaths& engine,
                            const std::filesystem::path& engine_home) {
  // One AppState, which the EngineManager shares rather than copies.
  auto app = std::make_shared<AppState>(AppState::from_engine(engine, engine_home));
  state.manage(std::make_shared<account::HttpApi>(std::move(api)));
  state.manage(std::make_shared<EngineManager>(engine_home, app));
  state.manage(std::make_shared<WaveformDecoder>());
  state.manage(std::move(app));
}

util::Result<platform::EnginePaths> start_core(ManagedState& state) {
  // The engine; without it the application still starts, and separations
  // fail on the job road.
  const auto inputs = platform::EngineInputs::from_process();
  // As the user started the program: what every child gets of the web
  // view's heap settings, and what a restart runs with.
  platform::keep_start_environment(inputs.env);
  platform::EnginePaths engine;
  std::optional<std::string> resolution_error;
  if (auto found = platform::resolve_engine(inputs)) {
    engine = std::move(*found);
  } else {
    resolution_error = found.error().message;
    util::write_line(*resolution_error);
    engine = platform::degraded_engine_paths(inputs);
  }
  if (engine.jobs_dir_error) {
    util::write_line(*engine.jobs_dir_error);
    resolution_error = engine.jobs_dir_error;
  }

  // Set before any other thread exists, so that every worker inherits it.
  if (auto r = platform::apply_to_process(platform::worker_environment(engine, inputs.env)); !r) return r.error();
  // And the web view's processes, which take their heap settings from it;
  // every other child gets the user's own value (keep_start_environment).
  if (auto r = platform::apply_to_process(platform::web_heap_environment(inputs.env)); !r) return r.error();

  // The changes above touch none of the variables the data home depends on.
  // A data home in a temporary folder that another user owns is not used:
  // the application would run the interpreter found there. Nothing is then
  // found in it, installed into it or started from it.
  std::filesystem::path engine_home = platform::kUnusableEngineHome;
  if (auto home = platform::engine_home(inputs.env)) {
    engine_home = std::move(*home);
  } else if (home.error().message != resolution_error) {
    util::write_line(home.error().message);
  }

  auto api = account::HttpApi::create(inputs.env);
  if (!api) return util::Error{util::ErrorCode::unavailable, "http client"};

  // The shell's facilities come before the managed state; the asset scope
  // is the one of them the core itself widens.
  state.manage<AssetScope>(std::make_shared<CanonicalAssetScope>());
  register_managed_state(state, std::move(*api), engine, engine_home);
  return engine;
}

void run(int argc, char** argv, ShellMain shell_main) {
  // Standard error may be a pipe whose reader has gone (an assistant that
  // started us and closed it): a write must fail with EPIPE, which the log
  // code expects, not end the process. Children start with the default.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const Launch launch = read_command_line(args);
  if (launch.kind == LaunchKind::mcp) std::exit(mcp::host::run());
  if (launch.kind == LaunchKind::uninstall_cleanup) {
    mcp::connect::uninstall_cleanup();
    std::exit(0);
  }

  // Before the environment is kept for the children and for a restart.
  take_start_report();
  auto engine = start_core(managed_state());
  if (!engine) fatal(engine.error().message);

  util::write_line(fmt::format("trako-kovi: engine in {}", engine->engine_folder.string()));
  std::exit(shell_main(managed_state(), args));
}

}  // namespace lib
