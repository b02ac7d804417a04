// SPDX-License-Identifier: MIT
#include "util/drive_answer.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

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

bool claim_drive_key(const std::string& key, const std::shared_ptr<AskState>& state, std::chrono::nanoseconds quiet) {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  auto& works = r.by_key[key];
  if (std::any_of(works.begin(), works.end(), [&](const auto& w) { return w->progress.silent_for() >= quiet; }))
    return false;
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
