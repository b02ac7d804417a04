// SPDX-License-Identifier: MIT
#include "shell/tray_icon.h"

#include <cairo.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shell/main_thread.h"
#include "tray/tray.h"
#include "tray/tray_host.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace shell {
namespace {

constexpr util::Logger kLog{"tray"};
constexpr const char* kIconFolder = "tray-icons";
constexpr const char* kNoticeTitle = "TRAKO sigue abierto aquí abajo.";
constexpr const char* kNoticeText = "Para cerrarlo del todo, usa Salir en este icono.";

// The indicator's id, and the object path the indicator library exports
// the item at (and registers with the watcher).
constexpr const char* kIndicatorId = "trako";
const std::string kItemPath = std::string("/org/ayatana/NotificationItem/") + kIndicatorId;

std::string icon_name(int level) { return fmt::format("trako-{}", level); }

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The pictures: a dark rounded square with three stem bars; the progress
// pictures add a ring filled to the level's share and dim the bars.
std::string draw_icon(int size, int level) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size / 32.0;
  cairo_scale(cr, s, s);
  const double r = 7;
  cairo_new_sub_path(cr);
  cairo_arc(cr, 32 - r - 1, r + 1, r, -M_PI / 2, 0);
  cairo_arc(cr, 32 - r - 1, 32 - r - 1, r, 0, M_PI / 2);
  cairo_arc(cr, r + 1, 32 - r - 1, r, M_PI / 2, M_PI);
  cairo_arc(cr, r + 1, r + 1, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.09, 0.09, 0.11);
  cairo_fill(cr);
  const bool progress = level < tray::kBaseLevel;
  cairo_set_source_rgba(cr, 1.0, 0.42, 0.16, progress ? 0.55 : 1.0);
  const double bars[][2] = {{10, 12}, {15, 8}, {20, 14}};
  for (const auto& [x, h] : bars) {
    cairo_rectangle(cr, x, 16 - h / 2, 3, h);
    cairo_fill(cr);
  }
  if (progress) {
    cairo_set_line_width(cr, 2.5);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
    cairo_arc(cr, 16, 16, 12.5, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.36, 0.86, 0.55);
    cairo_arc(cr, 16, 16, 12.5, -M_PI / 2, -M_PI / 2 + 2 * M_PI * level / 6.0);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  return png;
}

// Writes the six pictures unless they already hold these bytes.
bool write_icons(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  for (int level = 1; level <= tray::kBaseLevel; ++level) {
    const auto path = folder / (icon_name(level) + ".png");
    const std::string png = draw_icon(32, level);
    if (auto current = util::read_file(path, png.size() + 1); current && *current == png) continue;
    if (!util::write_file_atomic(path, png)) return false;
  }
  return true;
}

// The indicator falls back to an X11 system-tray icon (GtkStatusIcon) when
// no status-notifier host shows it. That icon exists on X11 only: on Wayland
// it has no widget, and each change of its picture logged a GTK critical
// (gtk_widget_get_scale_factor). This indicator keeps the fallback on X11
// and has none elsewhere.
struct Indicator {
  AppIndicator parent;
};
struct IndicatorClass {
  AppIndicatorClass parent;
};

GtkStatusIcon* (*g_status_icon_fallback)(AppIndicator*) = nullptr;

GtkStatusIcon* fallback_on_x11(AppIndicator* indicator) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display) || !g_status_icon_fallback) return nullptr;
  return g_status_icon_fallback(indicator);
}

GType indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "TrakoIndicator", sizeof(IndicatorClass),
      [](gpointer klass, gpointer) {
        auto* c = static_cast<AppIndicatorClass*>(klass);
        g_status_icon_fallback = c->fallback;
        c->fallback = fallback_on_x11;
      },
      sizeof(Indicator), nullptr, GTypeFlags{});
  return type;
}

// app_indicator_new_with_path, with the indicator above.
AppIndicator* new_indicator(const char* id, const std::string& icon, const std::filesystem::path& icon_folder) {
  return APP_INDICATOR(g_object_new(indicator_type(), "id", id, "category", "ApplicationStatus", "icon-name",
                                    icon.c_str(), "icon-theme-path", icon_folder.c_str(), nullptr));
}

// The toolkit objects live as long as the process.
struct TrayWidgets {
  AppIndicator* indicator = nullptr;
  GtkWidget* activity_item = nullptr;
  TrayActions actions;
};

class IndicatorIcon final : public tray::TrayIcon {
 public:
  explicit IndicatorIcon(TrayWidgets* widgets) : widgets_(widgets) {}
  void set_icon_level(int level) override {
    post_to_main([w = widgets_, name = icon_name(level)]() { app_indicator_set_icon_full(w->indicator, name.c_str(), "TRAKO"); });
  }
  void set_tooltip(const std::string& text) override {
    post_to_main([w = widgets_, text]() { app_indicator_set_title(w->indicator, text.c_str()); });
  }
  void set_activity(const std::string& menu_text) override {
    post_to_main([w = widgets_, menu_text]() {
      gtk_menu_item_set_label(GTK_MENU_ITEM(w->activity_item), menu_text.c_str());
    });
  }

