// SPDX-License-Identifier: MIT
// Job folders as the worker leaves them, written by the tests: stem files
// under stems/, the full mix and a manifest naming the stems by absolute
// path, with the manifest's time set so that the history's order is known.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "temp_tree.h"
#include "util/json_read.h"

namespace testutil {

// Sets a file's modification time (the history's createdAt), links not followed.
inline void set_mtime(const std::filesystem::path& p, long seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The stems of each profile, in the worker's order.
inline const std::map<std::string, std::vector<std::string>>& profile_stems() {
  static const std::map<std::string, std::vector<std::string>> stems = {
      {"fast", {"vocals", "drums", "bass", "other"}},
      {"quality", {"vocals", "drums", "bass", "other"}},
      {"max", {"vocals", "drums", "bass", "other"}},
      {"six", {"vocals", "drums", "bass", "guitar", "piano", "other"}},
      {"six_max", {"vocals", "drums", "bass", "guitar", "piano", "other"}},
      {"six_premium", {"vocals", "drums", "bass", "guitar", "piano", "other"}},
      {"roformer", {"vocals", "instrumental"}},
      {"hybrid", {"vocals", "drums", "bass", "other"}},
      {"kit_dj", {"vocals", "lead", "backing", "bass", "kick", "snare", "drums_rest", "other"}},
      {"sing", {"lead", "backing", "instrumental"}},
  };
  return stems;
}

// Writes the job folder `rel` under the tree: one small WAV-named file per
// stem, the full mix, and manifest.json with `extra` merged over the
// defaults (profile "fast", model htdemucs, format wav). The folder.
inline std::filesystem::path write_job(const TempTree& t, const std::string& rel, const std::vector<std::string>& stems,
                                       const util::Json& extra = util::Json::object(), long mtime = 1'700'000'000) {
  const std::filesystem::path folder = t.mkdir(rel);
  util::Json manifest = {{"input", "/music/" + folder.filename().string() + ".mp3"},
                         {"profile", "fast"},
                         {"model", "htdemucs"},
                         {"shifts", 1},
                         {"format", "wav"},
                         {"analysis", {{"bpm", 120.0}, {"key", "A minor"}}},
                         {"stems", util::Json::object()}};
  for (const std::string& stem : stems) {
    const auto file = t.write(rel + "/stems/" + stem + ".wav", "RIFF" + stem);
    manifest["stems"][stem] = file.string();
  }
  t.write(rel + "/" + folder.filename().string() + "-original.wav", "RIFFmix");
  for (const auto& [key, value] : extra.items()) manifest[key] = value;
  const auto file = t.write(rel + "/manifest.json", manifest.dump(2));
  set_mtime(file, mtime);
  return folder;
}

// Every entry below `root` (links not followed) with its kind and size, to
// show that a refused command touched nothing.
inline std::vector<std::string> tree_listing(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    out.push_back(std::filesystem::relative(it->path(), root).string() + " " + std::to_string(info.st_mode) + " " +
                  std::to_string(info.st_size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testutil
