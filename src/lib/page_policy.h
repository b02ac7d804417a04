// SPDX-License-Identifier: MIT
// The page's content security policy, composed when the shell starts from
// the policy document (shell/page/policy.json): its directives in order,
// separated by "; ", with the SHA-256 source of each injected script, as
// injected, added to the directive the document names ("hashes_in"), and
// the asset server's origin, known only once it listens, added to the
// directives the document names for it ("asset_server_in").
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace lib {

// `scripts` are the injected scripts' texts in the document's order; an
// empty `asset_origin` adds nothing. Fails on a malformed document or a
// script count other than the document's.
util::Result<std::string> compose_page_policy(std::string_view document, std::span<const std::string> scripts,
                                              std::string_view asset_origin);

// The policy source of a script: "'sha256-" and the base64 digest, "'".
std::string script_hash_source(std::string_view script);

}  // namespace lib
