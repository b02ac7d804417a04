// SPDX-License-Identifier: MIT
// The shell's self-updater as the page reaches it: check, download,
// install, and download-and-install with progress events. Network and disk
// work runs on a thread of its own; answers and events come back on the
// main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "updater_cmds/self_update.h"
#include "util/error.h"
#include "util/json_read.h"

namespace shell {

// The event that carries download progress to the page's updater:
// {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
inline constexpr const char* kUpdaterProgressEvent = "trako://updater-progress";

using UpdaterReply = std::function<void(util::Result<util::OrderedJson>)>;
using UpdaterEmit = std::function<void(const util::OrderedJson& payload)>;

class Updater {
 public:
  // Looks once at whether this install can replace its own files, and logs
  // it when it cannot (for a system package, that is how it is meant to be).
  explicit Updater(updater_cmds::UpdaterConfig config);

  // "check": null, or {version, currentVersion, date, body}.
  // "download": the checked release downloaded and verified (kept for
  // "install"). "install": the kept download put in place.
  // "downloadAndInstall": both. "systemPackage": whether the program came
  // with the system's package manager (its files are not this user's to
  // replace), found at start. Unknown operations are refused. Main thread.
  void call(std::string_view op, UpdaterReply reply, UpdaterEmit emit);

 private:
  void run_download(bool then_install, UpdaterReply reply, UpdaterEmit emit);

  updater_cmds::UpdaterConfig config_;
  bool system_package_ = false;
  std::optional<updater_cmds::Release> release_;
  std::shared_ptr<std::string> verified_;  // the verified archive awaiting install
  bool busy_ = false;
};

}  // namespace shell
