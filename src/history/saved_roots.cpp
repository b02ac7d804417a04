// SPDX-License-Identifier: MIT
#include "history/saved_roots.h"

#include <algorithm>

#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/text.h"

namespace lib {
namespace {

constexpr util::Logger kLog{"history"};
// kMaxSavedRoots folders of the longest path the system takes, as JSON.
constexpr std::size_t kMaxFileBytes = 16 << 20;

// `roots` with `first` in front, each once, at most kMaxSavedRoots.
std::vector<std::string> merged(const std::vector<std::string>& first, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto* list : {&first, &roots})
    for (const std::string& root : *list)
      if (out.size() < kMaxSavedRoots && std::find(out.begin(), out.end(), root) == out.end()) out.push_back(root);
  return out;
}

}  // namespace

SavedJobRoots::SavedJobRoots(std::filesystem::path data_dir) : file_(std::move(data_dir) / kSavedRootsFile) {}

std::vector<std::string> SavedJobRoots::read_locked() const {
  std::vector<std::string> roots;
  auto text = util::read_file(file_, kMaxFileBytes);
  if (!text) return roots;
  auto value = util::read_json(*text);
  if (!value || !value->is_array()) return roots;
  for (const auto& item : *value) {
    if (!item.is_string()) continue;
    const auto& root = item.get_ref<const std::string&>();
    // A damaged or edited file counts only with what remember_job writes:
    // a relative entry would name a folder below the working folder.
    if (!std::filesystem::path(root).is_absolute() || !util::is_valid_utf8(root) || util::has_nul(root)) continue;
    if (roots.size() < kMaxSavedRoots) roots.push_back(root);
  }
  return roots;
}

std::vector<std::string> SavedJobRoots::current_locked() const { return merged(pending_, read_locked()); }

bool SavedJobRoots::write_locked(const std::vector<std::string>& roots) {
  const std::string json = util::OrderedJson(roots).dump();
  util::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = util::write_file_atomic(file_, json, options); !written) {
    kLog("could not write {}: {}", std::string(kSavedRootsFile), written.error().message);
    return false;
  }
  return true;
}

void SavedJobRoots::retry_locked() {
  if (pending_.empty()) return;
  if (write_locked(current_locked())) {
    kLog("{} now holds the folders it could not take before", std::string(kSavedRootsFile));
    pending_.clear();
  }
}

void SavedJobRoots::retry_pending() {
  std::lock_guard lock(mutex_);
  retry_locked();
}

SavedJobRoots::Listing SavedJobRoots::listing() {
  std::lock_guard lock(mutex_);
  retry_locked();
  return Listing{current_locked(), generation_};
}

void SavedJobRoots::remember_job(const std::filesystem::path& job_folder, const std::filesystem::path& jobs_dir) {
  const std::filesystem::path root = job_folder.parent_path();
  const std::string text = root.string();
  if (!root.is_absolute() || root == jobs_dir || !util::is_valid_utf8(text) || util::has_nul(text)) return;
  std::lock_guard lock(mutex_);
  noted_at_[text] = ++generation_;
  const std::vector<std::string> file = read_locked();
  if (pending_.empty() && !file.empty() && file.front() == text) return;
  if (write_locked(merged({text}, merged(pending_, file)))) {
    pending_.clear();
    return;
  }
  // Only the order is lost when the folder is in the file already.
  if (std::find(file.begin(), file.end(), text) != file.end()) return;
  pending_ = merged({text}, pending_);
  kLog("the folder of a finished job is not in {} yet; it is listed all the same and written with the next "
       "listing or separation: {}",
       std::string(kSavedRootsFile), text);
}

void SavedJobRoots::forget_empty(const std::vector<std::filesystem::path>& empty, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto goes = [&](const std::string& root) {
    const auto noted = noted_at_.find(root);
    if (noted != noted_at_.end() && noted->second > generation) return false;
    return std::find(empty.begin(), empty.end(), std::filesystem::path(root)) != empty.end();
  };
  std::erase_if(pending_, goes);
  std::vector<std::string> roots = read_locked();
  if (std::erase_if(roots, goes) == 0) return;
  // A failure leaves them for the next listing to drop.
  if (write_locked(merged(pending_, roots))) pending_.clear();
}

}  // namespace lib
