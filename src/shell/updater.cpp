// SPDX-License-Identifier: MIT
#include "shell/updater.h"

#include <chrono>
#include <thread>

#include "shell/main_thread.h"
#include "util/detached_thread.h"
#include "util/log.h"

namespace shell {
namespace {

// Shared by every message this file logs, from the constructor and the worker results.
constexpr util::Logger kLog{"updater"};
// Progress goes to the page at most this often; chunks in between add up.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Every refusal (busy, wrong order, unknown operation) reaches the page as an invalid_input error.
util::Error refused(std::string text) { return util::Error{util::ErrorCode::invalid_input, std::move(text)}; }

// The "data" member is left out when the data is null, so event("Finished") gives
// {"event":"Finished"}.
util::OrderedJson event(const char* name, util::OrderedJson data = nullptr) {
  util::OrderedJson e = util::OrderedJson::object();
  e["event"] = name;
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

}  // namespace

// Asked once here; system_package_ stays false unless the reason found says the install came from
// a system package.
Updater::Updater(updater_cmds::UpdaterConfig config) : config_(std::move(config)) {
  if (auto why = updater_cmds::unavailable_reason(config_)) {
    system_package_ = why->system_package;
    kLog("{}{}", why->reason,
         system_package_ ? ": installed by the system's package manager, which updates it" : "; no updates here");
  }
}

// "systemPackage" is answered even mid-work; everything else is refused while busy_ is set. busy_
// is raised on the main thread before a worker starts and cleared only in the posted result, so
// one check, download or install runs at a time.
void Updater::call(std::string_view op, UpdaterReply reply, UpdaterEmit emit) {
  if (op == "systemPackage") return reply(util::OrderedJson(system_package_));
  if (busy_) return reply(refused("ya hay una actualización en curso"));
  if (op == "check") {
    busy_ = true;
    // The worker gets its own copy of the configuration; `this` is captured, so the Updater must
    // outlive the work.
    util::start_detached({}, [this, config = config_, reply = std::move(reply)]() {
      auto found = updater_cmds::check_for_update(config);
      post_to_main([this, found = std::move(found), reply]() mutable {
        busy_ = false;
        if (!found) {
          kLog("check: {}", util::report_text(found.error()));
          return reply(found.error());
        }
        // Each successful check replaces release_ (empty when nothing newer exists, which makes a
        // later download refused) and drops any kept archive, so install cannot use one from an
        // earlier check.
        release_ = *found;
        verified_.reset();
        if (!*found) return reply(util::OrderedJson(nullptr));
        const auto& r = **found;
        util::OrderedJson answer = util::OrderedJson::object();
        answer["version"] = r.version;
        answer["currentVersion"] = r.current_version;
        answer["date"] = r.date ? util::OrderedJson(*r.date) : util::OrderedJson(nullptr);
        answer["body"] = r.notes ? util::OrderedJson(*r.notes) : util::OrderedJson(nullptr);
        reply(std::move(answer));
      });
    });
    return;
  }
  if (op == "download" || op == "downloadAndInstall") {
    if (!release_) return reply(refused("no se encontró una versión nueva: busca antes"));
    return run_download(op == "downloadAndInstall", std::move(reply), std::move(emit));
  }
  if (op == "install") {
    if (!verified_) return reply(refused("no se descargó nada: descarga antes"));
    busy_ = true;
    // The archive's shared pointer is copied, so resetting verified_ on the main thread leaves the
    // worker's data alive.
    util::start_detached({}, [this, dir = config_.executable.parent_path(), archive = verified_,
                              reply = std::move(reply)]() {
      auto installed = updater_cmds::install_archive(dir, *archive);
      post_to_main([this, installed = std::move(installed), reply]() {
        busy_ = false;
        if (!installed) return reply(installed.error());
        // Only success clears the kept archive; after a failed install it stays for another try.
        verified_.reset();
        reply(util::OrderedJson(nullptr));
      });
    });
    return;
  }
  reply(refused("operación del actualizador desconocida: " + std::string(op)));
}

void Updater::run_download(bool then_install, UpdaterReply reply, UpdaterEmit emit) {
  busy_ = true;
  // The release is copied by value, so a check finishing meanwhile cannot change what is
  // downloaded.
  util::start_detached({}, [this, config = config_, release = *release_, then_install, reply = std::move(reply),
                            emit = std::move(emit)]() {
    // Chunks add up between the page's progress events.
    std::uint64_t pending = 0;
    auto last = std::chrono::steady_clock::now();
    auto send = [emit](util::OrderedJson e) { post_to_main([emit, e = std::move(e)]() { emit(e); }); };
    // Example: chunks of 16, 16 and 8 KB within 100 ms go out as one Progress of 40 KB; with
    // nothing pending no event is sent.
    auto flush = [&]() {
      if (pending == 0) return;
      send(event("Progress", util::OrderedJson{{"chunkLength", pending}}));
      pending = 0;
      last = std::chrono::steady_clock::now();
    };
    updater_cmds::DownloadEvents events;
    events.started = [&](std::optional<std::uint64_t> length) {
      send(event("Started", util::OrderedJson{{"contentLength", length ? util::OrderedJson(*length)
                                                                       : util::OrderedJson(nullptr)}}));
    };
    events.progress = [&](std::uint64_t n) {
      pending += n;
      if (std::chrono::steady_clock::now() - last >= kProgressInterval) flush();
    };
    // Finished only once the signature holds.
    events.finished = [&]() {
      flush();
      send(event("Finished"));
    };
    auto archive = updater_cmds::download_release(config, release, events);
    // Picks up bytes counted after the last flush when the download ends without calling finished.
    flush();
    util::Result<void> installed;
    if (archive && then_install) installed = updater_cmds::install_archive(config.executable.parent_path(), *archive);
    std::shared_ptr<std::string> kept;
    if (archive && !then_install) kept = std::make_shared<std::string>(std::move(*archive));
    // A download error wins; otherwise the install result, which keeps its default value when only
    // downloading.
    util::Result<void> outcome = archive ? installed : util::Result<void>(archive.error());
    post_to_main([this, outcome = std::move(outcome), kept, reply]() {
      busy_ = false;
      if (!outcome) {
        kLog("{}", outcome.error().message);
        return reply(outcome.error());
      }
      // Only a download-only run keeps the archive; download-and-install leaves verified_ as it
      // was.
      if (kept) verified_ = kept;
      reply(util::OrderedJson(nullptr));
    });
  });
}

}  // namespace shell
