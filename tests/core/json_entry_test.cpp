// SPDX-License-Identifier: MIT
#include "mcp/connect/json_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>

#include "mcp/connect/config_files.h"
#include "temp_tree.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;
using testutil::slurp;
using testutil::TempTree;

// Passed to upsert_json_entry and appended to the backup's name, so the expected names are fixed.
constexpr std::uint64_t kStamp = 1700000000;
// The path contains spaces, which shows the command is written as one JSON string.
constexpr std::string_view kExe = "/Apps/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi";

// The whole document an absent file becomes: members sorted, so "args"
// comes before "command", the array spread over three lines; ten lines and
// a final line feed.
const std::string kFresh =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"trako-kovi\": {\n"
    "      \"args\": [\n"
    "        \"--mcp\"\n"
    "      ],\n"
    "      \"command\": \"/Apps/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi\"\n"
    "    }\n"
    "  }\n"
    "}\n";

// A backup is named after the file with ".backup-" and the stamp appended.
std::string backup_name() { return "claude_desktop_config.json.backup-" + std::to_string(kStamp); }

// The missing parent folder is created, and no backup is made because there were no old bytes.
TEST(UpsertJsonEntry, AbsentFileBecomesTheEntryAloneWithItsFolder) {
  TempTree t;
  const auto file = t / "Claude/claude_desktop_config.json";
  auto r = upsert_json_entry(file, kExe, kStamp);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->path, file.string());
  EXPECT_FALSE(r->backup);
  EXPECT_FALSE(r->already);
  EXPECT_EQ(slurp(file), kFresh);
  // The temporary file written beside the target must not remain after the rename.
  EXPECT_FALSE(fs::exists(t / "Claude/claude_desktop_config.json.trako-kovi.tmp"));
}

// When the entry is already in place, the file is not rewritten: its inode and modification time
// are unchanged.
TEST(UpsertJsonEntry, SecondConnectIsAlreadyAndLeavesTheFileAlone) {
  TempTree t;
  const auto file = t / "claude_desktop_config.json";
  ASSERT_TRUE(upsert_json_entry(file, kExe, kStamp).ok());
  struct stat before{};
  ::stat(file.c_str(), &before);
  auto r = upsert_json_entry(file, kExe, kStamp + 5);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->already);
  EXPECT_FALSE(r->backup);
  struct stat after{};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The folder holds only the file itself, with no backup and no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root()), fs::directory_iterator()), 1);
}

struct Rewrite {
  const char* name;
  std::string before;
  std::string after;
};
void PrintTo(const Rewrite& c, std::ostream* os) { *os << c.name; }

class JsonRewrite : public testing::TestWithParam<Rewrite> {};

// An existing file is rewritten whole (sorted, two-space indent) after a
// backup holding its old bytes.
TEST_P(JsonRewrite, WritesTheDocumentAfterABackup) {
  TempTree t;
  // TempTree::write returns the full path, which is then handed to upsert_json_entry.
  const auto file = t.write("claude_desktop_config.json", GetParam().before);
  auto r = upsert_json_entry(file, kExe, kStamp);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->already);
  ASSERT_TRUE(r->backup);
  EXPECT_EQ(*r->backup, (t / backup_name()).string());
  // The backup holds the exact old bytes, not a reformatted copy.
  EXPECT_EQ(slurp(t / backup_name()), GetParam().before);
  EXPECT_EQ(slurp(file), GetParam().after);
}

// The entry as it appears nested inside mcpServers. Cutting its final line feed lets a comma
// follow when another member comes after it.
const std::string kEntryLines =
    "    \"trako-kovi\": {\n"
    "      \"args\": [\n"
    "        \"--mcp\"\n"
    "      ],\n"
    "      \"command\": \"/Apps/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi\"\n"
    "    }\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRewrite,
    testing::Values(
        Rewrite{"other_servers_and_root_members_keep_their_values",
                "{\"theme\":\"dark\",\"mcpServers\":{\"zeta\":{\"command\":\"z\",\"args\":[]},"
                "\"alpha\":{\"command\":\"a\",\"env\":{\"K\":\"v\"}}},\"n\":1.5,\"big\":18446744073709551615}",
                "{\n  \"big\": 18446744073709551615,\n  \"mcpServers\": {\n    \"alpha\": {\n      \"command\": \"a\",\n"
                "      \"env\": {\n        \"K\": \"v\"\n      }\n    },\n" +
                    kEntryLines.substr(0, kEntryLines.size() - 1) +
                    ",\n    \"zeta\": {\n      \"args\": [],\n      \"command\": \"z\"\n    }\n  },\n"
                    "  \"n\": 1.5,\n  \"theme\": \"dark\"\n}\n"},
        Rewrite{"entry_with_an_extra_member_is_replaced",
                "{\"mcpServers\":{\"trako-kovi\":{\"command\":\"/Apps/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi\","
                "\"args\":[\"--mcp\"],\"env\":{}}}}",
                kFresh},
        Rewrite{"white_space_only_counts_as_an_empty_object", " \r\n\t\n", kFresh},
        Rewrite{"byte_order_mark_only_keeps_the_mark", "\xEF\xBB\xBF", "\xEF\xBB\xBF" + kFresh},
        Rewrite{"byte_order_mark_survives", "\xEF\xBB\xBF{\"mcpServers\":{}}", "\xEF\xBB\xBF" + kFresh},
        Rewrite{"escapes_and_unicode_are_written_back_as_the_same_values",
                "{\"a\":\"\\u00e9\\n\\\"\\/\",\"mcpServers\":{}}",
                "{\n  \"a\": \"\xC3\xA9\\n\\\"/\",\n  \"mcpServers\": {\n" + kEntryLines + "  }\n}\n"}));