 private:
  TrayWidgets* widgets_;
};

GtkWidget* menu_item(const std::string& text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(text.c_str());
  gtk_widget_set_sensitive(item, enabled);
  gtk_widget_show(item);
  return item;
}

// The status-notifier watcher: the desktop's tray host (a panel) registers
// with it, and so does the icon.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
constexpr const char* kItemsProperty = "RegisteredStatusNotifierItems";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr int kAskTimeoutMs = 5000;
// How long a watcher that has just appeared gives the icon to register
// before a host that does not list it counts as no tray. The indicator
// registers as soon as it sees the watcher (one round trip), and a watcher
// that refuses the registration announces nothing: only the wait ends it.
constexpr guint kRegisterGraceMs = 3000;

struct HostWatch {
  GDBusConnection* bus = nullptr;
  std::function<void(bool)> changed;
  guint signals = 0;   // subscription to the watcher's signals
  unsigned asked = 0;  // the latest question; older answers are dropped
  std::string owner;   // the watcher's unique name
  guint grace = 0;     // the icon may still be registering with this watcher
  bool unlisted = false;  // a host is there, but the watcher does not list the icon
};

struct Question {
  HostWatch* watch;
  unsigned number;
};

// The watcher's properties: whether a host is registered, and whether our
// icon is among its items.
struct Reading {
  bool host = false;
  bool listed = false;
};

Reading read_properties(GDBusConnection* bus, GVariant* reply) {
  Reading r;
  GVariant* props = g_variant_get_child_value(reply, 0);
  gboolean host = FALSE;
  if (g_variant_lookup(props, kHostProperty, "b", &host)) r.host = host;
  if (GVariant* items = g_variant_lookup_value(props, kItemsProperty, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** names = g_variant_get_strv(items, &count);
    const std::vector<std::string> list(names, names + count);
    g_free(names);
    g_variant_unref(items);
    // The indicator registers over the process's shared session connection,
    // this one, on which the application also owns its name.
    std::vector<std::string> ours;
    if (const gchar* us = g_dbus_connection_get_unique_name(bus)) ours.emplace_back(us);
    GApplication* app = g_application_get_default();
    if (app && g_application_get_is_registered(app) && !g_application_get_is_remote(app) &&
        g_application_get_dbus_connection(app) == bus)
      ours.emplace_back(g_application_get_application_id(app));
    r.listed = tray::lists_our_item(list, tray::OurItem{ours, kItemPath});
  }
  g_variant_unref(props);
  return r;
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Question> question(static_cast<Question*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  HostWatch& w = *question->watch;
  if (question->number != w.asked) {
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    return;
  }
  Reading r;
  if (reply) {
    r = read_properties(w.bus, reply);
    g_variant_unref(reply);
  } else {
    // A watcher that cannot say counts as one without a host.
    kLog("the watcher did not answer: {}", error ? error->message : "");
    g_clear_error(&error);
  }
  // Not yet an answer: the end of the grace asks again.
  if (r.host && !r.listed && w.grace) return;
  if (r.host && !r.listed && !w.unlisted)
    kLog("a host is registered, but the watcher does not list the icon (it refused it)");
  w.unlisted = r.host && !r.listed;
  w.changed(r.host && r.listed);
}

void ask_watcher(HostWatch& w) {
  g_dbus_connection_call(w.bus, w.owner.c_str(), kWatcherPath, kPropertiesInterface, "GetAll",
                         g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
                         kAskTimeoutMs, nullptr, on_answer, new Question{&w, ++w.asked});
}

// A host or an item registered or left: the watcher's own signals, or the
// properties' change notice for watchers that announce only that.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
                       GVariant* parameters, gpointer data) {
  auto& w = *static_cast<HostWatch*>(data);
  const std::string_view iface(interface), name(member);
  bool relevant = iface == kWatcherName &&
                  (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered" ||
                   name == "StatusNotifierItemRegistered" || name == "StatusNotifierItemUnregistered");
  if (iface == kPropertiesInterface && name == "PropertiesChanged" &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    const gchar* changed_interface = nullptr;
    g_variant_get_child(parameters, 0, "&s", &changed_interface);
    relevant = changed_interface && std::string_view(changed_interface) == kWatcherName;
  }
  if (relevant) ask_watcher(w);
}

void stop_grace(HostWatch& w) {
  if (w.grace) g_source_remove(w.grace);
  w.grace = 0;
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer data) {
  auto& w = *static_cast<HostWatch*>(data);
  if (w.signals) g_dbus_connection_signal_unsubscribe(bus, w.signals);
  w.owner = owner;
  w.signals = g_dbus_connection_signal_subscribe(bus, owner, nullptr, nullptr, kWatcherPath, nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, &w, nullptr);
  stop_grace(w);
  w.grace = g_timeout_add(kRegisterGraceMs, +[](gpointer d) -> gboolean {
    auto& w = *static_cast<HostWatch*>(d);
    w.grace = 0;
    ask_watcher(w);
    return G_SOURCE_REMOVE;
  }, &w);
  ask_watcher(w);
}

void on_watcher_vanished(GDBusConnection* bus, const gchar*, gpointer data) {
  auto& w = *static_cast<HostWatch*>(data);
  if (w.signals && bus) g_dbus_connection_signal_unsubscribe(bus, w.signals);
  w.signals = 0;
  stop_grace(w);
  w.unlisted = false;
  ++w.asked;  // an answer still on its way is stale
  w.changed(false);
}

}  // namespace

