// SPDX-License-Identifier: MIT
#include "engine/catalog.h"

#include <gtest/gtest.h>

#include "lib/app_config.h"
#include "minisign_keys.h"
#include "service_standin.h"
#include "temp_tree.h"
#include "util/minisign.h"

namespace engine {
namespace {

using testutil::MinisignKeys;
using testutil::ServiceStandin;
using testutil::TempTree;
using util::Json;

// Two well-formed checksums of 64 hex digits each; the tests tell entries apart by which of the
// two they carry, so a changed build shows up as kShaA versus kShaB.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// Builds the smallest entry the parser accepts: name, sha256 and size, defaulting to kShaA and 10,
// so each invalid case can change one member of an otherwise valid entry.
Json entry(std::string name, std::string sha = kShaA, std::uint64_t size = 10) {
  return Json{{"name", std::move(name)}, {"sha256", std::move(sha)}, {"size", size}};
}

// On refusal it records a non-fatal failure that shows the JSON text, then returns a default
// CatalogEntry so the calling test keeps running and its later comparisons also fail instead of
// reading an empty result.
CatalogEntry parsed(const Json& value) {
  auto e = parse_catalog_entry(value);
  EXPECT_TRUE(e) << value.dump();
  return e ? *e : CatalogEntry{};
}

// --- Entries ---------------------------------------------------------------

struct Defaults {
  // The expected values for members the entry leaves out, which the parser must derive from the
  // file name alone.
  const char* name;
  const char* kind;
  const char* variant;
  const char* unpack_to;
};

class EntryDefaults : public testing::TestWithParam<Defaults> {};

// Each case gives only name, sha and size, so kind, variant and unpack_to can only come from the
// name.
TEST_P(EntryDefaults, ComeFromTheName) {
  const CatalogEntry e = parsed(entry(GetParam().name));
  EXPECT_EQ(e.kind, GetParam().kind);
  EXPECT_EQ(e.variant, GetParam().variant);
  EXPECT_EQ(e.unpack_to, GetParam().unpack_to);
}

INSTANTIATE_TEST_SUITE_P(Names, EntryDefaults,
                         testing::Values(Defaults{"engine-runtime-macos-arm64.zip", "engine", "macos-arm64", "engine"},
                                         Defaults{"models-demucs-pack.zip", "models", "any", "hf-home"},
                                         Defaults{"model-drums-cuda-x.zip", "models", "cuda", "models"},
                                         Defaults{"engine-directml-1.zip", "engine", "directml", "engine"},
                                         Defaults{"engine-cpu-1.zip", "engine", "cpu", "engine"},
                                         Defaults{"engine-runtime-linux-x86_64.zip", "engine", "linux-x86_64", "engine"},
                                         Defaults{"model-kit.zip", "models", "any", "models"}));

// Explicit members override the name defaults, the upper-case sha CCC... is stored as ccc..., the
// number 3 inside profiles is dropped while the strings keep their order, external stays nullopt
// and size 123 is kept.
TEST(CatalogEntry, ReadsEveryMemberAndKeepsTheShaInLowerCase) {
  Json v = entry("model-kit.zip", std::string(64, 'C'), 123);
  v["kind"] = "models";
  v["variant"] = "cpu";
  v["unpack_to"] = "hf-home";
  v["profiles"] = Json::array({"kit_dj", 3, "sing"});
  const CatalogEntry e = parsed(v);
  EXPECT_EQ(e, (CatalogEntry{"model-kit.zip", std::string(64, 'c'), "models", "cpu", "hf-home", {"kit_dj", "sing"},
                             std::nullopt, 123}));
  // Members of another type than string count as absent.
  v["kind"] = 7;
  // A profiles member that is a string rather than an array gives an empty list, and kind 7 falls
  // back to the kind taken from the name, models.
  v["profiles"] = "kit_dj";
  EXPECT_EQ(parsed(v).kind, "models");
  EXPECT_TRUE(parsed(v).profiles.empty());
}

class InvalidEntry : public testing::TestWithParam<Json> {};

// A bad entry must fail on its own with kCatalogInvalid and must also fail the whole catalog, even
// after a valid entry; the parser never skips it and keeps the rest.
TEST_P(InvalidEntry, MakesTheWholeCatalogInvalid) {
  auto e = parse_catalog_entry(GetParam());
  ASSERT_FALSE(e) << GetParam().dump();
  EXPECT_EQ(e.error().message, kCatalogInvalid);
  Json catalog{{"files", Json::array({entry("model-ok.zip"), GetParam()})}};
  EXPECT_FALSE(parse_catalog(catalog));
}

// Takes the entry by value and returns the changed copy, so each case starts from the same valid
// entry.
Json with(Json v, const char* key, Json value) {
  v[key] = std::move(value);
  return v;
}

// The cases cover an empty or upper-case kind, a variant or unpack_to outside the known set, and a
// name with a space, a leading dot, a double dot, an upper-case extension or a non-zip extension.
// They also cover a sha of 63 or 65 digits or with the non-hex g, a size that is zero, negative,
// fractional or a string, a missing name, and an array in place of an object.
INSTANTIATE_TEST_SUITE_P(
    Values, InvalidEntry,
    testing::Values(with(entry("model-x.zip"), "kind", ""), with(entry("model-x.zip"), "kind", "Models"),
                    with(entry("model-x.zip"), "variant", "windows"), with(entry("model-x.zip"), "unpack_to", "bin"),
                    entry("model x.zip"), entry(".model.zip"), entry("model..x.zip"), entry("model.ZIP"),
                    entry("model-x.tar"), entry("model-x.zip", std::string(63, 'a')),
                    entry("model-x.zip", std::string(65, 'a')), entry("model-x.zip", std::string(63, 'a') + "g"),
                    with(entry("model-x.zip"), "size", 0), with(entry("model-x.zip"), "size", -1),
                    with(entry("model-x.zip"), "size", 1.5), with(entry("model-x.zip"), "size", "10"),
                    Json{{"sha256", kShaA}, {"size", 1}}, Json::array({"model-x.zip"})));

// A numeric version 3 is kept as the text "3", a string version is kept as it is, and a boolean
// gives empty text. A files member that is an object, or a document that is an array, is refused.
TEST(Catalog, AnEmptyFilesArrayIsValidAndTheVersionBecomesText) {
  auto c = parse_catalog(Json{{"version", 3}, {"files", Json::array()}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->files.empty());
  EXPECT_EQ(c->version, "3");
  EXPECT_EQ(parse_catalog(Json{{"version", "2024.1"}, {"files", Json::array()}})->version, "2024.1");
  EXPECT_EQ(parse_catalog(Json{{"version", true}, {"files", Json::array()}})->version, "");
  EXPECT_FALSE(parse_catalog(Json{{"files", Json::object()}}));
  EXPECT_FALSE(parse_catalog(Json::array()));
}

// The external file's upper-case sha DDD... is stored in lower case. The resulting ExternalFile
// holds its name and size 800 together with the configuration package's sha kShaB and size 5,
// taken from the package's own entry.
TEST(Catalog, TheTwoPieceOfferNeedsItsConfigurationPackageInTheCatalog) {
  Json model = entry("model-roformer.zip", kShaA, 900);
  model["external"] = {{"file", "roformer.ckpt"}, {"size", 800}, {"sha256", std::string(64, 'D')}};
  model["config_package"] = "model-roformer-config.zip";
  Json config = entry("model-roformer-config.zip", kShaB, 5);
  // The configuration package may come after the entry that names it.
  auto c = parse_catalog(Json{{"files", Json::array({model, config})}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->files[0].external, (ExternalFile{"roformer.ckpt", std::string(64, 'd'), kShaB, 800, 5}));
  // The configuration package is an ordinary entry of its own and gets no external offer.
  EXPECT_FALSE(c->files[1].external);

  // Naming a package that is not in the catalog drops only the external offer of that entry; the
  // catalog itself still parses.
  model["config_package"] = "model-missing.zip";
  auto orphan = parse_catalog(Json{{"files", Json::array({model, config})}});
  ASSERT_TRUE(orphan) << "an unusable offer never invalidates the catalog";
  EXPECT_FALSE(orphan->files[0].external);
}

// --- Signatures --------------------------------------------------------------

const std::string kCatalogText =
    R"({"version":"7","issued_at":1700000000,"files":[{"name":"engine-cpu-1.zip","sha256":")" + kShaA +
    R"(","size":10}]})";

