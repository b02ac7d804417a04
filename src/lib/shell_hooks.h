// SPDX-License-Identifier: MIT
// What the core needs of the desktop shell, as small interfaces that the
// shell registers in the managed state. The core runs without them (before
// the shell exists, and in tests that register none): events then go
// nowhere, no folder is opened to the web view, no browser opens and nothing on the desktop.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/error.h"
#include "util/json_read.h"

namespace lib {

// The desktop's own applications: the default browser and the file manager.
// Calls come from the main thread; each starts the application and returns
// without waiting for it. Error messages are the system's description.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens an address (already checked by the caller) in the default browser.
  virtual util::Result<void> open_url(std::string_view url) = 0;
  // Opens a folder in the file manager. Fails with ErrorCode::not_found
  // when the desktop has no program for folders.
  virtual util::Result<void> open_folder(const std::filesystem::path& folder) = 0;
  // Shows a file selected in its folder; never opens the file itself. May
  // open the folder instead, and then fails as open_folder does.
  virtual util::Result<void> reveal_file(const std::filesystem::path& file) = 0;

  // Whether the desktop hands links of a scheme ("trakokovi", without the
  // colon) that a browser passes on to a program: the desktop names one
  // (`known`); a desktop entry lists the scheme but the desktop's index of
  // them names no program for it (`not_indexed`: no MIME cache); or no
  // desktop entry lists it (`none`). A desktop that cannot tell says `known`.
  enum class LinkHandler { known, not_indexed, none };
  virtual LinkHandler link_handler(std::string_view scheme) {
    (void)scheme;
    return LinkHandler::known;
  }
};

// The one way events leave the core. Called from any thread (command tasks,
// a worker's reader thread); an implementation hands the work to the main
// thread itself and returns without waiting for it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // An event to every web view: "separation-progress", "engine-progress",
  // "account-login". The payload's keys are written in ascending byte order.
  virtual void emit(std::string_view event, const util::Json& payload) = 0;
  // The job queue changed: the tray recomputes its activity item and tooltip.
  virtual void refresh_activity() = 0;
};

// The web view's asset-access scope: files the page may load. It starts
// empty and only grows; the job road widens it by a new job folder, opening
// a job by that job's stem files, and the asset server (lib::AssetServer)
// asks it before serving a file. lib::CanonicalAssetScope is the one the
// application registers.
class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // Lets the page read `folder` and everything below it. The error's message
  // is the description of the failure shown after the caller's prefix.
  virtual util::Result<void> allow_directory(const std::filesystem::path& folder) = 0;
  // Lets the page read this one file.
  virtual util::Result<void> allow_file(const std::filesystem::path& file) = 0;
  // Whether the page may read `path`.
  virtual bool allows(const std::filesystem::path& path) const = 0;
};


}  // namespace lib
