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
constexpr std::size_t kMaxFileBytes = 1 << 20;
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

std::vector<std::string> SavedJobRoots::list() const {
  std::lock_guard lock(mutex_);
  return read_locked();
}

void SavedJobRoots::remember_job(const std::filesystem::path& job_folder, const std::filesystem::path& jobs_dir) {
  const std::filesystem::path root = job_folder.parent_path();
  const std::string text = root.string();
  if (!root.is_absolute() || root == jobs_dir || !util::is_valid_utf8(text) || util::has_nul(text)) return;
  std::lock_guard lock(mutex_);
  std::vector<std::string> roots = read_locked();
  if (!roots.empty() && roots.front() == text) return;
  std::erase(roots, text);
  roots.insert(roots.begin(), text);
  if (roots.size() > kMaxSavedRoots) roots.resize(kMaxSavedRoots);
  const std::string json = util::OrderedJson(roots).dump();
  util::AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = util::write_file_atomic(file_, json, options); !written)
    kLog("{}: {}", std::string(kSavedRootsFile), written.error().message);
}

}  // namespace lib