// verify_catalog takes the exact catalog text, the base64 of the signature file and the base64 of
// the public key file. It returns the parsed catalog, with issued_at read from the signed text.
TEST(VerifyCatalog, ACatalogSignedByTheMinisignCliVerifies) {
  MinisignKeys keys;
  auto c = verify_catalog(kCatalogText, util::base64_encode(keys.sign(kCatalogText)), keys.public_base64());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->issued_at, 1700000000u);
  EXPECT_EQ(c->version, "7");
  ASSERT_EQ(c->files.size(), 1u);
  EXPECT_EQ(c->files[0].variant, "cpu");
  // White space around the base64 texts is allowed.
  EXPECT_TRUE(verify_catalog(kCatalogText, " " + util::base64_encode(keys.sign(kCatalogText)) + "\n",
                             "\n" + keys.public_base64() + "  "));
}

class VerifyRefuses : public testing::TestWithParam<const char*> {};

// Each case breaks one thing, and every case must fail with the same invalid-catalog text, so the
// caller cannot tell which check refused it.
TEST_P(VerifyRefuses, WithTheCatalogInvalidText) {
  MinisignKeys keys;
  const std::string what = GetParam();
  std::string text = kCatalogText;
  // Only the legacy case signs with the second argument set, which produces a legacy minisign
  // signature that the verifier must refuse.
  std::string sig = keys.sign(text, what == "legacy");
  std::string key = keys.public_base64();
  // Index 9 of 1700000000 is its last digit, so the signed text now reads 1700000001 while the
  // signature still covers the old bytes.
  if (what == "flipped byte") text[text.find("1700000000") + 9] = '1';
  if (what == "wrong key id") {
    // The second line of a minisign signature file is the base64 of the 74-byte record: 2
    // algorithm bytes, an 8-byte key id and a 64-byte signature, which is 100 base64 characters.
    // Flipping one bit of byte 2 therefore changes only the key id.
    std::string record = *util::base64_decode(sig.substr(sig.find('\n') + 1, 100));
    record[2] = static_cast<char>(record[2] ^ 0x01);
    sig.replace(sig.find('\n') + 1, 100, util::base64_encode(record));
  }
  // Replaces the 7 letters "trusted" with "Trusted" inside the trusted comment, which minisign's
  // global signature covers, so the signature check fails.
  if (what == "altered trusted comment") sig.replace(sig.find("trusted by"), 7, "Trusted");
  if (what == "no key") key = "";
  // Passes the key file text itself, not its base64.
  if (what == "key not base64") key = keys.public_file();
  std::string signature = util::base64_encode(sig);
  // Passes the raw signature file text, not its base64.
  if (what == "signature not base64") signature = sig;
  // These texts are signed correctly, so only the issued_at rule can refuse them: it must be
  // present, non-zero and an integer.
  if (what == "no issued_at" || what == "issued_at 0" || what == "issued_at float") {
    text = what == std::string("no issued_at") ? R"({"files":[]})"
           : what == std::string("issued_at 0") ? R"({"issued_at":0,"files":[]})"
                                                : R"({"issued_at":1.5,"files":[]})";
    signature = util::base64_encode(keys.sign(text));
  }
  auto c = verify_catalog(text, signature, key);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "El catálogo de descargas no es válido. Inténtalo más tarde.");
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyRefuses,
                         testing::Values("legacy", "flipped byte", "wrong key id", "altered trusted comment", "no key",
                                         "key not base64", "signature not base64", "no issued_at", "issued_at 0",
                                         "issued_at float"),
                         [](const auto& info) {
                           // gtest parameter names may hold only letters, digits and underscores,
                           // so every other character becomes an underscore; the cast to unsigned
                           // char keeps isalnum defined for bytes above 127.
                           std::string name = info.param;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// --- The stored catalog --------------------------------------------------------

void store(const TempTree& home, const std::string& catalog, const std::string& signature,
           const std::string& schema = std::string(kSignedCatalogSchema)) {
  // OrderedJson keeps insertion order, so the file lists schema, catalog and signature in that
  // order, with the schema defaulting to the current kSignedCatalogSchema.
  util::OrderedJson file{{"schema", schema}, {"catalog", catalog}, {"signature", signature}};
  home.write(std::string(kSignedCatalogFileName), file.dump());
}

// load_signed_catalog checks the signature again on each call instead of trusting what was stored;
// every refusal looks the same as a missing file.
TEST(LoadSignedCatalog, VerifiesTheStoredFileOnEveryLoad) {
  MinisignKeys keys;
  TempTree home;
  EXPECT_FALSE(load_signed_catalog(home.root(), keys.public_base64())) << "no file";
  const std::string sig = util::base64_encode(keys.sign(kCatalogText));
  store(home, kCatalogText, sig);
  auto loaded = load_signed_catalog(home.root(), keys.public_base64());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->issued_at, 1700000000u);
  EXPECT_FALSE(load_signed_catalog(home.root(), "")) << "no key: nothing verifies";

  // One flipped byte of the stored catalog text: as if there were no file.
  std::string flipped = kCatalogText;
  // Upper-casing the first letter of engine-cpu is enough to break the signature.
  flipped[flipped.find("engine-cpu")] = 'E';
  store(home, flipped, sig);
  EXPECT_FALSE(load_signed_catalog(home.root(), keys.public_base64()));

  // A schema other than the current one is refused even though the signature is good.
  store(home, kCatalogText, sig, "trako.signed-catalog@2");
  EXPECT_FALSE(load_signed_catalog(home.root(), keys.public_base64()));
  home.write(std::string(kSignedCatalogFileName),
             util::OrderedJson{{"schema", kSignedCatalogSchema}, {"catalog", kCatalogText}, {"signature", 5}}.dump());
  EXPECT_FALSE(load_signed_catalog(home.root(), keys.public_base64()));
  // The schema member is repeated and the first copy is correct, yet the file is refused, so the
  // reader must reject duplicate members rather than take either copy.
  home.write(std::string(kSignedCatalogFileName), R"({"schema":"trako.signed-catalog@1","schema":"x","catalog":)" +
                                                      Json(kCatalogText).dump() + R"(,"signature":")" + sig + R"("})");
  EXPECT_FALSE(load_signed_catalog(home.root(), keys.public_base64())) << "a repeated member";
  // An unknown member placed before schema does not matter; only the three known members are read.
  home.write(std::string(kSignedCatalogFileName),
             R"({"note":1,"schema":"trako.signed-catalog@1","catalog":)" + Json(kCatalogText).dump() +
                 R"(,"signature":")" + sig + R"("})");
  EXPECT_TRUE(load_signed_catalog(home.root(), keys.public_base64())) << "other members are ignored";
}

