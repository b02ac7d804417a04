// SPDX-License-Identifier: MIT
// The application's bridge: the assistant tools served over the listener,
// and the run's token kept for the exit.
#include "mcp/bridge/bridge.h"
#include "mcp/bridge/server.h"
#include "mcp/tools/tools.h"

namespace lib {
namespace {

// What the exit needs to stop the bridge and recognise this run's file.
struct BridgeRegistration {
  std::filesystem::path data_dir;
  mcp::bridge::BridgeRun run;
};

}  // namespace

mcp::bridge::ToolHandler assistant_tools(const ManagedState& state) {
  // The managed state lives as long as the process, as does the listener.
  const ManagedState* app = &state;
  return [app](const std::string& tool, const nlohmann::ordered_json& arguments,
               const std::optional<std::string>& client) { return mcp::tools::execute(*app, tool, arguments, client); };
}

util::Result<void> start_bridge(ManagedState& state, const std::filesystem::path& data_dir,
                                mcp::bridge::ToolHandler handler) {
  auto run = mcp::bridge::start_server(data_dir, handler ? std::move(handler) : assistant_tools(state));
  if (!run) return run.error();
  state.manage(std::make_shared<BridgeRegistration>(BridgeRegistration{data_dir, *run}));
  return {};
}

void remove_bridge_file(const ManagedState& state) {
  if (auto registration = state.try_get<BridgeRegistration>()) {
    mcp::bridge::stop_server(registration->run);
    mcp::bridge::remove_bridge_file(registration->data_dir, registration->run.token);
  }
}

util::Result<bool> restore_bridge_file(const ManagedState& state) {
  auto registration = state.try_get<BridgeRegistration>();
  if (!registration) return false;
  return mcp::bridge::restore_bridge_file(registration->data_dir, registration->run);
}

}  // namespace lib
