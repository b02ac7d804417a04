// SPDX-License-Identifier: MIT
#include "lib/page_policy.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "util/json_read.h"

namespace lib {

// SHA-256 gives 32 bytes, which base64 turns into 44 characters. EVP_EncodeBlock also writes a
// terminating NUL, so the 64-byte buffer has room, and n counts only the 44 characters. The result
// is the quoted source, 53 characters in all.
std::string script_hash_source(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

util::Result<std::string> compose_page_policy(std::string_view document, std::span<const std::string> scripts,
                                              std::string_view asset_origin) {
  // A parse failure and every later shape check fail the same way. Each error is invalid_input,
  // and its message starts with "policy document: ".
  auto parsed = util::read_json(document);
  auto malformed = [](std::string what) {
    return util::Error{util::ErrorCode::invalid_input, "policy document: " + std::move(what)};
  };
  if (!parsed) return malformed(parsed.error().message);
  const util::OrderedJson& doc = *parsed;
  const auto texts = [](const util::OrderedJson& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); });
  };
  // The directives, the scripts (all strings) and hashes_in (a string) are required.
  // asset_server_in may be absent, but if present it must be an array of strings.
  if (!doc.is_object() || !doc.contains("directives") || !doc["directives"].is_array() || !doc.contains("scripts") ||
      !texts(doc["scripts"]) || !doc.contains("hashes_in") || !doc["hashes_in"].is_string() ||
      (doc.contains("asset_server_in") && !texts(doc["asset_server_in"])))
    return malformed("missing or mistyped members");
  // For example, a document listing two scripts called with three gives "names 2 scripts, 3
  // given". In that case no policy is produced.
  if (doc["scripts"].size() != scripts.size())
    return malformed("names " + std::to_string(doc["scripts"].size()) + " scripts, " +
                     std::to_string(scripts.size()) + " given");
  // An absent asset_server_in becomes an empty array, so the origin is added to no directive.
  const auto& asset_in = doc.contains("asset_server_in") ? doc["asset_server_in"] : util::OrderedJson::array();

  std::string policy;
  for (const auto& d : doc["directives"]) {
    // Each directive must be a pair: a name, then an array of source strings. One malformed
    // directive fails the whole policy.
    if (!d.is_array() || d.size() != 2 || !d[0].is_string() || !texts(d[1])) return malformed("a malformed directive");
    const std::string name = d[0].get<std::string>();
    std::string line = name;
    for (const auto& source : d[1]) line += " " + source.get<std::string>();
    // Hashes follow the document's own sources, in the order the scripts are given. A hashes_in
    // that names no directive adds no hashes.
    if (name == doc["hashes_in"].get<std::string>())
      for (const auto& s : scripts) line += " " + script_hash_source(s);
    if (!asset_origin.empty() && std::find(asset_in.begin(), asset_in.end(), name) != asset_in.end())
      line += " " + std::string(asset_origin);
    // For example, [["default-src",["'self'"]],["script-src",[]]] with hashes_in "script-src" and
    // one script gives "default-src 'self'; script-src 'sha256-…'".
    policy += (policy.empty() ? "" : "; ") + line;
  }
  return policy;
}

}  // namespace lib