// --- Fetching from the service -------------------------------------------------

class FetchCatalog : public testing::Test {
 protected:
  // Members are built in declaration order, so keys_, files_ and catalog_file_ exist before
  // service_ uses them; moving service_ above them in the class would read them before they are
  // built. The service is started with the catalog file and the secret key, so it signs the
  // catalog itself.
  FetchCatalog()
      : catalog_file_(files_.write("catalog.json", kCatalogText)),
        service_(ServiceStandin::Options{
            .extra_args = {"--catalog", catalog_file_.string(), "--catalog-key", keys_.secret_path().string()}}) {
    // The API base is taken from the environment variable, which here points at the local service.
    auto api = account::HttpApi::create(platform::Environment({{"TRAKO_API_BASE", service_.base()}}));
    EXPECT_TRUE(api);
    api_ = *api;
    // The engine home has a space in its name and the fixture does not create it, so a successful
    // fetch must create it.
    client_.engine_home = home_ / "engine home";
    client_.api_base = api_.base;
    client_.public_key = keys_.public_base64();
    client_.identity = Json{{"app", "trako"}, {"device_fingerprint", "fp-1234567890abcdef"}, {"dj_name", "DJ"},
                            {"email", "dj@example.com"}};
  }

  // Writes the catalog-mode file that picks how the service answers, then runs one fetch.
  util::Result<Catalog> fetch(const char* mode) {
    service_.set_file("catalog-mode", mode);
    return fetch_catalog(client_, api_);
  }
  // Reads back the signed catalog file as fetch_catalog stored it.
  std::string stored() const { return testutil::slurp(client_.engine_home / kSignedCatalogFileName); }

