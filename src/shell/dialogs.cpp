// SPDX-License-Identifier: MIT
#include "shell/dialogs.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_info.h"
#include "lib/media.h"
#include "util/log.h"
#include "util/text.h"

namespace shell {
namespace {

// State of one open dialog for its response handler: the dialog, whether an array of paths is
// wanted, and the callback. It is made in show_open_dialog and freed by that handler when the
// dialog answers.
struct DialogRun {
  GtkFileChooserNative* dialog;
  bool multiple;
  std::function<void(util::Result<util::OrderedJson>)> done;
};

// True only when `o` is an object whose `key` holds the boolean true. A missing key, the string
// "true" or the number 1 all read as false.
bool flag(const util::OrderedJson& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_boolean() && o[key].get<bool>();
}

// Where the dialog opens: a folder as its current folder; an existing file
// selected in its folder (for file dialogs); otherwise the nearest folder
// above the path. Relative paths are ignored.
void start_at(GtkFileChooser* chooser, const std::string& path, bool directory) {
  if (path.empty() || !g_path_is_absolute(path.c_str())) return;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // A folder chooser does not select an existing file; it goes on to the loop, so "/music/a.mp3"
  // opens in "/music".
  if (!directory && g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
    return;
  }
  // Each pass takes the parent of the last folder and stops at the first one that exists.
  // "/home/u/gone/x.mp3" tries "/home/u/gone", then "/home/u". The root is tested as soon as it is
  // reached, so an absolute path stops there at the latest.
  std::string folder = path;
  while (!folder.empty() && folder != "/") {
    gchar* parent = g_path_get_dirname(folder.c_str());
    folder = parent;
    g_free(parent);
    if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      return;
    }
  }
}

}  // namespace

// ASCII letters only, whatever the locale: under tr_TR, toupper('i') is
// no ASCII capital, and "*.aiff" then missed "SONG.AIFF".
std::string any_case_pattern(std::string_view extension) {
  // Letters become a bracket of both cases: "Mp3" gives "*.[mM][pP]3". The glob characters *, ?
  // and [ are bracketed so they match themselves, and every other byte, UTF-8 ones included, is
  // copied as it is.
  std::string out = "*.";
  for (char c : extension) {
    if (c >= 'a' && c <= 'z') {
      out += std::string("[") + c + static_cast<char>(c - 'a' + 'A') + "]";
    } else if (c >= 'A' && c <= 'Z') {
      out += std::string("[") + static_cast<char>(c - 'A' + 'a') + c + "]";
    } else {
      out += (c == '*' || c == '?' || c == '[') ? std::string("[") + c + "]" : std::string(1, c);
    }
  }
  return out;
}

GtkFileFilter* extensions_filter(const std::string& name, const std::vector<std::string>& extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name.c_str());
  for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
  // The lowercased extensions that the custom rule compares against. The filter owns them, and the
  // destroy function passed with them deletes them when the filter goes.
  auto* wanted = new std::vector<std::string>();
  for (const auto& e : extensions) wanted->push_back(util::ascii_lower(e));
  // GTK keeps a file when any rule of the filter matches, so this rule only has to accept what the
  // patterns miss. It asks for the filename, not the shown name.
  gtk_file_filter_add_custom(
      filter, GTK_FILE_FILTER_FILENAME,
      +[](const GtkFileFilterInfo* info, gpointer data) -> gboolean {
        if (!info->filename) return FALSE;
        const std::string file = std::filesystem::path(info->filename).filename().native();
        // A name in UTF-8 is matched by the patterns alone.
        if (util::is_valid_utf8(file)) return FALSE;
        // A name with no dot, or with a dot only at its start (".mp3"), has no extension and is
        // refused. "Canci\xF3n.MP3" gives "mp3", which is then looked up in the lowercased list.
        const auto dot = file.rfind('.');
        if (dot == std::string::npos || dot == 0) return FALSE;
        const auto& wanted = *static_cast<const std::vector<std::string>*>(data);
        return std::find(wanted.begin(), wanted.end(), util::ascii_lower(file.substr(dot + 1))) != wanted.end();
      },
      wanted, +[](gpointer data) { delete static_cast<std::vector<std::string>*>(data); });
  return filter;
}

