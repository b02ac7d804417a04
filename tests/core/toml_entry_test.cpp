// SPDX-License-Identifier: MIT
#include "mcp/connect/toml_entry.h"

#include <gtest/gtest.h>

#include <ostream>

#include "temp_tree.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;
using testutil::slurp;
using testutil::TempTree;

constexpr std::uint64_t kStamp = 1700000000;
constexpr std::string_view kExe = "/opt/trako/trako-kovi";
// The exact bytes the upsert tests expect for the entry, all lines ending in LF: the header, kExe
// as a quoted command and one argument. Every whole-file comparison below is built on it, so a
// change to the written layout must be made here too.
const std::string kSection = "[mcp_servers.trako-kovi]\ncommand = \"/opt/trako/trako-kovi\"\nargs = [\"--mcp\"]\n";

// Puts a CR before every LF, so "a\nb\n" becomes "a\r\nb\r\n". Text that already holds "\r\n"
// would come out with "\r\r\n", so callers pass LF-only text.
std::string crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One input line, the normalised name table_header_name should return (nullopt when the line is no
// table header), and whether is_entry_header should count the line as the entry or a table below
// it.
struct Header {
  const char* line;
  std::optional<std::string> name;
  bool entry;
};
// GoogleTest finds this overload by argument lookup and prints the raw line for a failing case
// instead of the struct's bytes.
void PrintTo(const Header& c, std::ostream* os) { *os << c.line; }

class TableHeaderName : public testing::TestWithParam<Header> {};

// Both functions get the same line. Spaces, quotes around a key, a trailing comment, CRLF and the
// doubled brackets of an array table all drop out of the name. An unclosed "[mcp_servers" still
// gives a name.
TEST_P(TableHeaderName, Normalises) {
  EXPECT_EQ(table_header_name(GetParam().line), GetParam().name);
  EXPECT_EQ(is_entry_header(GetParam().line), GetParam().entry);
}

// is_entry_header is true for the entry and its sub-tables, but not for a name that only begins
// the same way ("-old") or for the bare mcp_servers table. An array element line and a dotted key
// line give no name at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableHeaderName,
    testing::Values(Header{"[mcp_servers.trako-kovi]", "mcp_servers.trako-kovi", true},
                    Header{"  [ mcp_servers . \"trako-kovi\" ]  # note", "mcp_servers.trako-kovi", true},
                    Header{"[mcp_servers.'trako-kovi'.env]\r\n", "mcp_servers.trako-kovi.env", true},
                    Header{"[[mcp_servers.trako-kovi.tools]]", "mcp_servers.trako-kovi.tools", true},
                    Header{"[mcp_servers.trako-kovi-old]", "mcp_servers.trako-kovi-old", false},
                    Header{"[mcp_servers", "mcp_servers", false},
                    Header{"[mcp_servers]", "mcp_servers", false},
                    Header{"  \"--mcp\",", std::nullopt, false},
                    Header{"mcp_servers.trako-kovi.command = \"x\"", std::nullopt, false}));

struct Upsert {
  const char* name;
  std::string before;
  std::string after;
};
void PrintTo(const Upsert& c, std::ostream* os) { *os << c.name; }

class TomlUpsert : public testing::TestWithParam<Upsert> {};

// Every case starts from an existing file, so a backup is expected. already must be false, and the
// file must end up exactly as `after`.
TEST_P(TomlUpsert, AppendsTheSectionAfterABackup) {
  TempTree t;
  const auto file = t.write("config.toml", GetParam().before);
  auto r = upsert_toml_table(file, kExe, kStamp);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->already);
  ASSERT_TRUE(r->backup);
  // The backup must hold the original bytes, so it is taken before anything in the file changes.
  EXPECT_EQ(slurp(*r->backup), GetParam().before);
  EXPECT_EQ(slurp(file), GetParam().after);
}