  MinisignKeys keys_;
  TempTree files_, home_;
  std::filesystem::path catalog_file_;
  ServiceStandin service_;
  account::HttpApi api_;
  EngineClient client_;
};

// A success takes one request to /trako/files/catalog whose body is exactly the compact identity
// JSON. The stored file is a single line that starts with schema and then catalog, keeps the
// signed text byte for byte, verifies when loaded again and leaves no tmp- file behind.
TEST_F(FetchCatalog, StoresTheVerifiedCatalogCompactInTheDeclaredOrder) {
  auto c = fetch("valid");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->issued_at, 1700000000u);
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/trako/files/catalog");
  EXPECT_EQ(requests[0].body, client_.identity.dump());

  const std::string file = stored();
  EXPECT_TRUE(file.starts_with(R"({"schema":"trako.signed-catalog@1","catalog":")")) << file;
  EXPECT_EQ(file.find('\n'), std::string::npos);
  auto doc = util::read_json(file);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["catalog"], kCatalogText) << "the signed bytes exactly as sent";
  EXPECT_TRUE(load_signed_catalog(client_.engine_home, keys_.public_base64()));
  for (const auto& e : std::filesystem::directory_iterator(client_.engine_home))
    EXPECT_FALSE(e.path().filename().string().starts_with("tmp-")) << "no temporary file left";
}

