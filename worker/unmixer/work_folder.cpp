// SPDX-License-Identifier: MIT
#include "unmixer/work_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "util/folder_fd.h"

namespace unmixer {
namespace {

std::error_code error_of(const util::RemoveResult& r) { return {r.error, std::generic_category()}; }

}  // namespace

std::error_code remove_held_folder(int parent, const std::string& name, int folder) {
  // The folder's identity is read first, so the final removal can prove the name still leads to
  // it; if that fails, nothing is removed.
  const auto held = util::file_id_at(folder, "");
  if (!held) return {errno, std::generic_category()};
  const util::RemoveResult inside = util::remove_folder_contents(folder, name);
  const util::RemoveResult itself = util::remove_proven_at(parent, name, name, util::Proof::folder(*held));
  // Both steps run; a failure inside is reported ahead of the folder's own.
  return error_of(inside.ok() ? itself : inside);
}

std::error_code remove_work_folder(const std::string& path) { return error_of(util::remove_path_tree(path)); }

}  // namespace unmixer
