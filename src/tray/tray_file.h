// SPDX-License-Identifier: MIT
// tray.json in the application data folder: whether the close notice has
// been shown. Read once by the set-up step and kept in the managed state.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/guarded.h"

namespace tray {

struct TrayFile {
  bool close_notice_shown = false;  // "closeNoticeShown"
};

// A missing, unreadable or invalid file reads as false. The value is an
// object (the key matched exactly, other keys skipped, the key twice an
// error) or an array with the one value; a missing member reads as false.
TrayFile load_tray_file(const std::filesystem::path& data_dir);
TrayFile parse_tray_file(std::string_view text);

// The file as read at set-up, with its path, for the close handler.
struct TrayFileState {
  std::filesystem::path path;
  util::Guarded<TrayFile> file;
};

}  // namespace tray
