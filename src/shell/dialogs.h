// SPDX-License-Identifier: MIT
// The native dialogs: the page's open dialog (files or folders, one or
// several, with filters), and the shell's own messages and questions.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_read.h"

namespace shell {

// A GTK file pattern for the extension in any letter case: "mp3" gives
// "*.[mM][pP]3" (GTK's patterns match case-sensitively).
std::string any_case_pattern(std::string_view extension);

// A filter named `name` of files with one of `extensions`, in any letter
// case. GTK matches patterns against the name it shows, which for a name
// that is not UTF-8 is another ("Canci\uFFFDn.mp3 (invalid encoding)"), so
// such names are looked at as they are on disk: the user sees the song and,
// choosing it, is told why it cannot be used. Floating, as GTK makes it.
GtkFileFilter* extensions_filter(const std::string& name, const std::vector<std::string>& extensions);

// The real name of the file that `path` stands for when its last part is
// the name GTK shows for a file of its folder whose name is not UTF-8
// ("Canci\uFFFDn.mp3 (invalid encoding)"): the dialog's location field
// completes such names as shown, and hands them back as typed. None when
// the path names a file, or no such one.
std::optional<std::string> shown_name_not_utf8(const std::string& path);

// Options {directory?, multiple?, title?, filters?: [{name, extensions}]};
// `done` gets a path, an array of paths (multiple), or null when cancelled;
// a choice with a name that is not UTF-8 is refused with the reason
// (lib::names_not_utf8_reason), and a file chooser of the desktop's portal
// that cannot open with kChooserUnavailable.
void open_dialog(GtkWindow* parent, const util::OrderedJson& options,
                 std::function<void(util::Result<util::OrderedJson>)> done);

// Why no file can be chosen: the portal that GTK would show the file
// chooser through does not answer. The page puts it after its own "No se
// pudo abrir el archivo: ".
inline constexpr const char* kChooserUnavailable =
    "el selector de archivos del escritorio no está disponible (xdg-desktop-portal no responde). Revisa que esté "
    "instalado y vuelve a intentarlo.";

// A start that cannot hand over to the run that holds the data folder.
inline constexpr const char* kOpenElsewhere =
    "TRAKO KOVI DJ ya está abierto en otra sesión de este usuario y no se puede abrir aquí.";
inline constexpr const char* kOpenElsewhereHint = "Ciérralo en la otra sesión para usarlo en esta.";

// Says kOpenElsewhere in a window of its own and waits until the user
// closes it. Main thread, with a display.
void show_open_elsewhere();

// Asks, modal over `parent`, whether to stop the work that runs and quit:
// `question` above `detail`, "Seguir" (the default: Enter, Escape or the
// dialog's close) and "Salir" (Alt+S). `answer` gets true for "Salir", once,
// after the dialog is gone. Returns the dialog, which destroys itself.
// Main thread.
GtkWidget* ask_to_stop_work(GtkWindow* parent, const char* question, const std::string& detail,
                            std::function<void(bool quit)> answer);

// Replaces the explanation of a question of ask_to_stop_work.
void set_stop_work_detail(GtkWidget* dialog, const std::string& detail);

// A warning over `parent` that the user reads and closes ("Entendido", the
// default): `heading` above `detail`. The window stays usable meanwhile.
// Main thread.
void show_warning(GtkWindow* parent, const std::string& heading, const std::string& detail);

}  // namespace shell