struct FetchFailure {
  const char* mode;
  const char* text;
};

class FetchRefuses : public FetchCatalog, public testing::WithParamInterface<FetchFailure> {};

// Any failure returns the mapped text and must not create the stored file.
TEST_P(FetchRefuses, WithThePartsTextAndStoresNothing) {
  auto c = fetch(GetParam().mode);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, GetParam().text);
  EXPECT_FALSE(std::filesystem::exists(client_.engine_home / kSignedCatalogFileName));
}

// Every catalog or signature failure maps to this one text.
constexpr const char* kInvalid = "El catálogo de descargas no es válido. Inténtalo más tarde.";
// Used for the 401, 403 and 409 answers.
constexpr const char* kSession = "Tu sesión ya no es válida. Vuelve a iniciar sesión para descargar el motor.";
constexpr const char* kUnreachable =
    "No se pudo conectar con KOVI DJ. Revisa tu conexión a internet e inténtalo de nuevo.";

// A 500 answer is reported as a connection failure, the same as no answer at all.
INSTANTIATE_TEST_SUITE_P(Modes, FetchRefuses,
                         testing::Values(FetchFailure{"tampered", kInvalid}, FetchFailure{"legacy", kInvalid},
                                         FetchFailure{"wrong_key_id", kInvalid},
                                         FetchFailure{"trusted_comment", kInvalid},
                                         FetchFailure{"no_catalog_raw", kInvalid},
                                         FetchFailure{"no_signature", kInvalid}, FetchFailure{"401", kSession},
                                         FetchFailure{"403", kSession}, FetchFailure{"409", kSession},
                                         FetchFailure{"500", kUnreachable}),
                         [](const auto& info) { return std::string("mode_") + info.param.mode; });

// issued_at may not go back: the catalog with issued_at 1699999999 is refused with kInvalid and
// the stored file stays byte for byte. An equal issued_at is accepted.
TEST_F(FetchCatalog, NeverGoesBackToAnOlderCatalog) {
  ASSERT_TRUE(fetch("valid"));
  const std::string first = stored();
  // The stand-in signs the same catalog with issued_at one lower.
  auto older = fetch("older");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message, kInvalid);
  EXPECT_EQ(stored(), first) << "the stored file stays";
  // The same issued_at again is taken.
  auto same = fetch("valid");
  ASSERT_TRUE(same);
  EXPECT_EQ(stored(), first);
}

// The rollback check only counts a stored file that still verifies. The damaged copy is written in
// files_ and then renamed over the stored file, so the older catalog at 1699999999 is accepted.
TEST_F(FetchCatalog, AnOlderCatalogIsTakenWhenTheStoredOneNoLongerVerifies) {
  ASSERT_TRUE(fetch("valid"));
  std::string file = stored();
  file[file.find("engine-cpu")] = 'E';
  files_.write("damaged", file);
  std::filesystem::rename(files_ / "damaged", client_.engine_home / kSignedCatalogFileName);
  auto older = fetch("older");
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_EQ(older->issued_at, 1699999999u);
}

// An empty key does not skip verification; the fetch fails as an invalid catalog.
TEST_F(FetchCatalog, WithoutAKeyEveryFetchFails) {
  client_.public_key = "";
  auto c = fetch("valid");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, kInvalid);
}