struct Refusal {
  const char* name;
  std::string bytes;
  std::string reason;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class JsonRefusal : public testing::TestWithParam<Refusal> {};

// A file that cannot be edited safely is refused with the reason and left
// byte-identical, with no backup.
TEST_P(JsonRefusal, LeavesTheFileByteIdentical) {
  TempTree t;
  const auto file = t.write("claude_desktop_config.json", GetParam().bytes);
  auto r = upsert_json_entry(file, kExe, kStamp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No se modificó " + file.string() + ": el archivo no se puede leer (" +
                                   GetParam().reason + "). Corrígelo o muévelo y vuelve a intentarlo.");
  EXPECT_EQ(slurp(file), GetParam().bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(t.root()), fs::directory_iterator()), 1);
}

// Refusals cover a root or mcpServers that is not an object, invalid UTF-8, integers outside 64
// bits in either direction, duplicate members, a NUL with data after it, and plain syntax errors,
// each with the reader's text.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRefusal,
    testing::Values(Refusal{"root_is_an_array", "[]", "no es un objeto JSON"},
                    Refusal{"mcp_servers_is_a_string", "{\"mcpServers\":\"x\"}", "mcpServers no es un objeto"},
                    Refusal{"not_utf8", "{\"a\":\"\xFF\"}", "no es UTF-8"},
                    // One past the largest unsigned 64-bit integer: the model would keep 1.8446744073709552e19.
                    Refusal{"integer_beyond_64_bits", "{\"id\":18446744073709551616}",
                            "número que no cabe en 64 bits: 18446744073709551616"},
                    Refusal{"negative_integer_beyond_64_bits", "{\"id\":-9223372036854775809}",
                            "número que no cabe en 64 bits: -9223372036854775809"},
                    // Written again, one of the two values would be lost.
                    Refusal{"duplicate_member", "{\"a\":1,\"a\":2}", "duplicate field `a`"},
                    // Read only up to the NUL, the rewrite would drop what follows it.
                    Refusal{"text_after_a_nul", std::string("{\"keep\": 1}") + '\0' + "{\"lost\": \"\xE2\x80\xA6\"}",
                            "JSON syntax error at byte 11: NUL byte"},
                    Refusal{"syntax_error", "{\"a\":}",
                            "JSON syntax error at byte 5: syntax error while parsing value - unexpected '}'; "
                            "expected '[', '{', or a literal"}));

// The plain backup name and "-2" are taken, so the next free name, "-3", is used, and it receives
// the file's old bytes.
TEST(UpsertJsonEntry, BackupNameTakesTheNextFreeNumber) {
  TempTree t;
  const auto file = t.write("claude_desktop_config.json", "{}");
  t.write(backup_name(), "older");
  t.write(backup_name() + "-2", "older");
  auto r = upsert_json_entry(file, kExe, kStamp);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r->backup, (t / (backup_name() + "-3")).string());
  EXPECT_EQ(slurp(t / (backup_name() + "-3")), "{}");
}

// A file that is a link (a dotfile manager's) is edited where it leads: the
// link stays, the file it leads to gets the entry, the backup lies beside
// the link.
TEST(UpsertJsonEntry, LinkedFileIsEditedWhereItLeadsAndStaysALink) {
  // The link stays a link. The file it points to gets the entry and keeps its other members, and
  // the backup is made beside the link under the link's name.
  TempTree t;
  const auto target = t.write("dotfiles/real.json", "{\"keep\":true}");
  const auto file = t / "claude_desktop_config.json";
  fs::create_symlink(target, file);
  auto r = upsert_json_entry(file, kExe, kStamp);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(slurp(target).find("\"keep\": true"), std::string::npos);
  EXPECT_NE(slurp(target).find("\"trako-kovi\""), std::string::npos);
  EXPECT_EQ(slurp(t / backup_name()), "{\"keep\":true}");
  EXPECT_FALSE(fs::exists(t / "dotfiles/real.json.trako-kovi.tmp"));
}

// One text edit case. An empty expected text means the edit must be refused.
struct Removal {
  const char* name;
  std::string before;
  std::string after;  // empty: refused
};
void PrintTo(const Removal& c, std::ostream* os) { *os << c.name; }

class JsonTextRemoval : public testing::TestWithParam<Removal> {};