// Runs of trailing blank lines shrink to one blank line before the appended section. In a CRLF
// file every line, stray LF ones included, comes out as CRLF. An old entry and its .env sub-table
// are removed wherever they stand, and the section always goes at the end. A comment directly
// under the old entry's keys leaves with it. A missing final newline is added, a doubled byte
// order mark becomes one, and a white-space-only file becomes the section with no blank line
// before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlUpsert,
    testing::Values(
        Upsert{"lf_file_keeps_comments_and_gets_one_blank_line",
               "# my settings\nmodel = \"o3\"  # inline comment\n\n[profiles.fast]\neffort = \"low\"\n\n\n",
               "# my settings\nmodel = \"o3\"  # inline comment\n\n[profiles.fast]\neffort = \"low\"\n\n" + kSection},
        Upsert{"crlf_file_stays_crlf_and_its_lone_lf_lines_become_crlf",
               "a = 1\r\n[x]\nb = 2\r\n[mcp_servers.trako-kovi]\r\ncommand = \"old\"\r\n"
               "[mcp_servers.trako-kovi.env]\r\nK = \"v\"\r\n[y]\r\nc = 3\r\n",
               crlf("a = 1\n[x]\nb = 2\n[y]\nc = 3\n\n" + kSection)},
        Upsert{"other_servers_stay_in_place",
               "[mcp_servers.other]\ncommand = \"o\"\n\n[mcp_servers.'trako-kovi']\ncommand = \"old\"\n"
               "args = []\n# about z\n[z]\nq = true",
               "[mcp_servers.other]\ncommand = \"o\"\n\n[z]\nq = true\n\n" + kSection},
        Upsert{"empty_mcp_servers_header_stays", "[mcp_servers]\n", "[mcp_servers]\n\n" + kSection},
        Upsert{"byte_order_mark_survives", "\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n", "\xEF\xBB\xBF" "a = 1\n\n" + kSection},
        Upsert{"white_space_only_file_is_the_section_alone", "\n \n", kSection}));

// The file's folder does not exist yet and is created. With nothing to keep, no backup is
// reported.
TEST(TomlUpsert, AbsentFileIsTheSectionAlone) {
  TempTree t;
  const auto file = t / "codex/config.toml";
  auto r = upsert_toml_table(file, kExe, kStamp);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->backup);
  EXPECT_EQ(slurp(file), kSection);
}

// The table form, an inline table in the root and dotted keys under [mcp_servers] all count as
// equal, even with single quotes and keys in another order. So equality is judged on parsed
// values, not on text, and the file stays byte for byte the same. Each pass gets its own TempTree.
TEST(TomlUpsert, EqualEntryInAnyFormIsAlready) {
  for (std::string text :
       {kSection, std::string("mcp_servers = { trako-kovi = { args = ['--mcp'], command = '/opt/trako/trako-kovi' } }\n"),
        std::string("[mcp_servers]\ntrako-kovi.command = \"/opt/trako/trako-kovi\"\ntrako-kovi.args = [\"--mcp\"]\n")}) {
    TempTree t;
    const auto file = t.write("config.toml", text);
    auto r = upsert_toml_table(file, kExe, kStamp);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->already) << text;
    EXPECT_EQ(slurp(file), text);
  }
}

// One extra key (env) is enough to make the entry unequal. The rewrite drops that key, and because
// the old section was the whole file, the result is kSection alone.
TEST(TomlUpsert, EntryWithAnotherKeyIsRewritten) {
  TempTree t;
  const auto file = t.write("config.toml", kSection + "env = { A = \"1\" }\n");
  auto r = upsert_toml_table(file, kExe, kStamp);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->already);
  EXPECT_EQ(slurp(file), kSection);
}

struct TomlRefusalCase {
  const char* name;
  std::string bytes;
  std::string reason;
};
void PrintTo(const TomlRefusalCase& c, std::ostream* os) { *os << c.name; }

class TomlRefusal : public testing::TestWithParam<TomlRefusalCase> {};

