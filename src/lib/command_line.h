// SPDX-License-Identifier: MIT
// What the program was started to do, read from its arguments.
#pragma once

#include <span>
#include <string>

namespace lib {

enum class LaunchKind {
  app,                // the desktop application
  mcp,                // the assistant-protocol server on standard input and output
  uninstall_cleanup,  // remove the assistants' entries and the engine data, then exit
};

struct Launch {
  LaunchKind kind = LaunchKind::app;
  bool minimized = false;  // start without showing the main window
};

// args[0] is the program path. "--mcp" and "--uninstall-cleanup" count only
// as the second argument and only when no later argument is a deep link
// ("trakokovi:" in any case); "--minimized" counts anywhere.
Launch read_command_line(std::span<const std::string> args);

}  // namespace lib
