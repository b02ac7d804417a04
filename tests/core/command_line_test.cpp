// SPDX-License-Identifier: MIT
#include "lib/command_line.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace lib {
namespace {

// One row of the table: the arguments after the program path, the launch kind expected from them
// and whether the launch is minimized.
struct LineCase {
  const char* name;
  std::vector<std::string> args;  // after the program path
  LaunchKind kind;
  bool minimized;
};

// Googletest prints the parameter with this in failure messages and test lists, so a failing row
// shows its name instead of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public testing::TestWithParam<LineCase> {};

TEST_P(CommandLine, Reads) {
  // A program path goes first, as in a real argv, so each case's own arguments start at index 1.
  std::vector<std::string> args = {"/opt/trako-kovi"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Launch l = read_command_line(args);
  EXPECT_EQ(l.kind, GetParam().kind);
  EXPECT_EQ(l.minimized, GetParam().minimized);
}

// Flags are matched case-sensitively. The mode flags count only as the first argument, and only
// when no argument holds a link text with a scheme and colon. A bare "trakokovi" is not a link.
// --minimized counts anywhere, even after a mode flag. The last argument names each test by its
// case name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(LineCase{"none", {}, LaunchKind::app, false},
                    LineCase{"mcp", {"--mcp"}, LaunchKind::mcp, false},
                    LineCase{"uninstall", {"--uninstall-cleanup"}, LaunchKind::uninstall_cleanup, false},
                    LineCase{"uninstall_other_case", {"--Uninstall-Cleanup"}, LaunchKind::app, false},
                    LineCase{"mcp_second", {"--minimized", "--mcp"}, LaunchKind::app, true},
                    LineCase{"mcp_with_deep_link", {"--mcp", "TRAKOKOVI://oauth?ticket=1"}, LaunchKind::app, false},
                    LineCase{"uninstall_with_deep_link", {"--uninstall-cleanup", "trakokovi:x"}, LaunchKind::app,
                             false},
                    LineCase{"mcp_with_scheme_only_text", {"--mcp", "trakokovi"}, LaunchKind::mcp, false},
                    LineCase{"minimized", {"--minimized"}, LaunchKind::app, true},
                    LineCase{"minimized_later", {"trakokovi://oauth", "--minimized"}, LaunchKind::app, true},
                    LineCase{"mcp_and_minimized", {"--mcp", "--minimized"}, LaunchKind::mcp, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lib
