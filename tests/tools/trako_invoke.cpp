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
#include <mutex>
#include <string>
#include <string_view>

#include "lib/command_table.h"
#include "lib/run.h"
#include "lib/setup.h"
#include "lib/shell_hooks.h"
#include "platform/environment.h"
#include "util/json_read.h"
#include "util/tasks.h"

namespace {

std::mutex out_mutex;

void print_line(const util::OrderedJson& line) {
  std::lock_guard lock(out_mutex);
  const std::string text = line.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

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

// Stands in for the desktop's browser and file manager.
class PrintingOpener final : public lib::Opener {
 public:
  util::Result<void> open_url(std::string_view url) override { return print("url", std::string(url)); }
  util::Result<void> open_folder(const std::filesystem::path& folder) override { return print("folder", folder); }
  util::Result<void> reveal_file(const std::filesystem::path& file) override { return print("reveal", file); }

 private:
  static util::Result<void> print(std::string_view kind, const std::string& target) {
    util::OrderedJson line = util::OrderedJson::object();
    line["open"] = std::string(kind);
    line["target"] = target;
    print_line(line);
    return {};
  }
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
  if (auto engine = lib::start_core(state); !engine) {
    std::fprintf(stderr, "trako-invoke: start-up: %s\n", engine.error().message.c_str());
    return 2;
  }
  state.manage<lib::EventSink>(std::make_shared<PrintingSink>());
  state.manage<lib::Opener>(std::make_shared<PrintingOpener>());
  lib::register_account(state, platform::Environment::from_process());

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
