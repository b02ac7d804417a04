// SPDX-License-Identifier: MIT
#include "util/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "temp_tree.h"

namespace util {
namespace {

// One row of the strict-reader table: the text, the options given to read_json, and the text the
// error message must begin with.
struct ReadCase {
  const char* name;
  std::string text;
  JsonReadOptions options;
  std::string error;  // empty: the text reads
};

// gtest prints a parameter through this overload, so a failing case is reported by its name
// instead of as a dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class StrictRead : public testing::TestWithParam<ReadCase> {};

// An accepted case checks only ok(). A refused one must carry invalid_input, and its message need
// only begin with c.error, so a case can pin as much as it needs: "JSON syntax error" alone for
// the comment case, the byte and the ": NUL byte" detail for the NUL cases.
TEST_P(StrictRead, AcceptsOrNamesTheFault) {
  const auto& c = GetParam();
  auto r = read_json(c.text, c.options);
  if (c.error.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is read only
    // from a result that did fail.
    EXPECT_TRUE(r.ok()) << r.error().message;
    return;
  }
  // ASSERT rather than EXPECT, so the lines below never read error() from a result that succeeded.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::invalid_input);
  EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
}

// Three bytes long, so a second mark starts at byte 3. Offsets also count a dropped mark: in kBom
// + "[1,]" the ']' after the comma is byte 6, not byte 3.
const std::string kBom = "\xEF\xBB\xBF";
// The text with a NUL byte between the two parts.
std::string nul(std::string before, std::string_view after) { return before + '\0' + std::string(after); }
// Balanced brackets, so the text is well formed and can fail only on its depth of 600, past the
// 512 levels the too_deep case expects.
const std::string kDeep = std::string(600, '[') + std::string(600, ']');

// The last lambda turns each case's name into its test name, so names must be unique and made of
// letters, digits and underscores. Offsets are traced from byte 0: in {"a": 1,} the '}' after the
// comma is byte 8, and {"a": with its blank is 6 bytes long, so the error sits at its end. The
// object before the NUL in nul_then_junk is 24 bytes. In earlier_error_is_named the fault at byte
// 1 comes before the NUL at byte 2 and is the one named.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictRead,
    testing::Values(
        // valid input
        ReadCase{"object", R"({"a": 1, "b": [true, null, "x"]})", {}, ""},
        ReadCase{"surrounding_whitespace", " \t\r\n[]\n ", {}, ""},
        ReadCase{"scalar", "42", {}, ""},
        ReadCase{"same_key_in_two_objects", R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}}])", {}, ""},
        ReadCase{"one_bom_allowed", kBom + "{}", {.drop_bom = true}, ""},
        ReadCase{"duplicates_allowed_when_asked", R"({"a": 1, "a": 2})", {.reject_duplicate_keys = false}, ""},
        ReadCase{"utf8_text", "\"caf\xC3\xA9 \xC2\xB7 \xF0\x9F\x8E\xB5\"", {}, ""},
        // duplicate keys, at any depth
        ReadCase{"duplicate_key", R"({"a": 1, "a": 1})", {}, "duplicate field `a`"},
        ReadCase{"nested_duplicate_key", R"({"a": {"x": 1, "y": 2, "x": 3}})", {}, "duplicate field `x`"},
        ReadCase{"duplicate_in_array_item", R"([1, {"k": null, "k": null}])", {}, "duplicate field `k`"},
        // byte-order marks only where allowed
        ReadCase{"bom_not_allowed", kBom + "{}", {}, "unexpected byte-order mark at byte 0"},
        ReadCase{"second_bom", kBom + kBom + "{}", {.drop_bom = true}, "unexpected byte-order mark at byte 3"},
        // syntax errors name the byte
        ReadCase{"trailing_comma", R"({"a": 1,})", {}, "JSON syntax error at byte 8"},
        ReadCase{"trailing_value", "{} 1", {}, "JSON syntax error at byte 3"},
        ReadCase{"truncated", R"({"a": )", {}, "JSON syntax error at byte 6"},
        ReadCase{"empty", "", {}, "JSON syntax error at byte 0"},
        ReadCase{"comment", "// no\n{}", {}, "JSON syntax error"},
        ReadCase{"single_quotes", "{'a': 1}", {}, "JSON syntax error at byte 1"},
        ReadCase{"offset_after_bom", kBom + "[1,]", {.drop_bom = true}, "JSON syntax error at byte 6"},
        ReadCase{"lone_surrogate_escape", R"("\ud800")", {}, "JSON syntax error"},
        // a raw NUL byte, which the parser alone takes for the end of the input
        ReadCase{"nul_then_junk", nul(R"({"id":4,"method":"ping"})", "junk"), {},
                 "JSON syntax error at byte 24: NUL byte"},
        ReadCase{"trailing_nul", nul("{}", ""), {}, "JSON syntax error at byte 2: NUL byte"},
        ReadCase{"nul_then_white_space", nul("[1]", " \n"), {}, "JSON syntax error at byte 3: NUL byte"},
        ReadCase{"nul_between_members", nul(R"({"a":1,)", R"("b":2})"), {}, "JSON syntax error at byte 7: NUL byte"},
        ReadCase{"nul_inside_a_value", nul("[12", "3]"), {}, "JSON syntax error at byte 3: NUL byte"},
        ReadCase{"nul_inside_a_string", nul(R"(["ab)", R"(cd"])"), {}, "JSON syntax error at byte 4: NUL byte"},
        ReadCase{"nul_first", nul("", "{}"), {}, "JSON syntax error at byte 0: NUL byte"},
        ReadCase{"nul_after_a_dropped_bom", nul(kBom + "{}", "x"), {.drop_bom = true},
                 "JSON syntax error at byte 5: NUL byte"},
        ReadCase{"earlier_error_is_named", nul("{x", "}"), {}, "JSON syntax error at byte 1: syntax error"},
        ReadCase{"escaped_nul_in_a_string", R"(["a\u0000b"])", {}, ""},
        // encoding
        ReadCase{"invalid_utf8", "\"ab\xFF\"", {}, "invalid UTF-8 at byte 3"},
        ReadCase{"overlong_utf8", "\"\xC0\xAF\"", {}, "invalid UTF-8 at byte 1"},
        // nesting
        ReadCase{"too_deep", kDeep, {}, "JSON nested deeper than 512 levels"}),
    [](const auto& info) { return std::string(info.param.name); });