util::Result<void> build_tray(lib::ManagedState& state, const std::filesystem::path& data_dir, TrayActions actions) {
  const auto icon_folder = data_dir / kIconFolder;
  if (!write_icons(icon_folder))
    return util::Error{util::ErrorCode::io, "the icon pictures cannot be written in " + icon_folder.string()};

  auto* widgets = new TrayWidgets;
  widgets->actions = std::move(actions);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = menu_item(tray::escape_menu_text(tray::kOpenText), true);
  widgets->activity_item = menu_item(tray::escape_menu_text(tray::kIdleActivity), false);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_widget_show(separator);
  GtkWidget* quit = menu_item(tray::escape_menu_text(tray::kQuitText), true);
  for (GtkWidget* item : {open, widgets->activity_item, separator, quit})
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     static_cast<TrayWidgets*>(d)->actions.open();
                   }),
                   widgets);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                     static_cast<TrayWidgets*>(d)->actions.quit();
                   }),
                   widgets);

  // The indicator's X11 fallback (Ayatana AppIndicator 0.5.92) looks for
  // the icon folder among the default icon theme's folders with the loop
  // condition `i < n_elements || path[i] == NULL`: when the folder is not
  // among them, it reads on past the list's terminating NULL until some
  // word is not null, past the end of the allocation (with
  // AddressSanitizer's zeroed heap, to an unmapped page: a crash at start).
  // With the folder there first, the loop ends on it, within the list.
  if (GtkIconTheme* theme = gtk_icon_theme_get_default())
    gtk_icon_theme_append_search_path(theme, icon_folder.c_str());
  widgets->indicator = new_indicator(kIndicatorId, icon_name(tray::kBaseLevel), icon_folder);
  if (!widgets->indicator) return util::Error{util::ErrorCode::unavailable, "the tray icon cannot be created"};
  app_indicator_set_title(widgets->indicator, std::string(tray::kIdleTooltip).c_str());
  app_indicator_set_menu(widgets->indicator, GTK_MENU(menu));
  // The middle click stands in for a click on the icon.
  app_indicator_set_secondary_activate_target(widgets->indicator, open);
  app_indicator_set_status(widgets->indicator, APP_INDICATOR_STATUS_ACTIVE);

  auto tray_state = std::make_shared<tray::TrayState>();
  tray_state->icon = std::make_shared<IndicatorIcon>(widgets);
  tray_state->notice_image = tray::write_notice_image(data_dir, draw_icon(64, tray::kBaseLevel));
  state.manage(tray_state);

  // A theme change refreshes the display, as the icon's look may follow it.
  if (GtkSettings* settings = gtk_settings_get_default())
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer d) {
                       tray::refresh_activity_item(*static_cast<lib::ManagedState*>(d));
                     }),
                     &state);
  return {};
}

void restore_tray_pictures(const lib::ManagedState& state, const std::filesystem::path& data_dir) {
  if (!state.try_get<tray::TrayState>()) return;
  if (!write_icons(data_dir / kIconFolder)) kLog("the icon pictures cannot be written again");
  (void)tray::write_notice_image(data_dir, draw_icon(64, tray::kBaseLevel));
}

void watch_tray_host(std::function<void(bool registered)> changed) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    kLog("no session bus ({}): no tray host", error ? error->message : "");
    g_clear_error(&error);
    post_to_main([changed = std::move(changed)]() { changed(false); });
    return;
  }
  auto* w = new HostWatch;
  w->bus = bus;
  w->changed = std::move(changed);
  g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, w, nullptr);
}

void show_close_notice(const lib::ManagedState& state) {
  auto tray_state = state.try_get<tray::TrayState>();
  GApplication* app = g_application_get_default();
  if (!tray_state || !app) return;
  GNotification* notice = g_notification_new(kNoticeTitle);
  g_notification_set_body(notice, kNoticeText);
  if (tray_state->notice_image) {
    GFile* file = g_file_new_for_path(tray_state->notice_image->c_str());
    GIcon* icon = g_file_icon_new(file);
    g_notification_set_icon(notice, icon);
    g_object_unref(icon);
    g_object_unref(file);
  }
  g_application_send_notification(app, "tray-close-notice", notice);
  g_object_unref(notice);
}

}  // namespace shell
