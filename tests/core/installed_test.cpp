// SPDX-License-Identifier: MIT
#include "engine/installed.h"

#include <gtest/gtest.h>

#include "temp_tree.h"

namespace engine {
namespace {

using testutil::TempTree;

// A 64-character hex text used as every file's sha256 below; the tests only compare it back, so
// any such text would serve.
const char* const kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Installed, ReadsTheObjectAndTheArrayForms) {
  // The object form: "variant" plus a "files" map whose entries may be objects with sha256, size
  // and kind, or three-element arrays in that order. The size 18446744073709551615 is the largest
  // unsigned 64-bit value, so the size must be read as an unsigned 64-bit number without overflow;
  // "note" is an unknown member and is skipped.
  const std::string text = std::string(R"({"variant": "cpu", "note": [1, 2], "files": {
    "engine-cpu.zip": {"sha256": ")") + kSha + R"(", "size": 18446744073709551615, "kind": "engine"},
    "models-demucs.zip": [")" + kSha + R"(", 0, "models"]}})";
  auto installed = parse_installed(text);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->variant, "cpu");
  ASSERT_EQ(installed->files.size(), 2u);
  // Both entry forms fill the same InstalledFile, compared here field by field through its
  // equality.
  EXPECT_EQ(installed->files.at("engine-cpu.zip"), (InstalledFile{kSha, 18446744073709551615ull, "engine"}));
  EXPECT_EQ(installed->files.at("models-demucs.zip").kind, "models");

  // The array form: element 0 is the variant, null meaning none, and element 1 is the files map,
  // which may be empty.
  auto array = parse_installed(R"([null, {}])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->variant);
  EXPECT_TRUE(array->files.empty());
  // An object with "files" but no "variant" is still a valid record.
  EXPECT_TRUE(parse_installed(R"({"files": {}})"));
}

// Members the reader skips are skipped with whatever they hold, repeats
// included; a repeat of a member it reads still voids the file.
TEST(Installed, ARepeatedKeyCountsOnlyAmongTheMembersRead) {
  const std::string entry = std::string(R"({"sha256": ")") + kSha + R"(", "size": 1, "kind": "engine", )" +
                            R"("note": 1, "note": {"a": 1, "a": 2}})";
  auto installed = parse_installed(R"({"later": 1, "variant": "cpu", "later": [2], "files": {"engine.zip": )" +
                                   entry + "}}");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->variant, "cpu");
  EXPECT_EQ(installed->files.at("engine.zip").kind, "engine");
  ASSERT_TRUE(parse_installed(R"([null, {"engine.zip": )" + entry + "}]")) << "the array form";
}

// Each parameter is a text that parse_installed must reject, which the callers treat the same as
// no record at all.
class InvalidInstalled : public testing::TestWithParam<const char*> {};

// The text itself is printed on failure, since several cases differ by a single member.
TEST_P(InvalidInstalled, CountsAsNothingInstalled) { EXPECT_FALSE(parse_installed(GetParam())) << GetParam(); }

// Missing or repeated members, sizes that are negative or fractional, a short array, trailing
// text, a non-text variant and the empty text all void the whole record.
INSTANTIATE_TEST_SUITE_P(
    Texts, InvalidInstalled,
    testing::Values(R"({"variant": "cpu"})",                                            // files missing
                    R"({"files": {"a": {"sha256": "x", "size": -1, "kind": "engine"}}})",  // negative size
                    R"({"files": {"a": {"sha256": "x", "size": 1.5, "kind": "engine"}}})",  // fraction
                    R"({"files": {"a": {"sha256": "x", "kind": "engine"}}})",              // size missing
                    R"({"files": {"a": ["x", 1]}})",                                       // short array
                    R"({"files": {}} {})",                                                 // text after the value
                    R"({"files": {}, "files": {}})",                                       // member twice
                    R"({"variant": "cpu", "files": {}, "variant": "cuda"})",               // variant twice
                    R"({"files": {"a": ["x", 1, "engine"], "a": ["y", 2, "engine"]}})",    // file name twice
                    R"({"files": {"a": {"sha256": "x", "size": 1, "size": 2, "kind": "engine"}}})",  // size twice
                    R"([null, {"a": {"sha256": "x", "size": 1, "kind": "m", "kind": "e"}}])",  // array form
                    R"({"variant": 3, "files": {}})",                                      // variant not a text
                    R"(["cpu"])", R"("files")", ""));

// engine_installed needs both an engine-kind file in installed.json and an interpreter under
// engine/bin; neither alone is enough.
TEST(Installed, TheEngineIsInstalledOnlyWithAnEnginePackageAndItsInterpreter) {
  TempTree t;
  // An empty tree has no installed.json, so there is nothing to load.
  EXPECT_FALSE(load_installed(t.root()));
  EXPECT_FALSE(engine_installed(t.root()));
  t.write("installed.json", std::string(R"({"variant":"cpu","files":{"engine-cpu.zip":{"sha256":")") + kSha +
                                R"(","size":1,"kind":"engine"}}})");
  EXPECT_FALSE(engine_installed(t.root())) << "no interpreter yet";
  t.write("engine/bin/python");
  // With only engine/bin/python present, that is the interpreter returned.
  EXPECT_EQ(engine_python(t.root()), t / "engine/bin/python");
  EXPECT_TRUE(engine_installed(t.root()));
  t.write("engine/bin/python3");
  // Once python3 also exists it is chosen over python.
  EXPECT_EQ(engine_python(t.root()), t / "engine/bin/python3");

  // Rewriting the record with only a models-kind file makes the engine count as not installed,
  // even though the interpreter is still on disk.
  t.write("installed.json", std::string(R"({"variant":null,"files":{"models.zip":{"sha256":")") + kSha +
                                R"(","size":1,"kind":"models"}}})");
  EXPECT_FALSE(engine_installed(t.root())) << "only models installed";
}

}  // namespace
}  // namespace engine
