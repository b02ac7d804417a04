// SPDX-License-Identifier: MIT
// minisign signatures: the one verifier of signed downloads (the engine
// catalog, the self-updater's archives). Only the prehashed form is taken:
// Ed25519 over the BLAKE2b-512 hash of the message, by the key whose id the
// signature names, plus the global signature that binds the trusted comment
// to it. The legacy form (Ed25519 over the message itself) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Standard base64 (with "+", "/" and "=" padding) decoded; none for any other
// text, white space included.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// Verifies `message` against the text of a minisign signature file with the
// text of a minisign public-key file. Gives the trusted comment; the error
// (code invalid_input) says in English what did not hold.
Result<std::string> minisign_verify(std::string_view message, std::string_view signature_file,
                                    std::string_view public_key_file);

}  // namespace util