// The client has no key and no engine home, and the port is closed, so the failure can only come
// from the connection and maps to kUnreachable.
TEST(FetchCatalogOffline, NoAnswerIsAConnectionFailure) {
  auto api = account::HttpApi::create(
      platform::Environment({{"TRAKO_API_BASE", "http://127.0.0.1:" + std::to_string(testutil::closed_port())}}));
  ASSERT_TRUE(api);
  EngineClient client;
  client.api_base = api->base;
  client.identity = Json{{"email", "dj@example.com"}};
  auto c = fetch_catalog(client, *api);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, kUnreachable);
}

// An account with only a device fingerprint counts as signed out; the result is the code
// TRAKO_SIGNED_OUT rather than a user-facing text.
TEST(EngineClient, NeedsASignedInAccount) {
  TempTree t;
  lib::EngineManager engine(t / "engine home");
  auto api = account::HttpApi::create(platform::Environment());
  ASSERT_TRUE(api);
  account::AccountFile file;
  file.device_fingerprint = "fp-1234567890abcdef";
  account::Account signed_out(t / "account.json", file);
  auto none = engine_client(engine, signed_out, *api);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "TRAKO_SIGNED_OUT");

  file.email = "dj@example.com";
  file.dj_name = "DJ";
  account::Account signed_in(t / "account2.json", file);
  auto client = engine_client(engine, signed_in, *api);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->identity, signed_in.identity_json());
  EXPECT_EQ(client->engine_home, t / "engine home");
  EXPECT_EQ(client->api_base, api->base);
  // The defaults are a 3 second retry delay, at most 4 attempts, a 15 second connect timeout and a
  // 45 second read timeout.
  EXPECT_EQ(client->retry_delay, std::chrono::seconds(3));
  EXPECT_EQ(client->max_attempts, 4u);
  EXPECT_EQ(client->client.user_agent, "trako-kovi/0.2.2");
  EXPECT_EQ(client->client.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(client->client.read_timeout, std::chrono::seconds(45));
  // The engine home does not exist yet: its nearest parent is measured.
  EXPECT_TRUE(client->free_bytes);
  // The client uses the embedded updater key, or empty text when the config has none.
  EXPECT_EQ(client->public_key, updater_public_key().value_or(""));
}

// --- The embedded key ----------------------------------------------------------

TEST(UpdaterKey, TheEmbeddedConfigHoldsAMinisignPublicKeyFile) {
  const auto& key = updater_public_key();
  ASSERT_TRUE(key) << lib::app_config_json();
  // The embedded value is base64 of the whole two-line minisign public key file, not just the bare
  // key line.
  EXPECT_EQ(key->size(), 152u) << "base64 of a two-line key file";
  auto file = util::base64_decode(*key);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key")) << *file;
  // A real signature by another key is refused with the id check, which
  // shows the embedded text reads as a key.
  MinisignKeys other;
  // The error names the key id, so the embedded text was parsed as a key and only the id
  // comparison failed.
  auto verified = util::minisign_verify("x", other.sign("x"), *file);
  ASSERT_FALSE(verified);
  EXPECT_NE(verified.error().message.find("key id"), std::string::npos) << verified.error().message;
}

TEST(UpdaterKey, IsReadAtItsPointerOnly) {
  // Only plugins.updater.pubkey is read, and only as a string. Extra members are ignored, while a
  // non-string value, a missing member, a wrong parent type or text that is not JSON all give an
  // empty result.
  EXPECT_EQ(public_key_from_config(R"({"plugins":{"updater":{"pubkey":"abc","x":1}}})"), "abc");
  EXPECT_FALSE(public_key_from_config(R"({"plugins":{"updater":{"pubkey":5}}})"));
  EXPECT_FALSE(public_key_from_config(R"({"plugins":{"updater":{}}})"));
  EXPECT_FALSE(public_key_from_config(R"({"plugins":[]})"));
  EXPECT_FALSE(public_key_from_config("not json"));
}

// --- Queries -------------------------------------------------------------------

CatalogEntry model(std::string name, std::string variant, std::vector<std::string> profiles,
                   std::string sha = kShaA) {
  // Builds a models entry directly, bypassing parse_catalog_entry, so the name does not go through
  // the parser's rules; unpack_to is models and size is 1.
  CatalogEntry e;
  e.name = std::move(name);
  e.sha256 = std::move(sha);
  e.kind = "models";
  e.variant = std::move(variant);
  e.unpack_to = "models";
  e.profiles = std::move(profiles);
  e.size = 1;
  return e;
}

