// SPDX-License-Identifier: MIT
// A temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace testutil {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::path(testing::TempDir()) / "tk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = std::filesystem::canonical(pattern);
  }
  ~TempTree() {
    std::error_code ec;
    // Read-only folders made by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      // Not through a link: one that names a folder outside the tree (its
      // parent, /tmp) would have that folder's mode changed.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

  // Writes a file (and its folders) under the root; returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view content = "") const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path mkdir(std::string_view rel) const {
    const auto p = root_ / rel;
    std::filesystem::create_directories(p);
    return p;
  }

  // `text` with every "{root}" replaced by the root's path.
  std::string expand(std::string text) const {
    const std::string key = "{root}";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), root_.string());
    return text;
  }

 private:
  std::filesystem::path root_;
};

// A path below `from` exactly `length` bytes long, in parts of at most 200
// bytes of `c`, whatever the length of `from` (the temporary folder's):
// the path limits are met at the same byte on every machine.
inline std::string path_of_length(std::string from, std::size_t length, char c) {
  while (from.size() + 201 + 2 <= length) from += "/" + std::string(200, c);
  if (from.size() + 1 < length) from += "/" + std::string(length - from.size() - 1, c);
  return from;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of a process in /proc: empty once the process has ended, even when it
// ends while the file is read (the read then fails, and the stream throws).
inline std::string process_file(const std::filesystem::path& p) {
  try {
    return slurp(p);
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

}  // namespace testutil
