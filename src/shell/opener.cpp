// SPDX-License-Identifier: MIT
#include "shell/opener.h"

#include <gio/gio.h>

#include <string>
#include <string_view>

#include "platform/environment.h"
#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"opener"};

// A launch context whose programs get the environment without the heap
// settings meant for the web view's processes: the user's browser or file
// manager allocates as it would anyway.
GAppLaunchContext* user_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  const auto ours = platform::Environment::from_process().get(platform::kTunablesName);
  const auto theirs = platform::Environment::for_children().get(platform::kTunablesName);
  if (ours != theirs) {
    const std::string name(platform::kTunablesName);
    if (theirs)
      g_app_launch_context_setenv(context, name.c_str(), theirs->c_str());
    else
      g_app_launch_context_unsetenv(context, name.c_str());
  }
  return context;
}

util::Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  GAppLaunchContext* context = user_launch_context();
  const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    // GIO's way of saying that no application handles this kind of address
    // or file.
    const bool no_handler = !error || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    std::string text = error ? error->message : "no application";
    g_clear_error(&error);
    return util::Error{no_handler ? util::ErrorCode::not_found : util::ErrorCode::process, text};
  }
  return {};
}

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

constexpr const char* kFileManager = "org.freedesktop.FileManager1";

// The answer of a method of the bus itself, or null; a local round trip.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!reply) {
    kLog("bus {}: {}", method, error ? error->message : "no answer");
    g_clear_error(&error);
  }
  return reply;
}

// Whether a file manager runs on the bus or the bus can start one.
bool file_manager_on(GDBusConnection* bus) {
  if (GVariant* owned = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", kFileManager), "(b)")) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return true;
  }
  bool found = false;
  if (GVariant* names = ask_bus(bus, "ListActivatableNames", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (!found && g_variant_iter_loop(iter, "&s", &name)) found = std::string_view(name) == kFileManager;
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  return found;
}

}  // namespace

util::Result<void> DesktopOpener::open_url(std::string_view url) { return launch_default(std::string(url)); }

util::Result<void> DesktopOpener::open_folder(const std::filesystem::path& folder) {
  const std::string uri = file_uri(folder);
  if (uri.empty()) return util::Error{util::ErrorCode::invalid_input, "not a local path: " + folder.string()};
  return launch_default(uri);
}

lib::Opener::LinkHandler DesktopOpener::link_handler(std::string_view scheme) {
  const std::string name(scheme);
  if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme(name.c_str())) {
    g_object_unref(handler);
    return LinkHandler::known;
  }
  // GIO finds a scheme's programs through the MIME cache of each folder of
  // desktop entries; an entry that lists the scheme where no cache names
  // it is only seen when every entry is read.
  const std::string type = "x-scheme-handler/" + name;
  bool listed = false;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item && !listed; item = item->next) {
    const char* const* types = g_app_info_get_supported_types(G_APP_INFO(item->data));
    for (; types && *types && !listed; ++types) listed = type == *types;
  }
  g_list_free_full(all, g_object_unref);
  return listed ? LinkHandler::not_indexed : LinkHandler::none;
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
  // Without a file manager on the bus the folder is opened here, so that
  // a failure to open it too reaches the caller.
  if (!file_manager_on(bus)) {
    g_object_unref(bus);
    kLog("no file manager on the bus: opening the folder");
    return open_folder(file.parent_path());
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  auto* folder = new std::filesystem::path(file.parent_path());
  // Asynchronous: the dispatcher's thread never waits for the file manager.
  g_dbus_connection_call(
      bus, kFileManager, "/org/freedesktop/FileManager1", kFileManager,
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
