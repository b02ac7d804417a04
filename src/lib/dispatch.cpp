// SPDX-License-Identifier: MIT
#include "lib/dispatch.h"

#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"
#include "util/tasks.h"

namespace lib {
namespace {

constexpr util::Logger kLog{"invoke"};

// The request's one answer. A task dropped before it answered (no thread
// could be started, or it ended some other way) answers from here, so the
// page never waits for ever.
class OneAnswer {
 public:
  OneAnswer(std::string command, Responder respond) : command_(std::move(command)), respond_(std::move(respond)) {}
  OneAnswer(const OneAnswer&) = delete;
  OneAnswer& operator=(const OneAnswer&) = delete;
  ~OneAnswer() {
    if (!answered_.load())
      answer(util::Error{util::ErrorCode::unavailable, fmt::format("command {} ended without an answer", command_)});
  }

  void answer(CommandResult result) {
    if (answered_.exchange(true)) return;
    try {
      respond_(std::move(result));
    } catch (const std::exception& e) {
      kLog("{}: the answer could not be delivered: {}", command_, e.what());
    }
  }

 private:
  std::string command_;
  Responder respond_;
  std::atomic<bool> answered_{false};
};

}  // namespace

bool invoke_handler(const ManagedState& state, InvokeRequest& request, const CommandTable& table) {
  const Command* row = table.find(request.command);
  if (!row) return false;
  auto once = std::make_shared<OneAnswer>(request.command, std::move(request.respond));
  if (row->runs == CommandRuns::direct) {
    once->answer(run_row(*row, state, request.args));
    return true;
  }
  // The row stays valid: tables live until the process ends.
  util::TaskRunner::process().spawn(
      "command " + request.command,
      [once, row, &state, args = std::move(request.args)]() { once->answer(run_row(*row, state, args)); });
  return true;
}

}  // namespace lib