// read_json keeps members in text order at every depth, "b" before "a" and "z" before "y".
// read_json_sorted orders keys at every level, the inner object too. dump() writes no whitespace,
// so the strings compare exactly.
TEST(StrictRead, KeepsMemberOrderOrSortsAsAsked) {
  const std::string text = R"({"b": 1, "a": {"z": 0, "y": 0}})";
  EXPECT_EQ(read_json(text)->dump(), R"({"b":1,"a":{"z":0,"y":0}})");
  EXPECT_EQ(read_json_sorted(text)->dump(), R"({"a":{"y":0,"z":0},"b":1})");
}

// Each way a file read can fail gets its own code: a missing path gives not_found, a directory
// gives io, and the 102-byte file read with a third argument of 50 gives invalid_input.
TEST(StrictRead, FileErrorsSayWhatHappened) {
  testutil::TempTree t;
  // Nothing is written at this path, so it does not exist.
  EXPECT_EQ(read_json_file(t / "missing.json").error().code, ErrorCode::not_found);
  EXPECT_EQ(read_json_file(t.mkdir("dir")).error().code, ErrorCode::io);
  EXPECT_EQ(read_json_file(t.write("big.json", "[" + std::string(100, ' ') + "]"), {}, 50).error().code,
            ErrorCode::invalid_input);
  // write returns the path of the file it made, which goes straight to the reader.
  EXPECT_EQ(read_json_file(t.write("ok.json", "[1]"))->dump(), "[1]");
}

// Asked to, the reader keeps repeated keys (the last value) and says where
// they are, so that a record reader can refuse only the members it reads.
TEST(StrictRead, NotesWhereKeysRepeatWhenAsked) {
  // read_json fills this set with the pointer path of each key that repeats within one object.
  DuplicateKeys duplicates;
  auto r = read_json(R"({"a": 1, "b": [[0], {"x": 0}, {"y/~": 1, "y/~": 2}], "c": {"d": {"e": 1, "e": 3}}, "a": 2})",
                     {.duplicates = &duplicates});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(duplicates.contains("/a"));
  // Index 2 is counted from zero, and the key is escaped as in JSON Pointer: '/' becomes ~1 and
  // '~' becomes ~0.
  EXPECT_TRUE(duplicates.contains("/b/2/y~1~0")) << "the third element; '/' and '~' escaped";
  EXPECT_TRUE(duplicates.contains("/c/d/e"));
  // A key that appears once is not recorded, even inside an array that holds a repeat elsewhere.
  EXPECT_FALSE(duplicates.contains("/b/1/x"));
  // Only the repeated key's own path is recorded, not those of the objects above it.
  EXPECT_FALSE(duplicates.contains("/c"));
  // With repeats kept, the later value wins: "a" reads 2 and "e" reads 3.
  EXPECT_EQ(r->at("a"), 2);
  EXPECT_EQ(r->at("c").at("d").at("e"), 3);

  // A fresh set, so the emptiness check below covers this read alone.
  DuplicateKeys none;
  ASSERT_TRUE(read_json(R"([{"a": 1}, {"a": 2}])", {.duplicates = &none}).ok());
  EXPECT_TRUE(none.empty()) << "the same key in two objects is no repeat";
}

