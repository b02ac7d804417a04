// SPDX-License-Identifier: MIT
// Test-only facilities, compiled in only with TRAKO_TEST_HOOKS and active
// only when TRAKO_KOVI_TEST_HOOKS=1 is in the environment: command rows that
// throw, emit from a task's thread, widen the asset scope and pose a
// running worker; a Unix socket through which a test runs script in the
// real page (TRAKO_KOVI_PAGE_DRIVER); and the first-paint time for the
// benchmark (TRAKO_KOVI_FIRST_PAINT=report|exit).
#pragma once

#include <webkit2/webkit2.h>

#include "lib/command_table.h"

namespace shell {

bool test_hooks_enabled();
void add_test_rows(lib::CommandTable& table);
void attach_test_hooks(WebKitWebView* view);

}  // namespace shell
