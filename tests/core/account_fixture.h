// SPDX-License-Identifier: MIT
// The signed-in account the service-facing tests start from.
#pragma once

#include "account/account_file.h"

namespace testutil {

// A device's account file with nobody signed in.
inline account::AccountFile this_device() {
  account::AccountFile f;
  f.device_fingerprint = "fp-0123456789abcdef";
  f.analytics_id = "an-0123456789abcdef";
  return f;
}

inline account::AccountFile signed_in_ana() {
  auto f = this_device();
  f.email = "ana@example.com";
  f.dj_name = "DJ Ana";
  f.last_state = account::AccountState{true, "ana@example.com", "DJ Ana"};
  return f;
}

}  // namespace testutil
