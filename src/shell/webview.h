// SPDX-License-Identifier: MIT
// The main window's web view: the app:// scheme serving the embedded page
// with its policy, the asset server (lib::AssetServer) serving the local
// files the asset scope allows, the page's IPC (one answer per call), events
// to the page, navigation kept on the page's own origin, and files dropped
// on the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lib/command_table.h"
#include "lib/state.h"
#include "util/json_read.h"

namespace shell {

inline constexpr const char* kPageOrigin = "app://localhost";
inline constexpr const char* kPageUrl = "app://localhost/index.html";
// The event that carries drag-and-drop phases to the page's onDragDrop.
inline constexpr const char* kDragDropEvent = "trako://drag-drop";

struct PageCallbacks {
  // The page asked for the open dialog; `done` gets its JSON answer, or the
  // reason the choice is refused.
  std::function<void(const util::OrderedJson& options, std::function<void(util::Result<util::OrderedJson>)> done)>
      open_dialog;
  // The page asked for a restart (after its answer went out).
  std::function<void()> restart;
  // A self-updater operation ("check", "download", "install",
  // "downloadAndInstall"); `done` gets {"ok": value} or {"error": text}.
  std::function<void(const std::string& op, std::function<void(util::OrderedJson)> done)> updater;
  // The page asked for a text to be said to a screen reader.
  std::function<void(const std::string& text)> announce;
};

// Creates the web view (not yet loading anything). `data_dir` keeps the
// page's local storage. The table must outlive the view.
WebKitWebView* create_web_view(lib::ManagedState& state, const lib::CommandTable& table,
                               const std::filesystem::path& data_dir, PageCallbacks callbacks);

// The address the view loads: the embedded page, or the development server
// in a debug build started with TRAKO_KOVI_DEV_SERVER set.
std::string page_url();

// Sends an event with its JSON payload to the page (main thread only);
// nothing when the view shows no page of the application.
void send_event(WebKitWebView* view, std::string_view event, std::string_view payload_json);

// The view the events go to; null before it exists and after it is gone.
void set_event_target(WebKitWebView* view);
WebKitWebView* event_target();

}  // namespace shell
