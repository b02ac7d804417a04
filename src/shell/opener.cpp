// SPDX-License-Identifier: MIT
#include "shell/opener.h"

#include <gio/gio.h>

#include <string>

#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"opener"};

util::Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application";
    g_clear_error(&error);
    return util::Error{util::ErrorCode::process, text};
  }
  return {};
}

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

util::Result<void> DesktopOpener::open_url(std::string_view url) { return launch_default(std::string(url)); }

util::Result<void> DesktopOpener::open_folder(const std::filesystem::path& folder) {
  const std::string uri = file_uri(folder);
  if (uri.empty()) return util::Error{util::ErrorCode::invalid_input, "not a local path: " + folder.string()};
  return launch_default(uri);
}

util::Result<void> DesktopOpener::reveal_file(const std::filesystem::path& file) {
  const std::string uri = file_uri(file);
  if (uri.empty()) return util::Error{util::ErrorCode::invalid_input, "not a local path: " + file.string()};
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    kLog("no session bus ({}): opening the folder", error ? error->message : "");
    g_clear_error(&error);
    return open_folder(file.parent_path());
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  auto* folder = new std::filesystem::path(file.parent_path());
  // Asynchronous: the dispatcher's thread never waits for the file manager.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::filesystem::path> folder(static_cast<std::filesystem::path*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        kLog("file manager: {}; opening the folder", error ? error->message : "no answer");
        g_clear_error(&error);
        DesktopOpener opener;
        if (auto r = opener.open_folder(*folder); !r) kLog("open folder: {}", r.error().message);
      },
      folder);
  g_object_unref(bus);
  return {};
}

}  // namespace shell
