// SPDX-License-Identifier: MIT
// A request's work on folders whose drive may stop answering (a stick that
// stalls, a share that hangs), waited for only while the drive answers. The
// work runs on a thread of its own; the request looks at each folder first
// and then every kLookEvery while the work goes on, one look at a time
// (one thread per folder however long the drive hangs, which every request
// on that folder waits for). Once a look has had no answer for its limit
// while no other call of this process on that drive was answered either
// (a read, a write, a listing of a file it holds open there), the request
// answers at once that the drive does not answer, and the work is left to end
// whenever the drive lets it: it sees that it was left (DriveWaiter::gone),
// so that what it would keep is undone rather than kept, and it can take a
// step from which it is waited for to its end (DriveWaiter::settle), once
// nothing it does from there on reaches the drive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util {

// How often the folders of a work under way are looked at.
inline constexpr std::chrono::milliseconds kLookEvery{250};
// How long a request waits for one look at a drive: its answer comes
// within about this much and kLookEvery of the drive's last answer.
inline constexpr std::chrono::milliseconds kRequestLookQuiet{1000};

// A folder a work uses: the folder looked at, and the one the user is told
// of when its drive does not answer (a job folder's own saved folder, say).
struct WatchedFolder {
  std::filesystem::path look;
  std::filesystem::path named;
};

namespace detail {

struct BoundWork {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool gone = false;
  bool settled = false;
};

}  // namespace detail

// What a work knows of the request waiting for it.
class DriveWaiter {
 public:
  explicit DriveWaiter(std::shared_ptr<detail::BoundWork> state) : state_(std::move(state)) {}
  // Whether the request has answered without the work: its drive stopped
  // answering. What the work makes from then on is for it to undo.
  bool gone() const;
  // From here on the request waits for the work's end, whatever its drive
  // does; false, and nothing changed, when it has answered already.
  bool settle();

 private:
  std::shared_ptr<detail::BoundWork> state_;
};

// The folder a request names (white space trimmed), told of by the folder
// that holds it (a job folder by its saved folder); nothing to look at for
// a text that is no absolute path.
std::vector<WatchedFolder> folder_in_parent(std::string_view folder_text);

// The sentence for a folder whose drive does not answer (the one of
// util::folder_write_sentence for EIO), naming `named`.
Error drive_not_answering(const std::filesystem::path& named);

// The first of `folders` whose drive gives no answer to a look within
// `quiet` while it answers no other call of this process either (a look at
// a drive known not to answer is none at once); none when every one
// answers. An empty or relative path is not looked at.
std::optional<std::filesystem::path> silent_folder(const std::vector<WatchedFolder>& folders,
                                                   std::chrono::milliseconds quiet);

// The works started by while_drives_answer that have not ended yet.
std::size_t bound_works_running();

namespace detail {

// Runs `fn` on a thread nobody joins, counted by bound_works_running; runs
// it here when no thread can be started.
void run_bound_work(std::function<void()> fn);
// Waits up to `timeout` for the work's end; whether it has ended.
bool wait_ended(BoundWork& state, std::chrono::milliseconds timeout);
// The request answers without the work: true, unless the work has ended
// or settled meanwhile.
bool give_up(BoundWork& state);

}  // namespace detail

// Runs `work` (called with a DriveWaiter&, returning Result<T>) as above;
// its result, or drive_not_answering naming the folder whose drive stopped
// answering. A drive that does not answer at the first look is told
// without starting the work.
template <class T, class Work>
Result<T> while_drives_answer(const std::vector<WatchedFolder>& folders, std::chrono::milliseconds quiet,
                              Work work) {
  if (auto silent = silent_folder(folders, quiet)) return drive_not_answering(*silent);
  struct State : detail::BoundWork {
    std::optional<Result<T>> value;
  };
  auto state = std::make_shared<State>();
  detail::run_bound_work([state, work = std::move(work)]() mutable {
    DriveWaiter waiter(state);
    std::optional<Result<T>> value;
    try {
      value.emplace(work(waiter));
    } catch (const std::exception& e) {
      value.emplace(Error{ErrorCode::io, e.what()});
    } catch (...) {
      value.emplace(Error{ErrorCode::io, "a work on a drive failed"});
    }
    std::lock_guard lock(state->mutex);
    // A work left by its request drops what it gives.
    if (!state->gone) state->value = std::move(value);
    state->done = true;
    state->ended.notify_all();
  });
  for (;;) {
    if (detail::wait_ended(*state, kLookEvery)) {
      std::lock_guard lock(state->mutex);
      return std::move(*state->value);
    }
    bool settled = false;
    {
      std::lock_guard lock(state->mutex);
      settled = state->settled;
    }
    if (settled) continue;
    if (auto silent = silent_folder(folders, quiet); silent && detail::give_up(*state))
      return drive_not_answering(*silent);
  }
}

}  // namespace util
