// SPDX-License-Identifier: MIT
// The desktop's browser and file manager for the core's opener: addresses
// and folders through GIO's default handlers; a file is shown selected in
// its folder through the file manager's org.freedesktop.FileManager1
// interface, or, when no file manager answers there, its folder is opened.
// Who takes a scheme's links is GIO's default handler for it.
#pragma once

#include "lib/shell_hooks.h"

namespace shell {

class DesktopOpener final : public lib::Opener {
 public:
  util::Result<void> open_url(std::string_view url) override;
  util::Result<void> open_folder(const std::filesystem::path& folder) override;
  util::Result<void> reveal_file(const std::filesystem::path& file) override;
  LinkHandler link_handler(std::string_view scheme) override;
};

}  // namespace shell
