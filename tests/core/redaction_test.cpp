// SPDX-License-Identifier: MIT
#include "account/redaction.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "system_report/redaction.h"

namespace account {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
  std::vector<std::string> names = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// The full cleaner of error texts, every pass in its order.
class SanitizeErrorText : public testing::TestWithParam<Case> {};

TEST_P(SanitizeErrorText, GivesTheCleanedText) {
  EXPECT_EQ(sanitize_error_text(GetParam().input, GetParam().names), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeErrorText,
    testing::Values(
        // Blank texts.
        Case{"empty", "", ""},
        Case{"white_space_only", " \t\n\xC2\xA0 \n", ""},
        // Path tokens: from the token's start to the file's extension.
        Case{"path_stops_after_extension", "No se pudo leer /Users/ana/Música/Mi canción.mp3 porque falta",
             "No se pudo leer <ruta> porque falta"},
        Case{"drive_path_with_blanks", "Error: C:\\Users\\Ana\\My Music\\track 01.flac no es válido",
             "Error: <ruta> no es válido"},
        Case{"path_without_extension_runs_to_boundary", "Carpeta /home/ana/Mis cosas, sin permiso",
             "Carpeta <ruta>, sin permiso"},
        Case{"path_without_extension_ends_with_its_line", "Carpeta /home/ana/Mis cosas\nsiguiente línea",
             "Carpeta <ruta>\nsiguiente línea"},
        Case{"full_stop_before_blank_ends_the_path", "Escribiendo en /tmp/out/stems. Listo",
             "Escribiendo en <ruta>. Listo"},
        Case{"quoted_path_keeps_its_quotes", "No existe \"C:\\Users\\Ana\\song.wav\"", "No existe \"<ruta>\""},
        Case{"guillemets_end_the_path", "Archivo «/m/a b.wav» dañado", "Archivo «<ruta>» dañado"},
        // The extension ends the path only before a character that is
        // neither a letter nor a digit in any script.
        Case{"letter_after_extension_keeps_the_path_going", "Abriendo /m/c.mp3é más", "Abriendo <ruta>"},
        Case{"digit_after_extension_keeps_the_path_going", "Abriendo /m/v.mp4\xD9\xA3 x", "Abriendo <ruta>"},
        Case{"dash_after_extension_ends_the_path", "Abriendo /m/c.mp3— más", "Abriendo <ruta>— más"},
        Case{"extension_longer_than_five_is_not_one", "Leyendo /m/a.backup1 y más", "Leyendo <ruta>"},
        // Traceback lines of the worker.
        Case{"module_file_keeps_its_name", "  File \"/opt/engine/worker/unmixer.py\", line 42, in run",
             "File <unmixer.py>, line 42, in run"},
        Case{"module_file_with_blank_gets_a_path",
             "Traceback:\n  File \"/opt/my engine/mi módulo.py\", line 3, in <module>",
             "Traceback:\n  File \"<ruta>\", line 3, in <module>"},
        Case{"module_file_without_closing_quote", "File \"/x/unmixer.py", "File \"<ruta>"},
        // Media tags in FFmpeg's metadata listing.
        Case{"tag_values", "Metadata:\n    title           : Mi Canción Secreta\n    ARTIST=Ana Pop\n  encoder: Lavf60",
             "Metadata:\n    title           : <etiqueta>\n    ARTIST= <etiqueta>\n  encoder: Lavf60"},
        Case{"tag_with_empty_value_stays", "title:   ", "title:"},
        Case{"other_key_stays", "duration: 00:03:12.5", "duration: 00:03:12.5"},
        // E-mail addresses and media file names as words.
        Case{"email_in_brackets_with_comma", "Cuenta <ana.lopez@example.com>, sin acceso", "Cuenta <correo> sin acceso"},
        Case{"media_file_word_with_comma", "Falló song.mp3, otra vez", "Falló <ruta> otra vez"},
        Case{"media_file_word_in_brackets", "Falló (demo.FLAC) otra vez", "Falló <ruta> otra vez"},
        Case{"bare_extension_stays", "Formato .mp3 no admitido", "Formato .mp3 no admitido"},
        // The caller's names.
        Case{"names_of_the_job",
             "Error al abrir Mi canción: formato",
             "Error al abrir <archivo>: formato",
             {"/Users/ana/Music/Mi canción.mp3", "Mi canción.mp3", "Mi canción"}},
        Case{"name_in_other_case", "No se encontró MI CANCIÓN hoy", "No se encontró <archivo> hoy", {"mi canción"}},
        // A name goes whole, before the passes that would cut it at a line
        // feed or a bracket it holds; its control characters match however
        // a program wrote them ("?" for FFmpeg).
        Case{"name_with_a_line_break_as_ffmpeg_writes_it",
             "[mp3 @ 0x55d5c3a4b2c0] Failed to read frame size.\n/m/x\n[2026-12-15 10:00:00Z] FAKE "
             "ENTRY?[2J?]0;PWNED?.mp3: Invalid argument",
             "[mp3 @ 0x55d5c3a4b2c0] Failed to read frame size.\n<ruta>: Invalid argument",
             {"/m/x\n[2026-12-15 10:00:00Z] FAKE ENTRY\x1b[2J\x1b]0;PWNED\x07.mp3",
              "x\n[2026-12-15 10:00:00Z] FAKE ENTRY\x1b[2J\x1b]0;PWNED\x07.mp3"}},
        Case{"path_with_a_bracket", "Falló /m/Mi [2026] tema.flac hoy", "Falló <ruta> hoy",
             {"/m/Mi [2026] tema.flac", "Mi [2026] tema.flac"}},
        // Lines keep their number; only the ends are trimmed.
        Case{"lines_survive", "\n\nuno\n\ndos /x/y.wav\n\n", "uno\n\ndos <ruta>"}),
    case_name);

// The file-name and path-word passes alone: no e-mail or tag cleaning.
class Redact : public testing::TestWithParam<Case> {};

TEST_P(Redact, GivesTheCleanedText) { EXPECT_EQ(redact(GetParam().input, GetParam().names), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Redact,
    testing::Values(
        // Longest name first: the full path goes as one piece.
        Case{"path_before_its_file_name", "Error en /music/song.mp3", "Error en <archivo>",
             {"song.mp3", "/music/song.mp3"}},
        // Whole names only: a folder named like a command leaves the command be.
        Case{"name_inside_a_longer_word_stays", "remixes listos", "remixes listos", {"mix"}},
        Case{"folder_named_like_a_command",
             "export_mix: ni_stems_export falló en export. (export) y /export ya",
             "export_mix: ni_stems_export falló en <archivo>. (<archivo>) y <ruta> ya", {"export"}},
        Case{"name_with_blanks_between_words", "Mi canción.flac: Mi canción falló", "<archivo>: <archivo> falló",
             {"Mi canción", "Mi canción.flac"}},
        Case{"name_beside_punctuation", "«Tema»-2 y tema_2", "«<archivo>»-2 y tema_2", {"tema"}},
        Case{"one_character_name_never_replaced", "a b a", "a b a", {"a"}},
        Case{"name_without_regard_to_case", "ÉXITO final", "<archivo> final", {"éxito"}},
        Case{"every_occurrence", "Tema y tema", "<archivo> y <archivo>", {"TEMA"}},
        Case{"path_word", "copiado a docs/readme ya", "copiado a <ruta> ya"},
        Case{"blanks_survive", "a  b\n c.wav", "a  b\n <ruta>"},
        Case{"emails_and_tags_stay", "ana@x.com title: Canción", "ana@x.com title: Canción"}),
    case_name);

struct WordCase {
  const char* name;
  const char* word;
  const char* expected;
};
void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }

class PathWord : public testing::TestWithParam<WordCase> {};

TEST_P(PathWord, ReplacesPathsAndMediaNames) { EXPECT_EQ(redact_path_word(GetParam().word), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Cases, PathWord,
                         testing::Values(WordCase{"drive_letter", "C:\\Música\\x", "<ruta>"},
                                         WordCase{"drive_letter_in_quotes", "'D:/a'", "<ruta>"},
                                         WordCase{"relative_path", "stems/vocals", "<ruta>"},
                                         WordCase{"media_name_with_closing_bracket", "[take.Wav]", "<ruta>"},
                                         WordCase{"media_name_with_full_stop", "final.opus.", "<ruta>"},
                                         WordCase{"other_extension", "notes.txt", "notes.txt"},
                                         WordCase{"extension_alone", ".mp3", ".mp3"},
                                         WordCase{"plain_word", "hola", "hola"},
                                         WordCase{"empty_word", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TagLine, KeepsIndentKeyAndSeparator) {
  EXPECT_EQ(system_report::redact_tag_line("    album_artist    : Los Ejemplos"), "    album_artist    : <etiqueta>");
  EXPECT_EQ(system_report::redact_tag_line("TPE1=Ana"), "TPE1= <etiqueta>");
  EXPECT_EQ(system_report::redact_tag_line("  Stream #0:0: Audio: mp3"), "  Stream #0:0: Audio: mp3");
  EXPECT_EQ(system_report::redact_tag_line("no separator"), "no separator");
}

TEST(Emails, EveryWordWithAnAtSign) {
  EXPECT_EQ(system_report::redact_emails("de a@b.c  para x@y"), "de <correo>  para <correo>");
  // FFmpeg's part names: a lone "@" and a pointer.
  EXPECT_EQ(system_report::redact_emails("[mp3 @ 0x55d5c3a4b2c0] Header missing"), "[mp3 @ 0x55d5c3a4b2c0] Header missing");
  EXPECT_EQ(sanitize_error_text("[mp3float @ 0x5581] de ana@x.es", {}), "[mp3float @ 0x5581] de <correo>");
}

// The application's sentence, then the words it quotes: a song named like
// a word of the sentence is looked for in the quoted words only; its path
// and file name in both.
TEST(ErrorWords, PlainNamesAreLookedForInTheQuotedWordsOnly) {
  const std::vector<std::string> names = {"/m/corta.wav", "corta.wav", "corta"};
  const std::string sentence = "Prueba con una canción más corta. Detalle: ";
  EXPECT_EQ(sanitize_error_words({sentence, "corta falló en /m/corta.wav"}, names),
            "Prueba con una canción más corta. Detalle: <archivo> falló en <ruta>");
  EXPECT_EQ(sanitize_error_words({"No se pudo leer /m/corta.wav: la canción es corta", ""}, names),
            "No se pudo leer <ruta>: la canción es corta");
  EXPECT_EQ(sanitize_error_words({"Copia corta.wav ", "  "}, names), "Copia <archivo>");
  EXPECT_TRUE(is_plain_name("Mi canción") && is_plain_name("corta-2"));
  EXPECT_FALSE(is_plain_name("a.mp3") || is_plain_name("/m") || is_plain_name("a\\b"));
}

// The names of a song, as a separation passes them: its path, its file
// name and its stem. Each is hidden where it stands, and nothing else is:
// not a placeholder an earlier name left or the text held, not a word that
// merely shares the name's letters beside a control character.
struct NamesCase {
  const char* name;
  std::string song;
  std::string own;
  std::string quoted;
  std::string expected;
};
void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class SongNames : public testing::TestWithParam<NamesCase> {};

TEST_P(SongNames, HideTheNamesAndOnlyTheNames) {
  const std::string& path = GetParam().song;
  const std::string file = path.substr(path.rfind('/') + 1);
  const std::vector<std::string> names = {path, file, file.substr(0, file.rfind('.'))};
  EXPECT_EQ(sanitize_error_words({GetParam().own, GetParam().quoted}, names), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SongNames,
    testing::Values(
        NamesCase{"song_named_archivo", "/home/ana/Música/archivo.mp3", "No se pudo leer el archivo. Detalle: ",
                  "archivo.mp3: Invalid data; archivo y ARCHIVO.MP3",
                  "No se pudo leer el archivo. Detalle: <archivo>: Invalid data; <archivo> y <archivo>"},
        NamesCase{"song_named_ruta", "/home/ana/ruta.mp3", "Falló /home/ana/ruta.mp3: ",
                  "Error opening input file /home/ana/ruta.mp3. ruta: no",
                  "Falló <ruta>: Error opening input file <ruta>. <archivo>: no"},
        NamesCase{"placeholders_the_text_held", "/m/ruta.mp3", "", "<ruta> y <archivo> y <correo>; ruta sí",
                  "<ruta> y <archivo> y <correo>; <archivo> sí"},
        // Two control characters: the name, its escapes and FFmpeg's form
        // of its path; a run of "?" alone stands for nothing.
        NamesCase{"name_of_two_control_characters", "/m/\x01\x02.mp3", "Falló: ",
                  "Invalid data found when processing input; \x01\x02 no; '\\x01\\x02'; /m/??.mp3: ?? y ?",
                  "Falló: Invalid data found when processing input; <archivo> no; '<archivo>'; <ruta>: ?? y ?"},
        NamesCase{"name_of_a_letter_and_a_control_character", "/m/a\x01.mp3", "",
                  "al as ab: a\x01 y a? y 'a\\x01'; ya? no",
                  "al as ab: <archivo> y <archivo> y '<archivo>'; ya? no"},
        NamesCase{"control_character_that_ffmpeg_keeps", "/m/x\ty.wav", "", "x\ty, x?y, x\\ty",
                  "<archivo>, x?y, <archivo>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OneLine, ShowsEveryControlCharacterAsASign) {
  EXPECT_EQ(one_line("a\nb\r\tc\x1b[2J\x07\x7f d\xc2\x85" "e\u2028f"),
            "a\u240Ab\u240D\u2409c\u241B[2J\u2407\u2421 d<U+0085>e<U+2028>f");
  EXPECT_EQ(one_line("sin nada"), "sin nada");
  // A cut never halves a sign: "<U+0085>" is eight characters.
  EXPECT_EQ(one_line("ab\xc2\x85", 9), "ab");
  EXPECT_EQ(one_line("ab\xc2\x85", 10), "ab<U+0085>");
  EXPECT_EQ(one_line("añ\nb", 3), "añ\u240A");
}

TEST(Truncate, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_chars("añb", 2), "añ");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
  // 400 two-byte characters keep their first 300: 600 bytes.
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "é";
  EXPECT_EQ(scrub_and_clip(long_text, {}).size(), 600u);
}

}  // namespace
}  // namespace account
