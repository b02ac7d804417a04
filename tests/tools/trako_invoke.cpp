// SPDX-License-Identifier: MIT
// Test-only command runner: `trako-invoke COMMAND 'JSON-ARGS'`. Sets up the
// managed state as the program's start-up and set-up step do (same
// environment variables, same folders), runs the command's body, prints each
// event as {"event": NAME, "payload": ...} and each thing the desktop would
// open as {"open": KIND, "target": ...} on its own line, waits for the
// tasks the body started, then prints {"reply": ...} and exits 0, or
// {"error": TEXT} and exits 1. Usage errors exit 2. Not shipped.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "lib/command_table.h"
#include "printing_state.h"
#include "util/json_read.h"
#include "util/tasks.h"

namespace {

using test_tools::print_line;

class PrintingSink final : public lib::EventSink {
 public:
  void emit(std::string_view event, const util::Json& payload) override {
    util::OrderedJson line = util::OrderedJson::object();
    line["event"] = std::string(event);
    line["payload"] = util::OrderedJson::parse(payload.dump());
    print_line(line);
  }
  void refresh_activity() override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: trako-invoke COMMAND ['JSON-ARGS']\n");
    return 2;
  }
  auto args = util::read_json(argc == 3 ? std::string_view(argv[2]) : std::string_view("{}"));
  if (!args) {
    std::fprintf(stderr, "trako-invoke: arguments: %s\n", args.error().message.c_str());
    return 2;
  }

  auto& state = lib::managed_state();
  if (!test_tools::start_state(state, "trako-invoke", std::make_shared<PrintingSink>())) return 2;

  auto result = lib::run_command(state, argv[1], *args);
  util::TaskRunner::process().wait_idle(std::chrono::hours(1));

  util::OrderedJson line = util::OrderedJson::object();
  if (!result) {
    line["error"] = lib::command_not_found(argv[1]);
  } else if (!*result) {
    line["error"] = result->error().message;
  } else {
    line["reply"] = result->value();
  }
  print_line(line);
  return line.contains("reply") ? 0 : 1;
}