// Returns none at once when the path exists on disk or holds no replacement character, since only
// a name as GTK shows it carries one. Otherwise it reads the parent folder and compares each
// entry's shown name with the path's last part.
std::optional<std::string> shown_name_not_utf8(const std::string& path) {
  if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS) || path.find("\xEF\xBF\xBD") == std::string::npos)
    return std::nullopt;
  const std::filesystem::path wanted(path);
  // Errors are dropped, so a folder that cannot be read gives none.
  GFile* folder = g_file_new_for_path(wanted.parent_path().c_str());
  GFileEnumerator* children =
      g_file_enumerate_children(folder, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME,
                                G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(folder);
  if (!children) return std::nullopt;
  std::optional<std::string> found;
  // Only the first match is kept, but the loop runs to the end so that every info is released.
  while (GFileInfo* info = g_file_enumerator_next_file(children, nullptr, nullptr)) {
    const std::string name = g_file_info_get_name(info);
    if (!found && !util::is_valid_utf8(name) && wanted.filename().native() == g_file_info_get_display_name(info))
      found = name;
    g_object_unref(info);
  }
  g_object_unref(children);
  return found;
}

namespace {

constexpr util::Logger kLog{"dialog"};

// GTK hands the open dialog to the desktop's portal inside a Flatpak
// sandbox and where GTK_USE_PORTAL=1 asks for it (as GTK itself decides).
bool portal_chooser_wanted() {
  if (g_file_test("/.flatpak-info", G_FILE_TEST_EXISTS)) return true;
  const char* use = g_getenv("GTK_USE_PORTAL");
  return use && use[0] == '1';
}

void show_open_dialog(GtkWindow* parent, const util::OrderedJson& options,
                      std::function<void(util::Result<util::OrderedJson>)> done);

}  // namespace

void open_dialog(GtkWindow* parent, const util::OrderedJson& options,
                 std::function<void(util::Result<util::OrderedJson>)> done) {
  // A portal that cannot open the chooser makes GTK answer as if the user
  // had closed it, and the choice would read as a cancel. For a folder GTK
  // falls back to its own chooser when the portal does not answer; for files
  // the portal is asked first whether it has a chooser at all.
  GDBusConnection* bus = portal_chooser_wanted() && !flag(options, "directory")
                             ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                             : nullptr;
  if (!bus) return show_open_dialog(parent, options, std::move(done));
  // Keeps a copy of the options, since the caller's reference may be gone when the bus answers.
  struct Pending {
    GtkWindow* parent;
    util::OrderedJson options;
    std::function<void(util::Result<util::OrderedJson>)> done;
  };
  // Reads the "version" property of the portal's FileChooser interface. Any reply shows that the
  // interface answers, and its value is not looked at. An error, or no answer within the default
  // timeout, ends in kChooserUnavailable without a dialog.
  g_dbus_connection_call(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.portal.FileChooser", "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Owning the pending state here frees it on both paths.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return show_open_dialog(pending->parent, pending->options, std::move(pending->done));
        }
        kLog("the portal's file chooser cannot open: {}", error ? error->message : "");
        g_clear_error(&error);
        pending->done(util::Error{util::ErrorCode::unavailable, kChooserUnavailable});
      },
      new Pending{parent, options, std::move(done)});
  g_object_unref(bus);
}