// Only the member's text goes, with one separating comma; everything else
// keeps its bytes.
TEST_P(JsonTextRemoval, CutsTheMemberText) {
  // Works on the raw text and returns a kind, together with either the edited text or a reason.
  const auto edit = remove_json_entry(GetParam().before);
  // Both refusal cases expect the same fixed reason.
  if (GetParam().after.empty()) {
    EXPECT_EQ(edit.kind, RemovalEdit::Kind::refused);
    EXPECT_EQ(edit.reason, "formato de mcpServers no admitido");
    return;
  }
  ASSERT_EQ(edit.kind, RemovalEdit::Kind::edited) << edit.reason;
  EXPECT_EQ(edit.text, GetParam().after);
}

// The first of two members loses the white space up to the next key, and the last of two loses the
// comma and space before it. Braces and quotes inside strings are not counted. An escaped key or a
// doubled entry cannot be cut from the text, so it is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTextRemoval,
    testing::Values(
        Removal{"first_of_two_takes_the_space_up_to_the_next_key",
                "{\n    \"mcpServers\" : {\n\t\"trako-kovi\": {\"command\": \"x\", \"args\": [\"--mcp\"]},\n"
                "\t\"other\": {\"command\": \"o\"}\n    },\n  \"z\": [1, {\"}\": \"]\"}]\n}\n",
                "{\n    \"mcpServers\" : {\n\t\"other\": {\"command\": \"o\"}\n    },\n"
                "  \"z\": [1, {\"}\": \"]\"}]\n}\n"},
        Removal{"last_of_two_takes_the_comma_before_it",
                "{\"mcpServers\": {\"a\": 1 , \"trako-kovi\": {\"command\": \"x\"} },\"b\":2}",
                "{\"mcpServers\": {\"a\": 1 },\"b\":2}"},
        Removal{"middle_of_three", "{\"mcpServers\":{\"a\":true,\"trako-kovi\":null,\"c\":\"\\\"}\"}}",
                "{\"mcpServers\":{\"a\":true,\"c\":\"\\\"}\"}}"},
        Removal{"only_member_leaves_empty_braces", "{\"x\":1,\n \"mcpServers\": {\n  \"trako-kovi\": {}\n }\n}",
                "{\"x\":1,\n \"mcpServers\": {}\n}"},
        Removal{"escaped_key_cannot_be_cut", "{\"mcpServers\":{\"trako\\u002dkovi\":1}}", ""},
        Removal{"entry_twice_cannot_be_cut", "{\"mcpServers\":{\"trako-kovi\":1,\"trako-kovi\":2}}", ""}));

// kind none covers empty or blank text, a non-object root, an mcpServers that is not an object,
// and any document without the entry.
TEST(JsonTextRemoval, NothingToDoWithoutTheEntry) {
  for (std::string text : {"", "  \n", "[]", "{\"mcpServers\":[]}", "{\"mcpServers\":{\"a\":1}}", "{}"})
    EXPECT_EQ(remove_json_entry(text).kind, RemovalEdit::Kind::none) << text;
}

// The text is 14 bytes long, so the reader reports the error at byte 14, the end of the input.
TEST(JsonTextRemoval, UnparsableTextIsRefusedWithTheReadersText) {
  const auto edit = remove_json_entry("{\"mcpServers\":");
  EXPECT_EQ(edit.kind, RemovalEdit::Kind::refused);
  EXPECT_TRUE(edit.reason.starts_with("JSON syntax error at byte 14")) << edit.reason;
}

// Scanning starts at the given offset. It records each key with its value's half-open byte bounds
// and the index of the closing brace, skipping brackets and escaped quotes inside strings.
TEST(ScanJsonObject, NotesKeysAndValueBounds) {
  const std::string text = R"({ "a" : "x\"y" , "b":[1,{"c":"]"}], "n": -1.5e3 })";
  auto scan = scan_json_object(text, 0);
  ASSERT_TRUE(scan);
  ASSERT_EQ(scan->members.size(), 3u);
  EXPECT_EQ(scan->members[0].key, "a");
  EXPECT_EQ(text.substr(scan->members[0].value_start, scan->members[0].value_end - scan->members[0].value_start),
            R"("x\"y")");
  EXPECT_EQ(text.substr(scan->members[1].value_start, scan->members[1].value_end - scan->members[1].value_start),
            R"([1,{"c":"]"}])");
  EXPECT_EQ(text.substr(scan->members[2].value_start, scan->members[2].value_end - scan->members[2].value_start),
            "-1.5e3");
  // The closing brace here is the last character of the text.
  EXPECT_EQ(scan->close, text.size() - 1);
  // A trailing comma, a missing colon and an unterminated string each make the scan return
  // nothing.
  EXPECT_FALSE(scan_json_object(R"({"a":1,})", 0));
  EXPECT_FALSE(scan_json_object(R"({"a" 1})", 0));
  EXPECT_FALSE(scan_json_object(R"({"a":"open)", 0));
}

}  // namespace
}  // namespace mcp::connect
