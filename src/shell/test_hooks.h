// SPDX-License-Identifier: MIT
// Test-only facilities, compiled in only in the test builds (TRAKO_TEST_HOOKS)
// and active only when TRAKO_KOVI_TEST_HOOKS=1 is in the environment: command
// rows that throw, emit from a task's thread, widen the asset scope, pose
// a running worker and list the shell's message windows; a Unix socket through which a test runs script in the
// real page (TRAKO_KOVI_PAGE_DRIVER); the first-paint time for the benchmark
// (TRAKO_KOVI_FIRST_PAINT=report|exit); and the updater key of a test
// (TRAKO_KOVI_TEST_UPDATER_KEY). The program that is installed has none of
// them: there these are empty.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "lib/command_table.h"

namespace shell {

#ifdef TRAKO_TEST_HOOKS
bool test_hooks_enabled();
void add_test_rows(lib::CommandTable& table);
void attach_test_hooks(WebKitWebView* view);
std::optional<std::string> test_updater_key();
#else
constexpr bool test_hooks_enabled() { return false; }
inline void add_test_rows(lib::CommandTable&) {}
inline void attach_test_hooks(WebKitWebView*) {}
inline std::optional<std::string> test_updater_key() { return std::nullopt; }
#endif

}  // namespace shell
