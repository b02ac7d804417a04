// SPDX-License-Identifier: MIT
// The page's policy as the shell composes it when it starts: directives in
// order, the injected scripts' hashes, the asset server's origin.
#include "lib/page_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib {
namespace {

constexpr const char* kDocument = R"({
  "scripts": ["a.js", "b.js"],
  "hashes_in": "script-src",
  "asset_server_in": ["img-src", "media-src"],
  "directives": [
    ["default-src", ["'self'"]],
    ["img-src", ["'self'", "data:"]],
    ["script-src", ["'self'"]],
    ["media-src", ["'self'", "blob:"]]
  ]
})";

TEST(PagePolicy, HashesTheScriptsAsInjectedAndAddsTheAssetOrigin) {
  const std::vector<std::string> scripts{"alert(1)", "b"};
  auto policy = compose_page_policy(kDocument, scripts, "http://127.0.0.1:4242");
  ASSERT_TRUE(policy.ok()) << policy.error().message;
  EXPECT_EQ(*policy,
            "default-src 'self'; "
            "img-src 'self' data: http://127.0.0.1:4242; "
            "script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=' "
            "'sha256-PiPoFgA5WUoziU9lZOGxNIu9egCI1CxKy3PurtWcAJ0='; "
            "media-src 'self' blob: http://127.0.0.1:4242");
  EXPECT_EQ(script_hash_source("alert(1)").size(), 53u);

  auto without = compose_page_policy(kDocument, scripts, "");
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->find("127.0.0.1"), std::string::npos) << "no server, no origin";
}

TEST(PagePolicy, RefusesAMalformedDocumentOrAnotherScriptCount) {
  const std::vector<std::string> two{"a", "b"}, one{"a"};
  EXPECT_FALSE(compose_page_policy(kDocument, one, "").ok());
  for (const char* doc : {"", "[]", R"({"scripts": [], "directives": []})",
                          R"({"scripts": ["a", "b"], "hashes_in": "script-src", "directives": [["x"]]})",
                          R"({"scripts": ["a", "b"], "hashes_in": "script-src", "directives": [], "asset_server_in": "img-src"})"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(compose_page_policy(doc, two, "").ok());
  }
}

}  // namespace
}  // namespace lib
