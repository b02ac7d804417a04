// SPDX-License-Identifier: MIT
// The open dialog's file patterns, as GTK's own file filter matches them,
// under the Turkish locale: there "i" has no ASCII capital, and a pattern
// made with the locale's case mapping hid ".AIFF", ".AIF" and ".AVI".
#include <clocale>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include "lib/media.h"
#include "shell/dialogs.h"
#include "util/text.h"

namespace {

// The filter the page's media filter gives the dialog.
GtkFileFilter* media_filter() {
  std::vector<std::string> extensions(lib::kMediaExtensions.begin(), lib::kMediaExtensions.end());
  GtkFileFilter* filter = shell::extensions_filter("Audio y vídeo", extensions);
  g_object_ref_sink(filter);
  return filter;
}

// Whether the dialog lists a file of that name: GTK gives its filters the
// name as it shows it and, for a file on this computer, the real one.
bool shows(GtkFileFilter* filter, const char* name) {
  const std::string path = std::string("/música/") + name;
  gchar* display = g_filename_display_basename(path.c_str());
  const std::string shown = util::is_valid_utf8(name) ? std::string(display) : std::string(display) + " (invalid encoding)";
  g_free(display);
  GtkFileFilterInfo info{};
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
  info.display_name = shown.c_str();
  info.filename = path.c_str();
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

// A name written in Latin-1: GTK shows it with a replacement character and
// a note, which no pattern matches; the filter still lists the song.
TEST(MediaFilter, ListsASongWhoseNameIsNotUtf8) {
  GtkFileFilter* filter = media_filter();
  for (const char* name : {"Canci\xf3n latin1.mp3", "CANCI\xd3N.FLAC", "\xe9t\xe9.m4v"}) EXPECT_TRUE(shows(filter, name)) << name;
  for (const char* name : {"notas\xf3.txt", "\xf3", ".\xf3mp3", "Canci\xf3n.mp3.part"}) EXPECT_FALSE(shows(filter, name)) << name;
  g_object_unref(filter);
}

// The location field completes a name that is not UTF-8 as GTK shows it,
// and the dialog hands that text back: it stands for the real file.
TEST(ShownName, StandsForTheFileWhoseNameIsNotUtf8) {
  gchar* dir = g_dir_make_tmp("trako-dialog-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string real = "Canci\xf3n latin1.mp3";
  const std::string file = std::string(dir) + "/" + real;
  ASSERT_TRUE(g_file_set_contents(file.c_str(), "ID3", 3, nullptr));
  GFile* g = g_file_new_for_path(file.c_str());
  GFileInfo* info = g_file_query_info(g, G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  ASSERT_NE(info, nullptr);
  const std::string shown = std::string(dir) + "/" + g_file_info_get_display_name(info);
  EXPECT_EQ(shell::shown_name_not_utf8(shown), real) << shown;
  EXPECT_EQ(shell::shown_name_not_utf8(file), std::nullopt) << "a name on disk is itself";
  EXPECT_EQ(shell::shown_name_not_utf8(std::string(dir) + "/Canci\xef\xbf\xbdn otra.mp3"), std::nullopt);
  EXPECT_EQ(shell::shown_name_not_utf8(std::string(dir) + "/ninguna.mp3"), std::nullopt);
  g_object_unref(info);
  g_object_unref(g);
  g_remove(file.c_str());
  g_rmdir(dir);
  g_free(dir);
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
