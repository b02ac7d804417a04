// SPDX-License-Identifier: MIT
#include "util/detached_thread.h"

#include <pthread.h>

#include <string>

namespace util::detail {

void name_and_detach(std::thread& thread, std::string_view name) {
  // Linux thread names hold 15 bytes plus a terminator; longer would fail, so the name is cut.
  if (!name.empty()) ::pthread_setname_np(thread.native_handle(), std::string(name.substr(0, 15)).c_str());
  thread.detach();
}

}  // namespace util::detail