// A refusal puts the path and the reason into one fixed sentence and leaves the file untouched.
TEST_P(TomlRefusal, LeavesTheFileByteIdentical) {
  TempTree t;
  const auto file = t.write("config.toml", GetParam().bytes);
  auto r = upsert_toml_table(file, kExe, kStamp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No se modificó " + file.string() + ": el archivo no se puede leer (" +
                                   GetParam().reason + "). Corrígelo o muévelo y vuelve a intentarlo.");
  EXPECT_EQ(slurp(file), GetParam().bytes);
  // A count of one means only config.toml is in the folder: a refused run leaves no backup or
  // other file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TomlRefusal,
    testing::Values(
        TomlRefusalCase{"inline_entry_inside_mcp_servers",
                        "[mcp_servers]\ntrako-kovi = { command = \"old\", args = [\"--mcp\"] }\n",
                        "formato de mcp_servers no admitido"},
        TomlRefusalCase{"dotted_keys_in_the_root_table", "mcp_servers.trako-kovi.command = \"old\"\n",
                        "formato de mcp_servers no admitido"},
        TomlRefusalCase{"inline_mcp_servers_without_the_entry", "mcp_servers = { other = { command = \"o\" } }\n",
                        "formato de mcp_servers no admitido"},
        // The line rule takes the continuation line "["x"]," for a header that ends the entry.
        TomlRefusalCase{"multi_line_array_line_looking_like_a_header",
                        "[mcp_servers.trako-kovi]\ncommand = \"a\"\nargs = [\n[\"x\"],\n]\n",
                        "formato de mcp_servers no admitido"},
        TomlRefusalCase{"syntax_error", "a = \n", "Error while parsing key-value pair: expected value, saw '\\n' (línea 1, columna 5)"},
        TomlRefusalCase{"not_utf8", "a = \"\xC3\x28\"\n", "no es UTF-8"},
        TomlRefusalCase{"text_after_a_nul", std::string("[keep]\na = 1\n") + '\0' + "[lost]\nb = 2\n",
                        "Error while parsing root table: expected keys, tables, whitespace or comments, saw "
                        "'\\u0000' (línea 3, columna 1)"}));

// Wraps the text in double quotes and puts a backslash before each '"' and '\'. Spaces and
// multi-byte UTF-8 stay as they are.
TEST(TomlString, EscapesWhatBasicStringsNeed) {
  EXPECT_EQ(toml_string("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(toml_string("/a\"b\\c"), "\"/a\\\"b\\\\c\"");
  EXPECT_EQ(toml_string("/caf\xC3\xA9"), "\"/caf\xC3\xA9\"");
}

struct Removal {
  const char* name;
  std::string before;
  std::string after;
};
void PrintTo(const Removal& c, std::ostream* os) { *os << c.name; }

class TomlTextRemoval : public testing::TestWithParam<Removal> {};

// remove_toml_entry works on text alone, with no file. When the kind is not edited, the reason is
// printed.
TEST_P(TomlTextRemoval, CutsTheEntrySections) {
  const auto edit = remove_toml_entry(GetParam().before);
  ASSERT_EQ(edit.kind, RemovalEdit::Kind::edited) << edit.reason;
  EXPECT_EQ(edit.text, GetParam().after);
}

// A comment with a blank line between it and the removed section stays. The blank lines on both
// sides of the cut shrink to one, or to none at the end of the text. Sub-tables and the comments
// between them go with the entry. CRLF endings are kept, and a text without a final newline still
// has none after the cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, TomlTextRemoval,
    testing::Values(
        Removal{"comment_before_the_next_table_stays",
                "a = 1\n\n[mcp_servers.trako-kovi]\n# ours\ncommand = \"x\"\nargs = [\"--mcp\"]\n\n"
                "# the next table\n[next]\nb = 2\n",
                "a = 1\n\n# the next table\n[next]\nb = 2\n"},
        Removal{"last_section_followed_by_blank_lines", "[a]\nx = 1\n\n[mcp_servers.trako-kovi]\ncommand = \"x\"\n\n\n",
                "[a]\nx = 1\n"},
        Removal{"sub_tables_go_with_the_entry",
                "[mcp_servers.trako-kovi]\ncommand = \"x\"\n# env follows\n[mcp_servers.trako-kovi.env]\nK = \"v\"\n"
                "[mcp_servers.other]\ncommand = \"o\"\n",
                "[mcp_servers.other]\ncommand = \"o\"\n"},
        Removal{"crlf_endings_are_kept",
                "[x]\r\nv = 1\r\n\r\n[mcp_servers.trako-kovi]\r\ncommand = \"x\"\r\n\r\n[y]\r\nw = 2",
                "[x]\r\nv = 1\r\n\r\n[y]\r\nw = 2"},
        Removal{"entry_alone_leaves_an_empty_file", "[mcp_servers.trako-kovi]\ncommand = \"x\"\n", ""}));

// An inline entry under [mcp_servers] is refused instead of edited, with the same reason the
// upsert refusals give.
TEST(TomlTextRemoval, InlineEntryIsRefused) {
  const auto edit = remove_toml_entry("[mcp_servers]\ntrako-kovi = { command = \"x\" }\n");
  EXPECT_EQ(edit.kind, RemovalEdit::Kind::refused);
  EXPECT_EQ(edit.reason, "formato de mcp_servers no admitido");
}

// The kind is none for empty text, for a plain key, for an mcp_servers that is not a table and for
// other servers alone.
TEST(TomlTextRemoval, NothingToDoWithoutTheEntry) {
  for (std::string text : {"", "a = 1\n", "mcp_servers = 3\n", "[mcp_servers.other]\ncommand = \"o\"\n"})
    EXPECT_EQ(remove_toml_entry(text).kind, RemovalEdit::Kind::none) << text;
}

}  // namespace
}  // namespace mcp::connect
