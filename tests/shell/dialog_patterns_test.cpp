// SPDX-License-Identifier: MIT
// The open dialog's file patterns, as GTK's own file filter matches them,
// under the Turkish locale: there "i" has no ASCII capital, and a pattern
// made with the locale's case mapping hid ".AIFF", ".AIF" and ".AVI".
#include <clocale>
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "lib/media.h"
#include "shell/dialogs.h"

namespace {

// The filter the page's media filter gives the dialog: one any-case
// pattern per extension.
GtkFileFilter* media_filter() {
  GtkFileFilter* filter = gtk_file_filter_new();
  g_object_ref_sink(filter);
  for (std::string_view ext : lib::kMediaExtensions)
    gtk_file_filter_add_pattern(filter, shell::any_case_pattern(ext).c_str());
  return filter;
}

bool shows(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

class TurkishLocale : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::setlocale(LC_ALL, nullptr);
    old_ = old ? old : "C";
    // scripts/install.sh generates it.
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "the tr_TR.UTF-8 locale is missing";
    // What made the fault: the locale's capital of "i" is not "I".
    ASSERT_NE(std::toupper('i'), 'I');
  }
  void TearDown() override { std::setlocale(LC_ALL, old_.c_str()); }

 private:
  std::string old_;
};

TEST_F(TurkishLocale, TheMediaFilterShowsEveryLetterCase) {
  EXPECT_EQ(shell::any_case_pattern("aiff"), "*.[aA][iI][fF][fF]");
  EXPECT_EQ(shell::any_case_pattern("M4v"), "*.[mM]4[vV]");
  GtkFileFilter* filter = media_filter();
  for (const char* name : {"song lower.aiff", "SONG UPPER.AIFF", "mix lower.aif", "MIX UPPER.AIF", "clip lower.avi",
                           "CLIP UPPER.AVI", "Mixed Case.WaV", "ısık.mp3", "İSTANBUL.MP3"})
    EXPECT_TRUE(shows(filter, name)) << name;
  for (const char* name : {"notes.txt", "SONG.AIFFX", "cover.JPG", "İ.aıff"}) EXPECT_FALSE(shows(filter, name)) << name;
  g_object_unref(filter);
}

TEST_F(TurkishLocale, PatternCharactersOfAnExtensionStayLiteral) {
  GtkFileFilter* filter = gtk_file_filter_new();
  g_object_ref_sink(filter);
  gtk_file_filter_add_pattern(filter, shell::any_case_pattern("a*[").c_str());
  EXPECT_TRUE(shows(filter, "x.A*["));
  EXPECT_FALSE(shows(filter, "x.abc["));
  g_object_unref(filter);
}

}  // namespace
