// SPDX-License-Identifier: MIT
#include "util/drive_answer.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/detached_thread.h"
#include "util/log.h"
#include "util/unique_fd.h"

namespace util {
namespace {

constexpr Logger kLog{"drive"};

struct Running {
  std::mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<detail::Watch>>> by_key;
};

Running& running() {
  // Never destroyed: a thread still blocked on a drive may end after statics are torn down.
  static Running* r = new Running;
  return *r;
}

// What /proc tells of a thread of this process: its state letter (R while
// it runs or waits only for a processor; S or D while it waits on
// something, such as its drive) and its count of voluntary context
// switches, which moves on each time it waits.
struct ThreadLook {
  char state = '?';
  long long switches = -1;
};

std::optional<ThreadLook> look_at(int tid) {
  const std::string path = fmt::format("/proc/self/task/{}/status", tid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[4096];
  std::size_t got = 0;
  for (ssize_t n; got < sizeof buf && (n = ::read(fd.get(), buf + got, sizeof buf - got)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view text(buf, got);
  const auto field = [&](std::string_view name) -> std::string_view {
    const auto at = text.find(name);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + name.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    return rest.substr(0, rest.find('\n'));
  };
  ThreadLook look;
  if (const auto state = field("\nState:"); !state.empty()) look.state = state.front();
  const auto count = field("\nvoluntary_ctxt_switches:");
  if (std::from_chars(count.data(), count.data() + count.size(), look.switches).ec != std::errc{}) look.switches = -1;
  return look;
}

}  // namespace

namespace detail {

void look_at_thread(Watch& watch) {
  const int tid = watch.tid.load(std::memory_order_relaxed);
  if (tid == 0) return;
  const auto look = look_at(tid);
  if (!look || look->switches < 0) return;
  // The first look only notes where the count stands.
  const long long before = watch.switches.exchange(look->switches, std::memory_order_relaxed);
  if (before >= 0 && before != look->switches) watch.progress.step();
}

bool stalled(Watch& watch, std::chrono::nanoseconds quiet) {
  if (watch.progress.silent_for() < quiet) return false;
  const int tid = watch.tid.load(std::memory_order_relaxed);
  if (tid == 0) return watch.progress.silent_for() >= kRunnableWait;  // not started yet
  const auto look = look_at(tid);
  // Ended: its answer is on its way.
  if (!look) return false;
  if (look->switches >= 0) {
    const long long before = watch.switches.exchange(look->switches, std::memory_order_relaxed);
    // Not looked at before: whether a call was answered meanwhile is told
    // by the next look.
    if (before < 0) return false;
    if (before != look->switches) {
      // A call answered since the last look.
      watch.progress.step();
      return false;
    }
  }
  if (watch.progress.silent_for() >= kRunnableWait) return true;
  return look->state != 'R';
}

bool claim_drive_key(const std::string& key, const std::shared_ptr<Watch>& watch, std::chrono::nanoseconds quiet) {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  auto& works = r.by_key[key];
  if (std::any_of(works.begin(), works.end(), [&](const auto& w) { return stalled(*w, quiet); })) return false;
  works.push_back(watch);
  return true;
}

void release_drive_key(const std::string& key, const std::shared_ptr<Watch>& watch) {
  Running& r = running();
  std::lock_guard lock(r.mutex);
  auto found = r.by_key.find(key);
  if (found == r.by_key.end()) return;
  std::erase(found->second, watch);
  if (found->second.empty()) r.by_key.erase(found);
}

bool start_drive_thread(const char* name, std::function<void()> fn) {
  try {
    start_detached(name, std::move(fn));
    return true;
  } catch (const std::system_error& e) {
    kLog("cannot start a thread for a look at a drive: {}", e.what());
    return false;
  }
}

}  // namespace detail

std::shared_ptr<DriveReader> DriveReader::open(const std::string& key, std::chrono::milliseconds quiet) {
  std::shared_ptr<DriveReader> reader(new DriveReader);
  auto shared = reader->shared_;
  if (!detail::claim_drive_key(key, shared->watch, quiet)) return nullptr;
  shared->watch->progress.rest();
  if (!detail::start_drive_thread("drive-read", [shared, key] { run(shared, key); })) {
    detail::release_drive_key(key, shared->watch);
    return nullptr;
  }
  return reader;
}

DriveReader::~DriveReader() { close(); }

bool DriveReader::enqueue(std::function<void(Progress*)> work) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return false;
  shared_->works.push_back(std::move(work));
  shared_->wake.notify_one();
  return true;
}

void DriveReader::close() {
  std::deque<std::function<void(Progress*)>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->works);
    shared_->wake.notify_one();
  }
  for (auto& work : dropped) work(nullptr);
}

void DriveReader::run(const std::shared_ptr<Shared>& shared, const std::string& key) {
  detail::Watch& watch = *shared->watch;
  watch.tid.store(static_cast<int>(::gettid()), std::memory_order_relaxed);
  for (;;) {
    std::function<void(Progress*)> work;
    {
      std::unique_lock lock(shared->mutex);
      // Waiting for its caller, not for its drive.
      watch.progress.rest();
      shared->wake.wait(lock, [&] { return shared->closed || !shared->works.empty(); });
      if (shared->works.empty()) break;
      work = std::move(shared->works.front());
      shared->works.pop_front();
      watch.progress.resume();
    }
    work(&watch.progress);
    watch.progress.step();
  }
  detail::release_drive_key(key, shared->watch);
}

}  // namespace util
