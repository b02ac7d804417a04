// SPDX-License-Identifier: MIT
// Stand-ins for the entry points of pending_hooks.h whose modules are not in
// this tree yet.
#include "lib/pending_hooks.h"

#include "util/log.h"

namespace lib {
namespace {
constexpr util::Logger kLog{"pending"};
}  // namespace

util::Result<void> start_bridge(ManagedState&, const std::filesystem::path&) {
  kLog("the assistant bridge is not available in this build");
  return {};
}

void remove_bridge_file(const ManagedState&) {}

// Only an assistant's start registers jobs that can be retried, so without
// the bridge this is never reached with a retryable job.
std::optional<ToolError> begin_separation(const ManagedState&, SeparateRequest, std::string, std::string,
                                          std::optional<std::string>) {
  return ToolError::make("unavailable", "Este pedido ya no se puede reintentar. Pídeselo otra vez a tu IA.");
}

}  // namespace lib
