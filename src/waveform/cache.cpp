// SPDX-License-Identifier: MIT
#include "waveform/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>

#include "account/sign_in.h"
#include "util/atomic_file.h"
#include "util/folder_fd.h"
#include "util/json_read.h"
#include "util/log.h"
#include "util/random.h"

namespace waveform {
namespace fs = std::filesystem;
namespace {

constexpr util::Logger kLog{"waveform cache"};

// Raised when what an entry holds, or how its peaks are reckoned, changes:
// older entries then count as absent. Entries written before the inode and
// change time were noted lack those members, and count as absent for that.
constexpr int kEntryVersion = 1;
// 4,096 peaks in their shortest form and a path of up to 4,096 bytes fit
// well within this.
constexpr std::size_t kMaxEntryBytes = 256 * 1024;
// A temporary file this old is a crashed write's.
constexpr auto kStaleTemp = std::chrono::minutes(10);

bool make_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Its name on the disk before the entries in it are.
    if (const int parent = ::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); parent >= 0) {
      (void)util::flush_to_disk(parent);
      ::close(parent);
    }
    return true;
  }
  if (errno == EEXIST) return true;
  kLog("{}: {}", dir.string(), util::system_error_text(errno));
  return false;
}

bool finite_number(const util::OrderedJson& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// The peaks of an entry read for `file` of `stamp`; none unless every
// member is there, of its type and in its range.
std::optional<WaveformPeaks> read_entry(const util::OrderedJson& e, const fs::path& file, const FileStamp& stamp) {
  if (!e.is_object()) return std::nullopt;
  const auto member = [&](const char* key) -> const util::OrderedJson* {
    auto it = e.find(key);
    return it == e.end() ? nullptr : &*it;
  };
  const auto* v = member("v");
  const auto* path = member("path");
  const auto* size = member("size");
  const auto* mtime = member("mtime_ns");
  const auto* inode = member("ino");
  const auto* ctime = member("ctime_ns");
  const auto* peaks = member("peaks");
  const auto* duration = member("duration");
  const auto* per_peak = member("seconds_per_peak");
  if (!v || !path || !size || !mtime || !inode || !ctime || !peaks || !duration || !per_peak) return std::nullopt;
  if (!v->is_number_integer() || v->get<std::int64_t>() != kEntryVersion) return std::nullopt;
  if (!path->is_string() || path->get_ref<const std::string&>() != file.string()) return std::nullopt;
  if (!size->is_number_unsigned() || size->get<std::uint64_t>() != stamp.size) return std::nullopt;
  if (!mtime->is_number_integer() || mtime->get<std::int64_t>() != stamp.mtime_ns) return std::nullopt;
  if (!inode->is_number_unsigned() || inode->get<std::uint64_t>() != stamp.inode) return std::nullopt;
  if (!ctime->is_number_integer() || ctime->get<std::int64_t>() != stamp.ctime_ns) return std::nullopt;
  if (!peaks->is_array() || peaks->empty() || peaks->size() > kMaxPeaks) return std::nullopt;
  if (!finite_number(*duration) || duration->get<double>() < 0) return std::nullopt;
  if (!finite_number(*per_peak) || per_peak->get<double>() <= 0) return std::nullopt;
  WaveformPeaks out;
  out.peaks.reserve(peaks->size());
  for (const auto& p : *peaks) {
    if (!finite_number(p)) return std::nullopt;
    const double d = p.get<double>();
    if (d < 0 || d > 1) return std::nullopt;
    out.peaks.push_back(static_cast<float>(d));
  }
  out.duration = duration->get<double>();
  out.seconds_per_peak = per_peak->get<double>();
  return out;
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
#ifdef __APPLE__
  const timespec& m = info.st_mtimespec;
  const timespec& c = info.st_ctimespec;
#else
  const timespec& m = info.st_mtim;
  const timespec& c = info.st_ctim;
#endif
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return FileStamp{static_cast<std::uint64_t>(info.st_size), ns(m), static_cast<std::uint64_t>(info.st_ino), ns(c)};
}

PeakCache::PeakCache(fs::path dir, std::size_t max_entries) : dir_(std::move(dir)), max_entries_(max_entries) {}

fs::path PeakCache::entry_path(const fs::path& file) const {
  return dir_ / account::sha256_hex(file.parent_path().string()) /
         (account::sha256_hex(file.filename().string()) + ".json");
}

std::optional<WaveformPeaks> PeakCache::find(const fs::path& file, const FileStamp& stamp) const {
  const fs::path entry = entry_path(file);
  auto read = util::read_json_file(entry, {}, kMaxEntryBytes);
  if (!read) return std::nullopt;
  auto peaks = read_entry(*read, file, stamp);
  // Used now: the bound removes the entries used longest ago first.
  if (peaks) (void)::utimensat(AT_FDCWD, entry.c_str(), nullptr, 0);
  return peaks;
}

void PeakCache::keep(const fs::path& file, const FileStamp& stamp, const WaveformPeaks& peaks) const {
  const fs::path entry = entry_path(file);
  if (!make_private_folder(dir_) || !make_private_folder(entry.parent_path())) return;
  const auto reply = peaks_json(peaks);
  util::OrderedJson e = util::OrderedJson::object();
  e["v"] = kEntryVersion;
  e["path"] = file.string();
  e["size"] = stamp.size;
  e["mtime_ns"] = stamp.mtime_ns;
  e["ino"] = stamp.inode;
  e["ctime_ns"] = stamp.ctime_ns;
  e["peaks"] = reply.at("peaks");
  e["duration"] = reply.at("duration");
  e["seconds_per_peak"] = reply.at("secondsPerPeak");
  // A temporary name of its own: two decodes of one file may end together.
  auto suffix = util::random_hex(8);
  if (!suffix) return;
  util::AtomicWriteOptions options;
  options.temp_path = entry.parent_path() / (entry.filename().string() + "." + *suffix + ".tmp");
  options.mode = 0600;
  // A path that is not UTF-8 is written with U+FFFD in its place, and so
  // never matches: such a file is simply decoded each time.
  const std::string text = e.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace);
  if (auto r = util::write_file_atomic(entry, text, options); !r) {
    kLog("{}: {}", entry.string(), r.error().message);
    return;
  }
  trim();
}

