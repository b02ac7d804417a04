// SPDX-License-Identifier: MIT
#include "lib/run_events.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <curl/curl.h>

#include "engine/worker_stop.h"
#include "lib/app_info.h"
#include "account_cmds/sign_in.h"
#include "mcp/bridge/bridge.h"
#include "util/json_read.h"
#include "util/text.h"

namespace lib {

void on_exit(const ManagedState& state) {
  const auto began = std::chrono::steady_clock::now();
  remove_bridge_file(state);
  if (auto app = state.try_get<AppState>()) {
    (void)engine::stop_worker_for_exit(*app);
    // A preflight check would run on as an orphan: its group gets the
    // worker's grace.
    app->preflights->stop();
    // Beyond the worker: an export's FFmpeg would outlive the app and leave
    // an empty name and a hidden partial file in the job folder for good.
    app->exports->stop_all();
    // The worker's tree had the exports' time to end on its own.
    engine::finish_worker_stop_for_exit(*app, began);
    app->preflights->finish_stop(began, engine::kExitStopGrace, engine::kExitEndWait);
  }
}

bool is_absolute_url(std::string_view text) {
  if (!util::is_valid_utf8(text)) return false;
  std::unique_ptr<CURLU, void (*)(CURLU*)> url(curl_url(), curl_url_cleanup);
  if (!url) return false;
  const std::string copy(text);
  return curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

void on_deep_link_event(const ManagedState& state, std::string_view payload) {
  auto value = util::read_json(payload);
  if (!value || !value->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : *value) {
    if (!item.is_string() || !is_absolute_url(item.get<std::string>())) return;
    urls.push_back(item.get<std::string>());
  }
  account_cmds::handle_deep_links(state, urls);
}

std::vector<std::string> deep_links_in(std::span<const std::string> args) {
  std::vector<std::string> out;
  const std::string prefix = std::string(kDeepLinkScheme) + ":";
  for (std::size_t i = 1; i < args.size(); ++i)
    if (util::ascii_lower(args[i]).starts_with(prefix)) out.push_back(args[i]);
  return out;
}

}  // namespace lib
