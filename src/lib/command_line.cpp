// SPDX-License-Identifier: MIT
#include "lib/command_line.h"

#include "lib/app_info.h"
#include "util/text.h"

namespace lib {

Launch read_command_line(std::span<const std::string> args) {
  Launch launch;
  bool deep_link = false;
  // Checks each argument after the program path for a deep link: it must be longer than the
  // scheme, start with it in any letter case and have a colon right after it, so the bare scheme
  // with no colon does not count.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string lower = util::ascii_lower(args[i]);
    if (lower.size() > kDeepLinkScheme.size() && lower.starts_with(kDeepLinkScheme) &&
        lower[kDeepLinkScheme.size()] == ':')
      deep_link = true;
  }
  // A deep link anywhere keeps the launch an app launch, since the mode flags are read only from
  // the second argument.
  if (!deep_link && args.size() > 1) {
    if (args[1] == "--mcp") launch.kind = LaunchKind::mcp;
    if (args[1] == "--uninstall-cleanup") launch.kind = LaunchKind::uninstall_cleanup;
  }
  // The minimized flag is read in any position, even when a deep link is present.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--minimized") launch.minimized = true;
  return launch;
}

}  // namespace lib
