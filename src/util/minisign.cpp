// SPDX-License-Identifier: MIT
#include "util/minisign.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace util {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Binary records begin with a 2-byte algorithm tag and this 8-byte key id, followed by the key or
// the signature.
constexpr std::size_t kKeyIdBytes = 8;

// The algorithm tags: "Ed" signs the message itself (legacy), "ED" its
// BLAKE2b-512 hash. A public key always carries "Ed".
constexpr std::string_view kAlgEd25519 = "Ed";
constexpr std::string_view kAlgPrehashed = "ED";

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// Assembled from all four lines of a signature file; `algorithm` is the raw 2-byte tag, judged
// only later by minisign_verify.
struct Signature {
  std::string algorithm;
  std::array<unsigned char, kKeyIdBytes> key_id;
  std::array<unsigned char, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

Error invalid(std::string message) { return Error{ErrorCode::invalid_input, std::move(message)}; }

// sodium_init runs once, through the static's initialisation; its result is cached, and a negative
// one means every later call fails too.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The file's lines without their line breaks ("\n" or "\r\n"); a last line
// break ends the file rather than opening an empty line. Lines after
// `count` must be empty.
std::optional<std::vector<std::string_view>> file_lines(std::string_view text, std::size_t count) {
  // For "a\r\nb\n\n" this gives "a", "b", "", and the trailing empty line is then dropped. For
  // "a\n\nb" with count 2, the third line "b" is not empty, so the file is refused.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (lines.size() < count) return std::nullopt;
  for (std::size_t i = count; i < lines.size(); ++i)
    if (!lines[i].empty()) return std::nullopt;
  lines.resize(count);
  return lines;
}

// Reads exactly N bytes from `bytes`, so every caller checks the decoded record's length first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = file_lines(text, 2);
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix)) return invalid("public key: not a minisign key file");
  auto record = base64_decode((*lines)[1]);
  // This exact length check keeps both copy_into calls below within the record.
  if (!record || record->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
    return invalid("public key: bad key record");
  if (std::string_view(*record).substr(0, 2) != kAlgEd25519) return invalid("public key: unknown algorithm");
  PublicKey key;
  copy_into(key.key_id, std::string_view(*record).substr(2, kKeyIdBytes));
  // The rest of the record is exactly crypto_sign_PUBLICKEYBYTES long, as checked above.
  copy_into(key.key, std::string_view(*record).substr(2 + kKeyIdBytes));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = file_lines(text, 4);
  if (!lines || !(*lines)[0].starts_with(kUntrustedPrefix) || !(*lines)[2].starts_with(kTrustedPrefix))
    return invalid("signature: not a minisign signature file");
  auto record = base64_decode((*lines)[1]);
  // Both base64 lines are decoded and length-checked before anything is copied.
  if (!record || record->size() != 2 + kKeyIdBytes + crypto_sign_BYTES) return invalid("signature: bad record");
  auto global = base64_decode((*lines)[3]);
  if (!global || global->size() != crypto_sign_BYTES) return invalid("signature: bad global signature");
  Signature sig;
  sig.algorithm = record->substr(0, 2);
  copy_into(sig.key_id, std::string_view(*record).substr(2, kKeyIdBytes));
  copy_into(sig.signature, std::string_view(*record).substr(2 + kKeyIdBytes));
  sig.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Room for three bytes per four characters, plus slack for a partial group. For example, 8
  // characters give 9 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With no ignore set, white space stops decoding, and the end check refuses any text that was
  // not decoded in full.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  // Padding shrinks the result. For example, "QQ==" gives 1 byte.
  out.resize(len);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The encoded length counts a terminating NUL, which is cut off below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> minisign_verify(std::string_view message, std::string_view signature_file,
                                    std::string_view public_key_file) {
  if (!sodium_ready()) return Error{ErrorCode::unavailable, "libsodium could not be initialised"};
  auto key = parse_public_key(public_key_file);
  if (!key) return key.error();
  auto sig = parse_signature(signature_file);
  if (!sig) return sig.error();
  // The tag is checked before the key id, so a legacy signature is refused even when it comes from
  // the right key.
  if (sig->algorithm == kAlgEd25519) return invalid("legacy (not prehashed) signature refused");
  if (sig->algorithm != kAlgPrehashed) return invalid("unknown signature algorithm");
  if (sig->key_id != key->key_id) return invalid("signed by another key (key id differs)");

  // crypto_generichash_BYTES_MAX with no key gives unkeyed BLAKE2b-512, the hash that a prehashed
  // signature covers.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                     nullptr, 0);
  if (crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data()) != 0)
    return invalid("signature does not match the message");

  // The global signature covers the signature and the trusted comment.
  std::string signed_comment(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  // The global signature covers the raw signature bytes followed directly by the trusted comment,
  // with no separator.
  signed_comment += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key->key.data()) != 0)
    return invalid("trusted comment signature does not match");
  // The comment is returned only after both checks pass, so callers may rely on its text.
  return sig->trusted_comment;
}

}  // namespace util