namespace {

void show_open_dialog(GtkWindow* parent, const util::OrderedJson& options,
                      std::function<void(util::Result<util::OrderedJson>)> done) {
  const bool directory = flag(options, "directory");
  const bool multiple = flag(options, "multiple");
  // The defaults are Spanish. A "title" option replaces them only when it is a string.
  std::string title = directory ? "Elegir carpeta" : "Abrir";
  if (options.is_object() && options.contains("title") && options["title"].is_string())
    title = options["title"].get<std::string>();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Abrir", "_Cancelar");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // With local files only, the chooser's answer holds file system paths, which are what the page
  // receives.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  // A folder chooser gets no filters. An entry without an "extensions" array is skipped, and
  // strings are the only extensions kept. A missing name gives "", and an empty array still adds a
  // filter that matches no file.
  if (!directory && options.is_object() && options.contains("filters") && options["filters"].is_array()) {
    for (const auto& f : options["filters"]) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array()) continue;
      std::vector<std::string> extensions;
      for (const auto& e : f["extensions"])
        if (e.is_string()) extensions.push_back(e.get<std::string>());
      const std::string name = f.contains("name") && f["name"].is_string() ? f["name"].get<std::string>() : "";
      // The chooser takes the floating filter over, so nothing here releases it.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), extensions_filter(name, extensions));
    }
  }
  if (options.is_object() && options.contains("defaultPath") && options["defaultPath"].is_string())
    start_at(GTK_FILE_CHOOSER(dialog), options["defaultPath"].get<std::string>(), directory);
  auto* run = new DialogRun{dialog, multiple, std::move(done)};
  // The handler takes `run` over and frees it when it returns, once per dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<DialogRun> run(static_cast<DialogRun*>(data));
                     // Stays null for a cancel and for any response other than accept, such as the
                     // window being closed.
                     util::OrderedJson result;  // null: cancelled
                     std::vector<std::string> not_utf8;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       util::OrderedJson paths = util::OrderedJson::array();
                       // Splits the chosen paths. A path not in UTF-8 is reported by its last part
                       // as on disk. A UTF-8 path that is only a shown name is reported by the
                       // real name behind it. Every other path is kept, and each string is freed
                       // in all three cases.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* l = files; l; l = l->next) {
                         const std::string path(static_cast<char*>(l->data));
                         if (!util::is_valid_utf8(path))
                           not_utf8.push_back(std::filesystem::path(path).filename().native());
                         else if (auto real = shown_name_not_utf8(path))
                           not_utf8.push_back(std::move(*real));
                         else
                           paths.push_back(path);
                         g_free(l->data);
                       }
                       g_slist_free(files);
                       // One such name refuses the whole choice, even when other paths are fine.
                       // `done` gets the reason once, and the return skips the second call below.
                       if (!not_utf8.empty()) {
                         run->done(util::Error{util::ErrorCode::invalid_input, lib::names_not_utf8_reason(not_utf8)});
                         // Both ways out release the dialog once, after `done` has run.
                         g_object_unref(d);
                         return;
                       }
                       // With multiple, `done` always gets an array, which may be empty. Otherwise
                       // it gets the first path, or stays null when no path is left.
                       if (run->multiple) {
                         result = paths;
                       } else if (!paths.empty()) {
                         result = paths[0];
                       }
                     }
                     run->done(result);
                     g_object_unref(d);
                   }),
                   run);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Has no parent and is modal. gtk_dialog_run spins a nested loop until the only button or a close
// answers, and the dialog is destroyed then.
void show_open_elsewhere() {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", kOpenElsewhere);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kOpenElsewhereHint);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(lib::kProductName).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Aceptar", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

GtkWidget* ask_to_stop_work(GtkWindow* parent, const char* question, const std::string& detail,
                            std::function<void(bool quit)> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(lib::kProductName).c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Salir", GTK_RESPONSE_ACCEPT);
  GtkWidget* keep = gtk_dialog_add_button(GTK_DIALOG(dialog), "Seguir", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  // The callback lives on the heap for the handler, which owns and frees it after the one
  // response.
  auto* pending = new std::function<void(bool)>(std::move(answer));
  // Escape and the close button give responses other than accept, so they answer false, as
  // "Seguir" does.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
                     // Destroying first means `answer` runs with the dialog already gone.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*done)(response == GTK_RESPONSE_ACCEPT);
                   }),
                   pending);
  gtk_widget_show_all(dialog);
  // Focus on "Seguir" makes Enter keep the work running.
  gtk_widget_grab_focus(keep);
  return dialog;
}

// `dialog` must be one that ask_to_stop_work returned and that has not answered yet, since it
// destroys itself on its response.
void set_stop_work_detail(GtkWidget* dialog, const std::string& detail) {
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
}

// Not modal, so the parent window keeps working.
void show_warning(GtkWindow* parent, const std::string& heading, const std::string& detail) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_NONE, "%s", heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(lib::kProductName).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "_Entendido", GTK_RESPONSE_CLOSE);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  // gtk_widget_destroy gets the dialog as its first argument, so any response, closing included,
  // destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(ok);
}

}  // namespace shell
