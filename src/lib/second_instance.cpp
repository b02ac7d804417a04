// SPDX-License-Identifier: MIT
#include "lib/second_instance.h"

#include <algorithm>
#include <vector>

#include "account/sign_in.h"
#include "account_cmds/sign_in.h"
#include "lib/app_info.h"

namespace lib {

bool on_second_instance(const ManagedState& app, std::span<const std::string> args, util::TaskRunner& tasks) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    auto url = account::parse_absolute_url(arg);
    // Only arguments that parse as absolute URLs with exactly kDeepLinkScheme are kept, and each
    // is passed on as its original text rather than the parsed form.
    if (url && url->scheme == kDeepLinkScheme) links.push_back(arg);
  }
  const std::size_t taken = account_cmds::handle_deep_links(app, links, tasks);
  const bool minimized = std::find(args.begin(), args.end(), "--minimized") != args.end();
  // With args {"--minimized"} and no links taken: 0 > 0 is false and !true is false, so the answer
  // is false and the window stays as it is.
  return taken > 0 || !minimized;
}

}  // namespace lib
