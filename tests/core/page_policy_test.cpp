// SPDX-License-Identifier: MIT
// The page's policy as the shell composes it when it starts: directives in
// order, the injected scripts' hashes, the asset server's origin.
#include "lib/page_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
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

// The shipped document: the page fetches from the asset server (the
// studio's stems as decoded sound) and from nothing else but its own and the
// IPC endpoint; the server's origin is nowhere the document does not name it.
TEST(PagePolicy, TheShippedPolicyLetsThePageFetchFromTheAssetServerOnly) {
  std::ifstream in(TRAKO_PAGE_POLICY);
  std::stringstream document;
  document << in.rdbuf();
  const std::vector<std::string> scripts{"a", "b", "c"};
  auto policy = compose_page_policy(document.str(), scripts, "http://127.0.0.1:4242");
  ASSERT_TRUE(policy.ok()) << policy.error().message;
  std::map<std::string, std::string> directives;
  std::stringstream parts(*policy);
  for (std::string part; std::getline(parts, part, ';');) {
    part.erase(0, part.find_first_not_of(' '));
    directives[part.substr(0, part.find(' '))] = part;
  }
  EXPECT_EQ(directives["connect-src"], "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:4242");
  for (const char* with : {"img-src", "media-src"})
    EXPECT_NE(directives[with].find("http://127.0.0.1:4242"), std::string::npos) << with;
  for (const char* without : {"default-src", "style-src", "font-src", "script-src", "asset-src"})
    EXPECT_EQ(directives[without].find("127.0.0.1"), std::string::npos) << without;
}

}  // namespace
}  // namespace lib
