// SPDX-License-Identifier: MIT
// The signed-in account the service-facing tests start from.
#pragma once

#include "account/account_file.h"

namespace testutil {

inline account::AccountFile signed_in_ana() {
  account::AccountFile f;
  f.device_fingerprint = "fp-0123456789abcdef";
  f.analytics_id = "an-0123456789abcdef";
  f.email = "ana@example.com";
  f.dj_name = "DJ Ana";
  f.last_state = account::AccountState{true, "ana@example.com", "DJ Ana"};
  return f;
}

}  // namespace testutil
