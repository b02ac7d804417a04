// SPDX-License-Identifier: MIT
// What the test-only command hosts share: their one-JSON-line-per-message
// output, an opener that prints what the desktop would open, and the managed
// state set up as the program's start-up does. Not shipped.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/run.h"
#include "lib/setup.h"
#include "lib/shell_hooks.h"
#include "platform/environment.h"
#include "util/json_read.h"

namespace test_tools {

// Writes line as one line of standard output; safe from any thread.
inline void print_line(const util::OrderedJson& line) {
  static std::mutex out_mutex;
  std::lock_guard lock(out_mutex);
  const std::string text = line.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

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

// Starts the core as the program does (same environment variables, same
// folders), with sink for the events, the printing opener and the account.
// On failure prints "PROGRAM: start-up: ..." and answers false.
inline bool start_state(lib::ManagedState& state, std::string_view program, std::shared_ptr<lib::EventSink> sink) {
  if (auto engine = lib::start_core(state); !engine) {
    std::fprintf(stderr, "%.*s: start-up: %s\n", static_cast<int>(program.size()), program.data(),
                 engine.error().message.c_str());
    return false;
  }
  state.manage<lib::EventSink>(std::move(sink));
  state.manage<lib::Opener>(std::make_shared<PrintingOpener>());
  lib::register_account(state, platform::Environment::from_process());
  return true;
}

}  // namespace test_tools