// Keeps catalog order, so the comparisons check order as well as membership.
std::vector<std::string> names(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(CatalogQueries, OnDemandModelsOfAProfileForTheVariant) {
  const std::vector<CatalogEntry> entries = {
      model("model-kit.zip", "any", {"kit_dj"}),        model("models-demucs-pack.zip", "any", {"kit_dj"}),
      model("model-kit-cuda-1.zip", "cuda", {"kit_dj"}), model("model-kit-cpu-1.zip", "cpu", {"kit_dj", "sing"}),
      model("model-sing.zip", "any", {"sing"}),
  };
  // For cpu and kit_dj the result keeps only on-demand models whose variant is any or cpu and
  // whose profiles hold kit_dj; the cuda build is left out.
  EXPECT_EQ(names(model_files_for_profile(entries, "cpu", "kit_dj")),
            (std::vector<std::string>{"model-kit.zip", "model-kit-cpu-1.zip"}));
  EXPECT_EQ(names(model_files_for_profile(entries, "cuda", "kit")), std::vector<std::string>{}) << "exact profile";
  // models-demucs-pack.zip differs from model-kit.zip only in its name, yet it is not on demand,
  // so the name takes part in this check.
  EXPECT_FALSE(is_on_demand_model(entries[1]));
  EXPECT_TRUE(is_on_demand_model(entries[0]));
  CatalogEntry engine_kind = entries[0];
  engine_kind.kind = "engine";
  EXPECT_FALSE(is_on_demand_model(engine_kind));
  // The entry's variant comes first: an any entry matches a cuda machine.
  EXPECT_TRUE(variant_matches("any", "cuda"));
  EXPECT_FALSE(variant_matches("cpu", "cuda"));
}

TEST(CatalogQueries, PendingAndMissingFilesCompareTheChecksum) {
  TempTree home;
  const std::vector<CatalogEntry> entries = {model("model-a.zip", "any", {"kit_dj"}),
                                             model("model-b.zip", "any", {"kit_dj"}, kShaB)};
  Installed installed;
  installed.files["model-a.zip"] = InstalledFile{kShaA, 1, "models"};
  installed.files["model-b.zip"] = InstalledFile{kShaA, 1, "models"};  // an older build of b
  // model-b.zip is installed with kShaA but the catalog lists kShaB, so only b is pending; the
  // size and folder match in both records.
  EXPECT_EQ(names(pending_files(entries, installed)), std::vector<std::string>{"model-b.zip"});
  EXPECT_TRUE(installed_matches(installed, entries[0]));

  // With no installed record and no engine files, nothing counts as missing.
  EXPECT_TRUE(missing_model_files(home.root(), entries, "kit_dj").empty()) << "engine not installed";
  installed.files["engine-cpu-1.zip"] = InstalledFile{kShaA, 1, "engine"};
  ASSERT_TRUE(write_installed(installed, home.root()));
  home.write("engine/bin/python3");
  // Once an installed record with an engine file exists and engine/bin/python3 is present, b
  // counts as missing because its checksum differs.
  EXPECT_EQ(names(missing_model_files(home.root(), entries, "kit_dj")), std::vector<std::string>{"model-b.zip"});

  // The local fall-back answers the same question from catalog.json.
  EXPECT_FALSE(local_catalog_complete(home.root(), "kit_dj")) << "no catalog.json";
  home.write("catalog.json", Json{{"files", Json::array({entry("model-a.zip"), entry("model-x.zip")})}}.dump());
  // model-x.zip is not installed, but an entry without profiles is never needed.
  EXPECT_TRUE(local_catalog_complete(home.root(), "kit_dj")) << "model-x.zip belongs to no profile";
  Json needed = entry("model-x.zip");
  needed["profiles"] = {"kit_dj"};
  home.write("catalog.json", Json{{"files", Json::array({needed})}}.dump());
  EXPECT_FALSE(local_catalog_complete(home.root(), "kit_dj"));
  // Malformed JSON gives false rather than an error.
  home.write("catalog.json", "{");
  EXPECT_FALSE(local_catalog_complete(home.root(), "kit_dj"));
}

}  // namespace
}  // namespace engine
