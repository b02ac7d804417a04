// SPDX-License-Identifier: MIT
#include "lib/setup.h"

#include "account/account.h"
#include "platform/paths.h"
#include "util/log.h"

namespace lib {
namespace {
constexpr util::Logger kLog{"setup"};
}  // namespace

void register_account(ManagedState& state, const platform::Environment& env) {
  if (state.try_get<account::Account>()) return;
  const auto data_dir = platform::shell_data_dir(env);
  if (!data_dir) {
    kLog("no home folder: the account is kept in memory only");
    state.manage(std::make_shared<account::Account>(std::filesystem::path(), account::AccountFile{}));
    return;
  }
  auto loaded = account::Account::load(*data_dir);
  if (loaded.must_save) {
    if (auto r = loaded.account->save_now(); !r) kLog("{}", r.error().message);
  }
  state.manage(loaded.account);
}

}  // namespace lib
