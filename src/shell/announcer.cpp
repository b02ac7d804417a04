// SPDX-License-Identifier: MIT
#include "shell/announcer.h"

#include <string>

#include "util/text.h"

namespace shell {
namespace {

GtkOverlay* g_overlay = nullptr;

// How long a said label stays: the screen reader reads its name some time
// after it was shown, and a label gone by then is not read at all.
constexpr guint kLabelLifeMs = 20000;

gboolean remove_label(gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(data));
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkWidget* announcer_around(GtkWidget* view) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  g_overlay = GTK_OVERLAY(overlay);
  g_signal_connect(overlay, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { g_overlay = nullptr; }), nullptr);
  return overlay;
}

void announce(std::string_view text) {
  if (!g_overlay) return;
  // Cut here, reading only the text's own bytes: GLib's substring walks
  // to the end position whatever the text's length, past the end of a
  // shorter one.
  const std::string valid = util::utf8_lossy(text);
  const std::string said(util::utf8_first_chars(util::trim_unicode_space(valid), kAnnounceMaxChars));
  if (said.empty()) return;
  // A new label for each text: a screen reader asks for the name of the
  // label it was told about after the fact, so a label reused for the next
  // text would be read with that one.
  GtkWidget* label = gtk_label_new(said.c_str());
  atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
  // Heard, not seen: a transparent point in a corner that takes no input.
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
  gtk_widget_set_size_request(label, 1, 1);
  gtk_widget_set_opacity(label, 0.0);
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_valign(label, GTK_ALIGN_START);
  gtk_widget_set_can_focus(label, FALSE);
  gtk_overlay_add_overlay(g_overlay, label);
  gtk_overlay_set_overlay_pass_through(g_overlay, label, TRUE);
  gtk_widget_show(label);
  g_timeout_add(kLabelLifeMs, remove_label, g_object_ref(label));
}

}  // namespace shell