void PeakCache::trim() const {
  struct Entry {
    fs::file_time_type used;
    fs::path path;
  };
  std::vector<Entry> entries;
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator folder(dir_, ec), end; !ec && folder != end; folder.increment(ec)) {
    std::error_code folder_ec;
    if (folder->symlink_status(folder_ec).type() != fs::file_type::directory) continue;
    for (fs::directory_iterator file(folder->path(), folder_ec); !folder_ec && file != end; file.increment(folder_ec)) {
      std::error_code file_ec;
      const auto used = file->last_write_time(file_ec);
      if (file_ec) continue;
      if (file->path().extension() == ".json") {
        entries.push_back({used, file->path()});
      } else if (now - used > kStaleTemp) {
        fs::remove(file->path(), file_ec);
      }
    }
  }
  if (entries.size() <= max_entries_) return;
  const auto excess = static_cast<std::ptrdiff_t>(entries.size() - max_entries_);
  std::nth_element(entries.begin(), entries.begin() + excess, entries.end(),
                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (auto it = entries.begin(); it != entries.begin() + excess; ++it) {
    std::error_code remove_ec;
    fs::remove(it->path, remove_ec);
    // The folder goes with its last entry; one still holding others stays.
    fs::remove(it->path.parent_path(), remove_ec);
  }
}

void PeakCache::forget_gone(const std::vector<fs::path>& folders) const {
  for (const fs::path& folder : folders) {
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) continue;
    const fs::path kept = dir_ / account::sha256_hex(folder.string());
    if (fs::symlink_status(kept, ec).type() != fs::file_type::directory) continue;
    if (auto r = util::remove_path_tree(kept); !r.ok()) kLog("{}", r.describe());
  }
}

std::vector<fs::path> folders_in(const fs::path& folder) {
  std::vector<fs::path> out{folder};
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) out.push_back(it->path());
  }
  return out;
}

}  // namespace waveform
