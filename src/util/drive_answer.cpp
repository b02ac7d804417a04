// SPDX-License-Identifier: MIT
#include "util/drive_answer.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/detached_thread.h"
#include "util/log.h"

namespace util {
namespace {

constexpr Logger kLog{"drive"};

struct Running {
  std::mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<detail::AskState>>> by_key;
};

Running& running() {
  // Never destroyed: a thread still blocked on a drive may end after statics are torn down.
  static Running* r = new Running;
  return *r;
}

}  // namespace

namespace detail {

bool stalled(const AskState& state, std::chrono::nanoseconds quiet) {
  const auto silent = state.progress.silent_for();
  if (silent < quiet) return false;
  if (silent >= kRunnableWait) return true;
  const int tid = state.tid.load(std::memory_order_relaxed);
  if (tid == 0) return false;  // not started yet
  // The state letter after the command's closing parenthesis: R when the
  // thread runs or waits only for a processor; S or D when it waits on
  // something, such as its drive.
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(") ");
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'R';
}

bool claim_drive_key(const std::string& key, const std::shared_ptr<AskState>& state, std::chrono::nanoseconds quiet) {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  auto& works = r.by_key[key];
  if (std::any_of(works.begin(), works.end(), [&](const auto& w) { return stalled(*w, quiet); })) return false;
  works.push_back(state);
  return true;
}

void release_drive_key(const std::string& key, const std::shared_ptr<AskState>& state) {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  auto found = r.by_key.find(key);
  if (found == r.by_key.end()) return;
  std::erase(found->second, state);
  if (found->second.empty()) r.by_key.erase(found);
}

bool start_drive_thread(std::function<void()> fn) {
  try {
    start_detached("drive-look", std::move(fn));
    return true;
  } catch (const std::system_error& e) {
    kLog("cannot start a thread for a look at a drive: {}", e.what());
    return false;
  }
}

}  // namespace detail

}  // namespace util
