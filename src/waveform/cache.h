// SPDX-License-Identifier: MIT
// The peaks computed before, kept in the application data folder so that a
// file opened again is answered without decoding it again:
//
//   <data folder>/waveforms/<SHA-256 of the file's folder>/<SHA-256 of its name>.json
//
// Each entry names the file's canonical path, its size, modification time,
// inode and change time when it was decoded, and its peaks; it answers only
// while all of them still match, so a stem written again is decoded again,
// even when a copy that keeps times (cp -p, rsync -t) gave it the size and
// modification time it had: a file put in its place has another inode, and
// one rewritten in place a later change time. A file of its own
// per file and a folder per folder: two jobs never share an entry, and what
// a job's folders held is dropped with the job. Entries are written whole
// (a temporary file renamed over the target) and one that cannot be read,
// or is malformed in any way, counts as absent. At most kMaxCachedEntries
// are kept; past that the ones used longest ago are removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "waveform/peaks.h"

namespace waveform {

inline constexpr std::string_view kCacheFolderName = "waveforms";
// About 50 KB each: at most some 50 MB, the last hundred-odd jobs of up to
// eight stems and their songs.
inline constexpr std::size_t kMaxCachedEntries = 1000;

// What kept peaks are checked against.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;  // the inode's change time, which no copy can set
  bool operator==(const FileStamp&) const = default;
};

// The file's size, modification time, inode and change time (links
// followed); none when they cannot be read.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

class PeakCache {
 public:
  explicit PeakCache(std::filesystem::path dir, std::size_t max_entries = kMaxCachedEntries);

  // The peaks kept for the canonical `file` when they were computed from a
  // file of this stamp; none otherwise. A hit marks the entry as used.
  std::optional<WaveformPeaks> find(const std::filesystem::path& file, const FileStamp& stamp) const;

  // Keeps the peaks of the canonical `file`, decoded from a file of this
  // stamp, then removes the entries used longest ago past the bound.
  // Failures are logged; nothing else depends on them.
  void keep(const std::filesystem::path& file, const FileStamp& stamp, const WaveformPeaks& peaks) const;

  // Drops what was kept for files in `folders` (canonical) that are gone.
  void forget_gone(const std::vector<std::filesystem::path>& folders) const;

  // The entry of the canonical `file`.
  std::filesystem::path entry_path(const std::filesystem::path& file) const;

 private:
  void trim() const;

  std::filesystem::path dir_;
  std::size_t max_entries_;
};

// The canonical `folder` and every folder below it, symbolic links not
// followed: what PeakCache::forget_gone drops once the folder is removed.
std::vector<std::filesystem::path> folders_in(const std::filesystem::path& folder);

}  // namespace waveform