// ---- records --------------------------------------------------------------------

constexpr std::array<Field, 3> kFields = {Field{"name", FieldType::text}, Field{"note", FieldType::optional_text},
                                          Field{"count", FieldType::optional_u32}};

// The expected note and count default to absent, so a case that leaves a member out, or gives it
// as null, needs no value here. A case that reads must always yield "n" for name.
struct RecordCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
  std::optional<std::string> note = std::nullopt;
  std::optional<std::uint32_t> count = std::nullopt;
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class RecordRead : public testing::TestWithParam<RecordCase> {};

// Unlike StrictRead, the record's error must match the whole message. A record that reads is
// checked by field index, in kFields order: 0 name, 1 note, 2 count.
TEST_P(RecordRead, ChecksMembers) {
  const auto& c = GetParam();
  auto doc = read_json(c.text);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  // "struct Thing" is the description that appears in the length and type errors, as in "expected
  // struct Thing with 3 elements".
  auto r = read_record(*doc, "struct Thing", kFields);
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->text(0), "n");
  EXPECT_EQ(r->text(1), c.note);
  EXPECT_EQ(r->u32(2), c.count);
}

// An object may list its members in any order and may carry members not in kFields ("extra"). An
// array maps to the fields by position and must have exactly 3 elements. 4294967295 is the largest
// unsigned 32-bit value and reads, while 4294967296 is refused. Errors quote the value as written,
// and a string keeps its quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRead,
    testing::Values(
        RecordCase{"only_required", R"({"name": "n"})", ""},
        RecordCase{"all", R"({"count": 7, "note": "x", "name": "n", "extra": [1]})", "", "x", 7},
        RecordCase{"nulls_are_absent", R"({"name": "n", "note": null, "count": null})", ""},
        RecordCase{"count_zero", R"({"name": "n", "count": 0})", "", std::nullopt, 0},
        RecordCase{"count_max", R"({"name": "n", "count": 4294967295})", "", std::nullopt, 4294967295u},
        RecordCase{"array", R"(["n", "x", 3])", "", "x", 3},
        RecordCase{"array_nulls", R"(["n", null, null])", ""},
        RecordCase{"missing_required", R"({"note": "x"})", "missing field `name`"},
        RecordCase{"null_required", R"({"name": null})", "invalid type for `name`: null, expected a string"},
        RecordCase{"number_for_text", R"({"name": "n", "note": 5})",
                   "invalid type for `note`: number `5`, expected a string or null"},
        RecordCase{"negative_count", R"({"name": "n", "count": -1})",
                   "invalid type for `count`: number `-1`, expected a non-negative 32-bit integer or null"},
        RecordCase{"fraction_count", R"({"name": "n", "count": 1.5})",
                   "invalid type for `count`: number `1.5`, expected a non-negative 32-bit integer or null"},
        RecordCase{"count_too_big", R"({"name": "n", "count": 4294967296})",
                   "invalid type for `count`: number `4294967296`, expected a non-negative 32-bit integer or null"},
        RecordCase{"text_count", R"({"name": "n", "count": "3"})",
                   "invalid type for `count`: string `\"3\"`, expected a non-negative 32-bit integer or null"},
        RecordCase{"object_for_text", R"({"name": {}})", "invalid type for `name`: object, expected a string"},
        RecordCase{"short_array", R"(["n", null])", "invalid length 2, expected struct Thing with 3 elements"},
        RecordCase{"long_array", R"(["n", null, null, null])",
                   "invalid length 4, expected struct Thing with 3 elements"},
        RecordCase{"scalar", "true", "invalid type: boolean, expected struct Thing"}),
    [](const auto& info) { return std::string(info.param.name); });

// Repeats under a key the record does not read ("extra", and "z" inside it) are passed over. A
// repeat of a member it does read is refused.
TEST(RecordRead, RefusesARepeatOnlyAmongTheMembersItReads) {
  DuplicateKeys duplicates;
  auto doc = read_json(R"({"extra": 1, "name": "n", "extra": {"z": 1, "z": 2}, "inner": {"name": "a", "name": "b"}})",
                       {.duplicates = &duplicates});
  ASSERT_TRUE(doc.ok());
  // It succeeds even though duplicates holds "/extra" and "/extra/z".
  auto outer = read_record(*doc, "struct Thing", kFields, &duplicates);
  ASSERT_TRUE(outer.ok()) << outer.error().message;
  EXPECT_EQ(outer->text(0), "n");

  // The last argument is where this value sits in the document, so its member "name" is matched
  // against the recorded "/inner/name".
  auto inner = read_record(doc->at("inner"), "struct Thing", kFields, &duplicates, "/inner");
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message, "duplicate field `name`");
}

}  // namespace
}  // namespace util
