// SPDX-License-Identifier: MIT
#include "tray/tray_file.h"

#include "util/atomic_file.h"
#include "util/json_read.h"

namespace tray {

// Every failure returns the default TrayFile, whose flag is false; only a JSON boolean is taken,
// so 1 or "true" also read false.
TrayFile parse_tray_file(std::string_view text) {
  auto value = util::read_json(text);
  if (!value) return {};
  const util::OrderedJson* member = nullptr;
  if (value->is_object()) {
    auto it = value->find("closeNoticeShown");
    if (it != value->end()) member = &*it;
  } else if (value->is_array()) {
    if (value->size() != 1) return {};
    member = &(*value)[0];
  } else {
    return {};
  }
  if (!member) return {};
  if (!member->is_boolean()) return {};
  return TrayFile{member->get<bool>()};
}

TrayFile load_tray_file(const std::filesystem::path& data_dir) {
  // Reads at most 64 KiB; a larger, missing or unreadable file reads as false.
  auto text = util::read_file(data_dir / "tray.json", 64 * 1024);
  if (!text) return {};
  return parse_tray_file(*text);
}

}  // namespace tray
