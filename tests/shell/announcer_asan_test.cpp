// SPDX-License-Identifier: MIT
// The announcer built with AddressSanitizer (this program and the announcer
// are instrumented; GLib's copies go through the sanitizer's checks): every
// text sits in a heap buffer of exactly its own size, with no NUL after it,
// so that reading one byte past its end stops the program. Each text said
// becomes one label over the view, trimmed and cut to 600 characters.
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shell/announcer.h"

namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class Announcer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!gtk_init_check(nullptr, nullptr)) return;
    view_ = gtk_label_new("view");
    overlay_ = shell::announcer_around(view_);
    g_object_ref_sink(overlay_);
  }

  void SetUp() override {
    if (!overlay_) GTEST_SKIP() << "no display";
  }

  // Says `text` from a buffer that holds exactly its bytes.
  static void say(std::string_view text) {
    auto buffer = std::make_unique<char[]>(text.size());
    std::memcpy(buffer.get(), text.data(), text.size());
    shell::announce(std::string_view(buffer.get(), text.size()));
  }

  // The labels said so far, the view left out.
  static int said_count() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
    const int count = static_cast<int>(g_list_length(children)) - 1;
    g_list_free(children);
    return count;
  }
  static std::string last_said() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay_));
    std::string text;
    for (GList* l = children; l; l = l->next)
      if (l->data != view_) text = gtk_label_get_text(GTK_LABEL(l->data));
    g_list_free(children);
    return text;
  }

  static GtkWidget* view_;
  static GtkWidget* overlay_;
};

GtkWidget* Announcer::view_ = nullptr;
GtkWidget* Announcer::overlay_ = nullptr;

TEST_F(Announcer, ShortAndLongTextsAreReadWithinTheirOwnBytes) {
  const std::string cut = repeat("á", 600);
  struct Case {
    std::string text;
    std::string said;
  };
  const Case cases[] = {
      {"Hola", "Hola"},
      {"Canción elegida: «x».", "Canción elegida: «x»."},
      {"  Voz: solo activado.\n", "Voz: solo activado."},
      {"\u00a0Modo recorte activado.\u00a0", "Modo recorte activado."},
      {"a", "a"},
      {"\xff" "ok", "\xef\xbf\xbdok"},
      {"fin \xe2\x82", "fin \xef\xbf\xbd"},
      {repeat("a", 600), repeat("a", 600)},
      {repeat("á", 700), cut},
      {"  " + repeat("á", 601) + "  ", cut},
  };
  for (const auto& c : cases) {
    const int before = said_count();
    say(c.text);
    EXPECT_EQ(said_count(), before + 1) << c.text;
    EXPECT_EQ(last_said(), c.said) << c.text;
  }
}

TEST_F(Announcer, NothingIsSaidForAnEmptyOrBlankText) {
  for (std::string_view text : {"", " ", "\n\t ", "\u00a0\u2003"}) {
    const int before = said_count();
    say(text);
    EXPECT_EQ(said_count(), before) << text;
  }
}

}  // namespace
