// SPDX-License-Identifier: MIT
#include "util/minisign.h"

#include <gtest/gtest.h>

#include "minisign_keys.h"

namespace util {
namespace {

using testutil::MinisignKeys;

// The message every test signs; the refusal cases change a copy of it, never this constant.
const std::string kMessage = R"({"issued_at":1700000000,"files":[]})";

// The second line of a signature file with the bytes [from, to) of its
// record XOR-ed with 0xFF.
std::string flip_record(const std::string& sig, std::size_t from, std::size_t to) {
  // Splits on '\n' without the breaks; "a\nb\n" gives {"a", "b"}, because the loop stops once `at`
  // reaches the size, and a last line with no break is still taken.
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; at < sig.size(); at = nl + 1) {
    nl = sig.find('\n', at);
    if (nl == std::string::npos) nl = sig.size();
    lines.push_back(sig.substr(at, nl - at));
  }
  // The second line is the base64 record: in minisign's format, two bytes of algorithm, eight of
  // key id (2 to 9), then the signature.
  std::string record = *base64_decode(lines[1]);
  for (std::size_t i = from; i < to; ++i) record[i] = static_cast<char>(record[i] ^ 0xFF);
  lines[1] = base64_encode(record);
  std::string out;
  // Every line gets a '\n' back, so the output ends in one even where the input did not.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, SignatureOfTheMinisignCliVerifiesAndGivesTheTrustedComment) {
  MinisignKeys keys;
  // Signed the current way with the trusted comment "catalog 7"; on success the verifier returns
  // that comment.
  auto verified = minisign_verify(kMessage, keys.sign(kMessage, false, "catalog 7"), keys.public_file());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(*verified, "catalog 7");
}

// A refusal case: `what` picks the change WithItsCause makes, `cause` must appear in the error
// text.
struct Refusal {
  const char* what;
  const char* cause;  // a part of the English error
};

class MinisignRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(MinisignRefuses, WithItsCause) {
  MinisignKeys keys;
  const std::string what = GetParam().what;
  std::string message = kMessage;
  // Only the "legacy" case passes -l; the others sign the current way.
  std::string sig = keys.sign(kMessage, what == "legacy");
  std::string key = keys.public_file();
  if (what == "flipped message byte") message[5] ^= 0x01;
  if (what == "wrong key id") sig = flip_record(sig, 2, 10);
  if (what == "flipped signature byte") sig = flip_record(sig, 20, 21);
  // Uppercases the first seven characters of the trusted comment, so the signature over it no
  // longer matches.
  if (what == "changed trusted comment") sig.replace(sig.find("trusted by the test"), 7, "TRUSTED");
  if (what == "another key") key = MinisignKeys().public_file();
  if (what == "not a signature file") sig = "untrusted comment: x\nnot base64\n";
  if (what == "not a key file") key = "RWQqHeGQxzqSnndiODJgeF+2cg2r0Uou0NhGLfgcGEL7TtBFCVJ0DwVd\n";
  auto verified = minisign_verify(message, sig, key);
  ASSERT_FALSE(verified);
  // A substring check: a cause needs only to be a part of the error's message.
  EXPECT_NE(verified.error().message.find(GetParam().cause), std::string::npos) << verified.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignRefuses,
    testing::Values(Refusal{"legacy", "legacy"}, Refusal{"flipped message byte", "does not match the message"},
                    Refusal{"wrong key id", "key id"}, Refusal{"flipped signature byte", "does not match the message"},
                    Refusal{"changed trusted comment", "trusted comment"},
                    // Another key has another id; the id check comes first.
                    Refusal{"another key", "key id"}, Refusal{"not a signature file", "signature"},
                    Refusal{"not a key file", "public key"}),
    [](const auto& info) {
      // Spaces become underscores, since gtest takes only letters, digits and underscores in
      // names: "wrong key id" gives "wrong_key_id".
      std::string name = info.param.what;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(Base64, TakesOnlyStandardPaddedText) {
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  // Empty text decodes to an empty value, not to a failure.
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_FALSE(base64_decode("YWI"));     // no padding
  EXPECT_FALSE(base64_decode("YW I="));   // a blank inside
  EXPECT_FALSE(base64_decode("YWI=\n"));  // a line break
  EXPECT_FALSE(base64_decode("Y-I="));    // the URL alphabet
}

}  // namespace
}  // namespace util
