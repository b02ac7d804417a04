// SPDX-License-Identifier: MIT
// The first-run screen's commands: the hardware probe and its graphics
// classification, the engine status in each of its situations, and the
// engine install run end to end against the service's stand-in with a
// catalog signed by a key made for the test.
#include "engine_cmds/engine_setup.h"

#include <gtest/gtest.h>

#include <thread>

#include "account/account.h"
#include "account_fixture.h"
#include "engine/install.h"
#include "engine_downloads.h"
#include "lib/command_table.h"
#include "minisign_keys.h"
#include "platform/paths.h"
#include "util/tasks.h"
#include "worker_reach.h"

namespace engine_cmds {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::FileService;
using testutil::Shelf;
using testutil::TempTree;
using testutil::zip_file;
using util::Json;

// Tests expect a catalog holding this name to give the variant linux-x86_64, while engine names
// without this machine's variant (engine-runtime.zip, engine-cpu-1.zip) leave the machine
// unsupported.
constexpr const char* kEngine = "engine-runtime-linux-x86_64.zip";
// A models package with no profiles: the tests expect an install to fetch it with the engine, and
// the status to list it as missing until installed.json records it with the catalog's checksum.
constexpr const char* kDemucs = "models-demucs-pack.zip";
// Every catalog here gives this package the profile "fast", so the tests expect it never to appear
// in missing and never to be fetched by an install.
constexpr const char* kModel = "model-kit.zip";
// The exact text that is expected in three places: the status reply's unsupported member, the
// error of pick_variant, and the error event of an install whose catalog has no engine for this
// machine.
constexpr const char* kUnsupported = "El catálogo todavía no incluye el motor para Linux. Inténtalo más tarde.";

// --- Graphics and memory ---------------------------------------------------------

struct Graphics {
  // Graphics name that the test places in the hardware cache, so the real machine's adapter is
  // never probed.
  const char* name;
  // Expected value of hardware.dedicated for that name.
  bool dedicated;
};

class GraphicsName : public testing::TestWithParam<Graphics> {};

// The status of a machine without an engine, signed out, with no stored
// catalog, whose graphics probe found this name.
TEST_P(GraphicsName, ClassifiesInTheStatusReply) {
  TempTree t;
  lib::EngineManager engine(t / "engine-home");
  // A path that does not exist, so no start-up interpreter makes the engine count as installed.
  engine.app->python = t / "no-python";
  // Filling the cache first makes the status reply use this name with nvidia false, rather than
  // probing the hardware.
  engine.hardware_cache.with([](auto& c) { c = lib::HardwareInfo{GetParam().name, false}; });
  const util::OrderedJson reply = engine_status(engine, nullptr, nullptr);
  // Comparing dumps also checks member order. The hardware member is copied from the reply itself,
  // so this comparison checks only its position, and the lines below check its contents.
  EXPECT_EQ(reply.dump(), util::OrderedJson({{"installed", false},
                                             {"variant", "linux-x86_64"},
                                             {"missing", util::OrderedJson::array()},
                                             {"hardware", reply.at("hardware")}})
                              .dump())
      << "no catalog, nothing missing, no unsupported member";
  const auto& hw = reply.at("hardware");
  std::vector<std::string> keys;
  // OrderedJson keeps insertion order, so the collected keys show the order in which the reply
  // builds the hardware object.
  for (const auto& [k, v] : hw.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"gpu", "nvidia", "dedicated", "ramGb", "freeGb"}));
  EXPECT_EQ(hw.at("gpu"), GetParam().name);
  EXPECT_EQ(hw.at("nvidia"), false);
  EXPECT_EQ(hw.at("dedicated"), GetParam().dedicated);
  // RAM and free space depend on the machine running the test, so only their type is checked.
  EXPECT_TRUE(hw.at("ramGb").is_number());
  EXPECT_TRUE(hw.at("freeGb").is_number()) << "measured on the nearest existing parent of the data home";
}

// Expected classifications: Radeon RX and Arc names with a model number count as dedicated, while
// Vega 8 Graphics and an Arc name with no model do not. NVIDIA cards are reported through the
// nvidia flag and never as dedicated.
INSTANTIATE_TEST_SUITE_P(Names, GraphicsName,
                         testing::Values(Graphics{"AMD Radeon(TM) RX 6800", true},
                                         Graphics{"AMD Radeon(TM) Vega 8 Graphics", false},
                                         Graphics{"Radeon RX Vega 56", true},
                                         Graphics{"Intel(R) Arc(TM) A770 Graphics", true},
                                         Graphics{"Intel(R) Arc(TM) Graphics", false},
                                         // "arc " ending a longer word does not count.
                                         Graphics{"Monarc A770 Graphics", false},
                                         Graphics{"NVIDIA GeForce RTX 4090", false}));

TEST(GraphicsName, NormalisingHandlesNulsCaseAndSpacing) {
  // The std::string is built with an explicit length of 22 so that the embedded NUL stays in it. A
  // plain C string would stop at the NUL and leave only "AMD".
  EXPECT_TRUE(engine::is_dedicated_amd_intel(std::string("AMD\0Radeon   PRO W6800", 22)));
  EXPECT_TRUE(engine::is_dedicated_amd_intel("ATI FIREPRO V4900"));
  EXPECT_TRUE(engine::is_dedicated_amd_intel("Intel(R) Arc(TM) B580"));
  EXPECT_FALSE(engine::is_dedicated_amd_intel("Radeon Vega 11 Graphics (integrated)")) << "a bracket is no word";
  EXPECT_TRUE(engine::is_dedicated_amd_intel("Radeon RX Vega 11 Graphicsx")) << "the word goes on: not the iGPU";
  EXPECT_FALSE(engine::is_dedicated_amd_intel("Éarc A770")) << "a letter of any script starts the word earlier";
  EXPECT_FALSE(engine::is_dedicated_amd_intel("Intel Arc Abc"));
  EXPECT_FALSE(engine::is_dedicated_amd_intel("Apple M2 Max"));
}

TEST(Hardware, TheNvidiaAdapterIsChosenAndFlagged) {
  using system_report::GpuAdapter;
  const GpuAdapter intel{"Intel UHD Graphics 770", std::nullopt, std::nullopt, 0x8086};
  const GpuAdapter amd{"AMD Radeon RX 7600", 8192, std::nullopt, 0x1002};
  const GpuAdapter nvidia{"NVIDIA GeForce RTX 3060", 12288, std::nullopt, 0x10de};
  // With an NVIDIA adapter anywhere in the list, that adapter is picked and flagged. Without one,
  // the expected pick is the AMD adapter over the Intel one, or the only adapter when there is
  // just one. An empty list gives a default-constructed HardwareInfo.
  EXPECT_EQ(engine::graphics_of({intel, amd, nvidia}), (lib::HardwareInfo{"NVIDIA GeForce RTX 3060", true}));
  EXPECT_EQ(engine::graphics_of({intel, amd}), (lib::HardwareInfo{"AMD Radeon RX 7600", false}));
  EXPECT_EQ(engine::graphics_of({intel}), (lib::HardwareInfo{"Intel UHD Graphics 770", false}));
  EXPECT_EQ(engine::graphics_of({}), (lib::HardwareInfo{}));

  TempTree t;
  lib::EngineManager engine(t / "home");
  engine.hardware_cache.with([](auto& c) { c = lib::HardwareInfo{"NVIDIA GeForce RTX 3060", true}; });
  // The cache already holds an NVIDIA name, so this probe only reads it. Its result shows that
  // nvidia wins over dedicated.
  const auto info = engine::probe_hardware(engine);
  EXPECT_TRUE(info.nvidia);
  EXPECT_FALSE(info.dedicated) << "never for an NVIDIA card";
}

TEST(Hardware, MemoryAndDiskAreGibWithOneDecimal) {
  // 16,777,216 KiB = 17,179,869,184 bytes = 16 GiB.
  EXPECT_EQ(engine::meminfo_total_bytes("MemFree: 1 kB\nMemTotal:   16777216 kB\n"), 17'179'869'184u);
  EXPECT_DOUBLE_EQ(engine::gib_one_decimal(17'179'869'184), 16.0);
  // 1,342,177,280 bytes = 1.25 GiB: the half goes up.
  EXPECT_DOUBLE_EQ(engine::gib_one_decimal(1'342'177'280), 1.3);
  EXPECT_DOUBLE_EQ(engine::gib_one_decimal(0), 0.0);
  // A MemTotal value that is not a number gives an empty result instead of zero.
  EXPECT_FALSE(engine::meminfo_total_bytes("MemTotal: lots\n"));
  // Serialised, the value keeps its decimal: the reply shows 16.0, not 16.
  EXPECT_EQ(util::OrderedJson(engine::gib_one_decimal(17'179'869'184)).dump(), "16.0");
}

TEST(Hardware, TheFirstProbeFillsTheCacheThatLaterProbesRead) {
  TempTree t;
  lib::EngineManager engine(t / "home");
  // The cache starts empty, so this first probe really runs and must store what it found.
  const auto first = engine::probe_hardware(engine);
  const auto cached = engine.hardware_cache.with([](auto& c) { return c; });
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->graphics_name, first.gpu);
  // Overwriting the cache and seeing that name come back proves later probes read the cache rather
  // than probing again.
  engine.hardware_cache.with([](auto& c) { c = lib::HardwareInfo{"Cached GPU", false}; });
  EXPECT_EQ(engine::probe_hardware(engine).gpu, "Cached GPU");
}

// --- The status reply ----------------------------------------------------------------

engine::Catalog catalog(std::vector<Json> files) {
  // A parse failure is reported here. The callers build only valid entries and dereference the
  // result.
  auto c = engine::parse_catalog(Json{{"files", std::move(files)}});
  EXPECT_TRUE(c);
  return *c;
}

// Makes an entry whose sha256 is one character repeated 64 times, with size 10. update() lets
// extra members override or add to these. For example, named(kModel, 'd', {{"profiles",
// {"fast"}}}) gives sha "ddd…d" and profiles ["fast"].
Json named(const std::string& name, char sha = 'a', Json extra = Json::object()) {
  Json e{{"name", name}, {"sha256", std::string(64, sha)}, {"size", 10}};
  e.update(extra);
  return e;
}

class StatusReply : public testing::Test {
 protected:
  util::OrderedJson status(const std::optional<engine::Catalog>& c) {
    // Every status here uses a data home under the temp tree and an interpreter path that does not
    // exist. Only the files a test writes and the catalog it passes change the result.
    return status_json(t_ / "home", t_ / "no-python", hardware_, c);
  }
  TempTree t_;
  // Values in the order gpu, nvidia, dedicated, ramGb, freeGb, as the expected reply of the next
  // test shows them.
  engine::HardwareInfo hardware_{"GPU", false, false, 16.0, 1.3};
};

TEST_F(StatusReply, TheDownloadedEngineNamesItsInstalledVariant) {
  t_.write("home/engine/bin/python3", "#!/bin/sh\n");
  // The catalog passed below holds no engine for this machine. installed.json and
  // engine/bin/python3 therefore decide the result, and the variant comes from installed.json.
  t_.write("home/installed.json", R"({"variant":"linux-x86_64","files":{"e.zip":{"sha256":"x","size":1,"kind":"engine"}}})");
  EXPECT_EQ(status(catalog({named("model-x.zip")})).dump(),
            R"({"installed":true,"variant":"linux-x86_64","missing":[],"hardware":{"gpu":"GPU","nvidia":false,)"
            R"("dedicated":false,"ramGb":16.0,"freeGb":1.3}})");
}

TEST_F(StatusReply, AnInterpreterFoundAtStartUpCountsAsInstalledWithoutAVariant) {
  const auto python = t_.write("python3", "");
  // No data home files and no catalog: only the existing start-up interpreter makes this
  // installed, and it carries no variant.
  const auto reply = status_json(t_ / "home", python, hardware_, std::nullopt);
  EXPECT_EQ(reply.at("installed"), true);
  EXPECT_TRUE(reply.at("variant").is_null());
  EXPECT_TRUE(reply.at("missing").empty());
}

TEST_F(StatusReply, MissingListsTheVariantsPackagesNotInstalledWithTheirChecksum) {
  const engine::Catalog c = catalog({named(kEngine, 'a'), named("engine-cpu-1.zip", 'b'), named(kDemucs, 'c'),
                                     named(kModel, 'd', {{"profiles", {"fast"}}}), named("models-extra.zip", 'e')});
  // engine-cpu-1.zip belongs to another variant and kModel is on demand, so both are left out. The
  // remaining packages are listed in catalog order.
  EXPECT_EQ(status(c).at("missing"), util::OrderedJson({kEngine, kDemucs, "models-extra.zip"}));
  // Installed with the same checksum, or with another one.
  t_.write("home/installed.json",
           R"({"files":{"models-demucs-pack.zip":{"sha256":")" + std::string(64, 'c') +
               R"(","size":10,"kind":"models"},"models-extra.zip":{"sha256":"old","size":10,"kind":"models"}}})");
  // The demucs pack is recorded with the catalog's 'c' checksum, so it drops out. models-extra is
  // recorded with "old", so it stays missing.
  EXPECT_EQ(status(c).at("missing"), util::OrderedJson({kEngine, "models-extra.zip"}));
}

TEST_F(StatusReply, ACatalogWithoutAnEngineForThisMachineIsUnsupported) {
  // Three catalogs: one with an engine carrying no variant in its name, one that is empty, and one
  // whose only engine is for another variant. Each must give the same unsupported reply.
  for (const auto& c : {catalog({named("engine-runtime.zip"), named(kDemucs)}), catalog({}),
                        catalog({named("engine-cpu-1.zip")})}) {
    const auto reply = status(c);
    EXPECT_EQ(reply.at("installed"), false);
    EXPECT_TRUE(reply.at("variant").is_null());
    EXPECT_TRUE(reply.at("missing").empty());
    EXPECT_EQ(reply.at("unsupported"), kUnsupported);
  }
  // An explicit variant "any" still does not match this machine.
  EXPECT_EQ(engine::pick_variant(catalog({named("engine-runtime.zip", 'a', {{"variant", "any"}})})).error().message,
            kUnsupported)
      << "an engine for any variant is none for this machine";
}

// --- When the engine counts as installed ------------------------------------------

// The three packages of a catalog with this machine's engine: the engine,
// the basic models installed with it, and an on-demand model.
const std::vector<Json> kFullCatalog = {named(kEngine, 'a'), named(kDemucs, 'c'),
                                        named(kModel, 'd', {{"profiles", {"fast"}}})};

// Which catalog a case passes: none, kFullCatalog, or one whose only engine is for another
// variant.
enum class Stored { none, full, no_engine_for_machine };

struct InstalledCase {
  const char* name;
  std::vector<std::pair<const char*, char>> recorded;  // installed.json: name and checksum digit
  bool engine_python;                                   // engine/bin/python3 of the data home
  bool startup_python;                                  // an interpreter found at start-up
  Stored catalog;
  bool installed;
  // Json, so that a case can expect null (written nullptr) as well as a variant string.
  Json variant;
  std::vector<std::string> missing;
};

// Lets gtest print a failing case by its name instead of by its raw bytes.
void PrintTo(const InstalledCase& c, std::ostream* os) { *os << c.name; }

// Reuses StatusReply's temp tree and fixed hardware for every case.
class InstalledRule : public StatusReply, public testing::WithParamInterface<InstalledCase> {};

TEST_P(InstalledRule, TheVariantsWholeInstallCountsWhenACatalogIsStored) {
  const InstalledCase& c = GetParam();
  Json files = Json::object();
  // A recorded digit equal to the catalog's ('a' for the engine, 'c' for demucs) means the same
  // checksum, and 'x' means another one. Names starting with engine- are recorded with the kind
  // engine.
  for (const auto& [name, digit] : c.recorded)
    files[name] = Json{{"sha256", std::string(64, digit)}, {"size", 10},
                       {"kind", std::string(name).starts_with("engine-") ? "engine" : "models"}};
  // installed.json is always written with the variant linux-x86_64, even when a case records no
  // files.
  t_.write("home/installed.json", Json{{"variant", "linux-x86_64"}, {"files", files}}.dump());
  if (c.engine_python) t_.write("home/engine/bin/python3", "#!/bin/sh\n");
  // The start-up interpreter exists only for cases that ask for it. The other cases point at a
  // missing path.
  const fs::path python = c.startup_python ? t_.write("runtime/bin/python3", "") : t_ / "no-python";
  std::optional<engine::Catalog> stored;
  if (c.catalog == Stored::full) stored = catalog(kFullCatalog);
  if (c.catalog == Stored::no_engine_for_machine) stored = catalog({named("engine-cpu-1.zip", 'a'), named(kDemucs, 'c')});

  const auto reply = status_json(t_ / "home", python, hardware_, stored);
  EXPECT_EQ(reply.at("installed"), c.installed);
  EXPECT_EQ(reply.at("variant"), c.variant);
  EXPECT_EQ(reply.at("missing"), util::OrderedJson(c.missing));
}

// Example: cut_while_the_models_downloaded records only the engine, so with the full catalog
// installed is false and missing is [demucs], even though the engine's python3 exists.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledRule,
    testing::Values(
        // The downloaded engine judged by the catalog.
        InstalledCase{"everything_of_the_variant", {{kEngine, 'a'}, {kDemucs, 'c'}}, true, false, Stored::full, true,
                      "linux-x86_64", {}},
        InstalledCase{"cut_while_the_models_downloaded", {{kEngine, 'a'}}, true, false, Stored::full, false,
                      "linux-x86_64", {kDemucs}},
        InstalledCase{"models_of_another_checksum", {{kEngine, 'a'}, {kDemucs, 'x'}}, true, false, Stored::full,
                      false, "linux-x86_64", {kDemucs}},
        InstalledCase{"an_on_demand_model_comes_later", {{kEngine, 'a'}, {kDemucs, 'c'}}, true, false, Stored::full,
                      true, "linux-x86_64", {}},
        // A runtime found at start-up does not stand in for the downloaded
        // engine that the worker runs.
        InstalledCase{"cut_with_a_runtime_found_at_start_up", {{kEngine, 'a'}}, true, true, Stored::full, false,
                      "linux-x86_64", {kDemucs}},
        // Without a catalog that knows this machine's engine, the engine
        // package decides.
        InstalledCase{"no_catalog_stored", {{kEngine, 'a'}}, true, false, Stored::none, true, "linux-x86_64", {}},
        InstalledCase{"no_engine_for_this_machine_in_it", {{kEngine, 'a'}}, true, false,
                      Stored::no_engine_for_machine, true, "linux-x86_64", {}},
        // No downloaded engine: the start-up interpreter decides.
        InstalledCase{"a_runtime_found_at_start_up", {}, false, true, Stored::full, true, nullptr, {}},
        InstalledCase{"the_engine_package_never_finished", {}, false, false, Stored::full, false, "linux-x86_64",
                      {kEngine, kDemucs}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The development engine, through the command runner ---------------------------

TEST(EngineStatusCommand, TheDevelopmentEngineIsInstalledAndNothingIsFetched) {
  SKIP_WITHOUT_THE_WORKER();
  TempTree t;
  testutil::ServiceStandin service;
  // Signed in, so that only the installed engine keeps the catalog from being fetched.
  const auto data = platform::shell_data_dir(platform::Environment({{"HOME", t.root().string()}}));
  account::AccountFile f;
  f.device_fingerprint = "fp-0123456789abcdef";
  f.analytics_id = "an-0123456789abcdef";
  f.email = "ana@example.com";
  f.dj_name = "DJ Ana";
  fs::create_directories(*data);
  ASSERT_TRUE(account::Account(*data / "account.json", f).save_now());

  util::SpawnOptions o;
  o.env = std::vector<std::string>{"HOME=" + t.root().string(), "PATH=/usr/bin:/bin",
                                   "TRAKO_API_BASE=" + service.base()};
  const std::vector<std::string> argv = {TRAKO_INVOKE_EXE, "engine_status", "{}"};
  auto ran = util::run_captured(argv, o, 60s);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;
  // The command runner prints one JSON line whose reply member holds the command's answer.
  auto line = util::read_json(ran->out);
  ASSERT_TRUE(line) << ran->out;
  const auto& reply = line->at("reply");
  // Installed with no variant is the start-up interpreter case, as in the development setup, so no
  // catalog fetch is needed.
  EXPECT_EQ(reply.at("installed"), true);
  EXPECT_TRUE(reply.at("variant").is_null());
  EXPECT_TRUE(reply.at("missing").empty());
  EXPECT_FALSE(reply.contains("unsupported"));
  EXPECT_TRUE(reply.at("hardware").at("ramGb").is_number());
  EXPECT_TRUE(service.requests().empty());
}

// --- Against the service: status with a fetched catalog, and the install run --------

class EngineSetup : public testing::Test {
 protected:
  EngineSetup() {
    // No start-up interpreter, so only downloaded packages can make the engine installed.
    state_->python = t_ / "no-python";
    state_->engine_home = t_ / "engine-home";
    engine_->download_config.catalog_key = keys_.public_base64();
    engine_->hardware_cache.with([](auto& c) { c = lib::HardwareInfo{"Test GPU", false}; });
    // Registering state, engine and sink lets lib::run_command reach them. The account and API are
    // added only by sign_in.
    ms_.manage(state_);
    ms_.manage(engine_);
    ms_.manage<lib::EventSink>(sink_);
  }

  // Starts the service with a catalog of the three packages (and `more` entries).
  void serve(std::vector<Json> more = {}, bool with_engine = true) {
    service_.emplace([&](Shelf& shelf) {
      Json python = zip_file("bin/python3", "#!/bin/sh\n");
      // Octal 0100755 is a regular file with mode 755, so the unpacked interpreter can be run.
      python["mode"] = 0100755;
      // 300,000 bytes of filler keep a throttled engine download running long enough for a test to
      // pause or cancel it midway.
      shelf.put_zip(kEngine, Json::array({python, zip_file("lib/runtime.bin", testutil::filler(300'000))}));
      shelf.put_zip(kDemucs, Json::array({zip_file("hub/weights.th", testutil::filler(10'000, 2))}));
      shelf.put_zip(kModel, Json::array({zip_file("kit.txt", "kit")}));
      Json files = Json::array();
      // With with_engine false the engine package is left out of the catalog, though it stays on
      // the shelf.
      for (const char* name : {kEngine, kDemucs, kModel})
        if (with_engine || std::string(name) != kEngine)
          files.push_back(Json{{"name", name}, {"sha256", shelf.sha(name)}, {"size", shelf.size(name)},
                               {"profiles", std::string(name) == kModel ? Json{"fast"} : Json::array()}});
      for (auto& m : more) files.push_back(std::move(m));
      const auto file = work_.write("catalog.json", Json{{"version", "3"}, {"issued_at", 1700000000}, {"files", files}}.dump());
      return std::vector<std::string>{"--catalog", file.string(), "--catalog-key", keys_.secret_path().string()};
    });
  }

  void sign_in() {
    account::AccountFile f = testutil::signed_in_ana();
    t_.mkdir("data");
    account_ = std::make_shared<account::Account>(t_ / "data" / "account.json", f);
    ASSERT_TRUE(account_->save_now());
    ms_.manage(account_);
    ms_.manage(std::make_shared<account::HttpApi>(testutil::test_api(service_->base())));
  }

  lib::CommandResult invoke(const char* command) {
    // The outer result says the command ran. The CommandResult it holds carries the command's own
    // reply or error, which tests check separately.
    auto r = lib::run_command(ms_, command, util::OrderedJson::object());
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  // Waits up to 60 s until the process-wide task runner is idle, which is how tests wait for a
  // background install to end.
  bool wait_idle() { return util::TaskRunner::process().wait_idle(60s); }
  std::vector<testutil::Progress> events() const { return testutil::engine_events(*sink_); }
  // Reloads the account from disk, so the checks see what the install persisted rather than what
  // is held in memory.
  account::AccountFile saved() { return account::Account::load(t_ / "data").account->snapshot(); }

  TempTree t_, work_;
  testutil::MinisignKeys keys_;
  std::shared_ptr<lib::AppState> state_ = std::make_shared<lib::AppState>();
  // Declared after t_ because its initializer uses t_. Members are built in declaration order.
  std::shared_ptr<lib::EngineManager> engine_ = std::make_shared<lib::EngineManager>(t_ / "engine-home", state_);
  std::shared_ptr<testutil::RecordingSink> sink_ = std::make_shared<testutil::RecordingSink>();
  std::shared_ptr<account::Account> account_;
  lib::ManagedState ms_;
  std::optional<FileService> service_;
};

TEST_F(EngineSetup, StatusSignedInFetchesTheCatalogAndFallsBackToTheStoredOne) {
  serve();
  sign_in();
  auto reply = invoke("engine_status");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->at("variant"), "linux-x86_64");
  EXPECT_EQ(reply->at("missing"), util::OrderedJson({kEngine, kDemucs})) << "without the on-demand model";
  EXPECT_EQ(reply->at("hardware").at("gpu"), "Test GPU");
  // The fetched catalog is stored in the engine home, and the next status falls back to that file.
  EXPECT_TRUE(fs::exists(t_ / "engine-home" / "catalog.signed.json"));

  service_->standin().set_file("catalog-mode", "500");
  auto offline = invoke("engine_status");
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->at("missing"), util::OrderedJson({kEngine, kDemucs})) << "the stored catalog";
}

TEST_F(EngineSetup, StatusSignedOutReadsOnlyTheStoredCatalog) {
  serve({}, false);
  auto nothing = invoke("engine_status");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->at("variant"), "linux-x86_64");
  EXPECT_TRUE(nothing->at("missing").empty());
  // Signed out, the status makes no request, and with nothing stored and nothing installed it
  // still reports this machine's variant with nothing missing.
  EXPECT_TRUE(service_->standin().requests().empty());
}

TEST_F(EngineSetup, StatusOfACatalogWithoutALinuxEngineSaysSo) {
  serve({}, false);
  sign_in();
  auto reply = invoke("engine_status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("installed"), false);
  EXPECT_TRUE(reply->at("variant").is_null());
  EXPECT_EQ(reply->at("unsupported"), kUnsupported);
}

TEST_F(EngineSetup, InstallRunsInTheBackgroundToItsFinalDoneEvent) {
  serve();
  sign_in();
  auto r = invoke("engine_install");
  ASSERT_TRUE(r) << r.error().message;
  // A null reply means the command returned before the download ended. The work goes on in a task.
  EXPECT_TRUE(r->is_null()) << "answers at once";
  ASSERT_TRUE(wait_idle());

  const auto ev = events();
  const std::vector<std::string> steps = {"waiting", "downloading", "verifying", "unpacking", "done"};
  EXPECT_EQ(testutil::states_of(ev, kEngine), steps);
  EXPECT_EQ(testutil::states_of(ev, kDemucs), steps);
  EXPECT_TRUE(testutil::states_of(ev, kModel).empty()) << "on-demand models come with a separation";
  ASSERT_FALSE(ev.empty());
  // The run ends with an event carrying an empty file name and total 0, after each package's own
  // done.
  EXPECT_EQ(ev.back().file, "");
  EXPECT_EQ(ev.back().state, "done");
  EXPECT_EQ(ev.back().total, 0u);

  auto installed = engine::load_installed(t_ / "engine-home");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->variant, "linux-x86_64");
  std::vector<std::string> names;
  for (const auto& [name, file] : installed->files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{kEngine, kDemucs}));
  EXPECT_TRUE(engine::engine_installed(t_ / "engine-home"));
  EXPECT_FALSE(engine_->download_active);
  // A successful run leaves no job record.
  EXPECT_TRUE(saved().recent_jobs.empty());

  // Now installed: the status says so without a catalog.
  auto status = invoke("engine_status");
  EXPECT_EQ(status->at("installed"), true);
  EXPECT_EQ(status->at("variant"), "linux-x86_64");
}

TEST_F(EngineSetup, AnInstallCutInTheModelsIsNotInstalledUntilTheNextRunResumesThem) {
  serve();
  sign_in();
  // The models package stops after 100 bytes, and the run is cut there.
  service_->downloads(Json{{kDemucs, {"stall:100"}}});
  ASSERT_TRUE(invoke("engine_install"));
  ASSERT_TRUE(sink_->wait_for_event([](const testutil::SentEvent& e) {
    return e.name == "engine-progress" && e.payload.at("file") == kDemucs && e.payload.at("state") == "downloading";
  }, 30s));
  // Pausing while the models download leaves the engine unpacked but the models unfinished.
  engine_->download_control.pause_requested = true;
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(engine::engine_installed(t_ / "engine-home")) << "the engine package is in place";

  auto status = invoke("engine_status");
  EXPECT_EQ(status->at("installed"), false);
  EXPECT_EQ(status->at("variant"), "linux-x86_64");
  EXPECT_EQ(status->at("missing"), util::OrderedJson({kDemucs}));
  // With catalog fetches failing, the stored catalog must give the same missing list.
  service_->standin().set_file("catalog-mode", "500");
  EXPECT_EQ(invoke("engine_status")->at("missing"), util::OrderedJson({kDemucs})) << "by the stored catalog";

  service_->standin().set_file("catalog-mode", "valid");
  ASSERT_TRUE(invoke("engine_install"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(events().back().state, "done");
  // The engine recorded in installed.json is not fetched again on the second run.
  EXPECT_EQ(service_->requests_of("/files/" + std::string(kEngine)).size(), 1u) << "the engine package stays";
  const auto gets = service_->requests_of("/files/" + std::string(kDemucs));
  ASSERT_EQ(gets.size(), 2u);
  // The second request resumes after the 100 bytes kept from the stalled one.
  EXPECT_EQ(gets[1].header("Range"), "bytes=100-");
  status = invoke("engine_status");
  EXPECT_EQ(status->at("installed"), true);
  EXPECT_TRUE(status->at("missing").empty());
}

TEST_F(EngineSetup, ASecondInstallWhileOneDownloadsIsRefused) {
  serve();
  sign_in();
  // Throttling keeps the first run downloading while the second command is sent.
  service_->downloads(Json{{kEngine, {"throttle:150000"}}});
  ASSERT_TRUE(invoke("engine_install"));
  ASSERT_TRUE(sink_->wait_for_event([](const testutil::SentEvent& e) {
    return e.name == "engine-progress" && e.payload.at("state") == "downloading";
  }, 30s));
  auto second = invoke("engine_install");
  ASSERT_FALSE(second);
  // The refusal is returned directly by the command and leaves the running download alone. A
  // single request for the engine shows no second download started.
  EXPECT_EQ(second.error().message, "Ya se está descargando el motor.");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(events().back().state, "done");
  EXPECT_EQ(service_->requests_of("/files/" + std::string(kEngine)).size(), 1u) << "one download only";
}

TEST_F(EngineSetup, APausedInstallEndsQuietlyAndTheNextOneResumes) {
  serve();
  sign_in();
  service_->downloads(Json{{kEngine, {"throttle:150000"}}});
  ASSERT_TRUE(invoke("engine_install"));
  ASSERT_TRUE(sink_->wait_for_event([](const testutil::SentEvent& e) {
    return e.name == "engine-progress" && e.payload.at("state") == "downloading";
  }, 30s));
  engine_->download_control.pause_requested = true;
  ASSERT_TRUE(wait_idle());
  // A paused run ends on a paused event, is no longer active, and records no failure.
  EXPECT_EQ(events().back().state, "paused");
  EXPECT_FALSE(engine_->download_active);
  EXPECT_TRUE(saved().recent_jobs.empty()) << "a pause is no failure";

  ASSERT_TRUE(invoke("engine_install")) << "the new run clears the pause request";
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(events().back().state, "done");
  const auto gets = service_->requests_of("/files/" + std::string(kEngine));
  ASSERT_EQ(gets.size(), 2u);
  // The resumed request carries a Range header for the bytes already kept.
  EXPECT_TRUE(gets[1].header("Range"));
}

// When the user cancels: during a paused install (no task runs then), while
// the package downloads, or right after the install was asked for.
enum class CancelAt { paused, downloading, starting };

class CancelledInstall : public EngineSetup, public testing::WithParamInterface<CancelAt> {
 protected:
  std::vector<fs::path> part_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error_code form, a downloads directory that does not exist gives an empty list
    // instead of throwing.
    for (const auto& e : fs::directory_iterator(t_ / "engine-home" / "downloads", ec))
      if (e.path().filename().string().ends_with(".part")) out.push_back(e.path().filename());
    return out;
  }
};

TEST_P(CancelledInstall, EndsAtOnceWithoutItsPartFilesAndARetryStartsFromZero) {
  serve();
  sign_in();
  service_->downloads(Json{{kEngine, {"throttle:150000"}}});
  const auto downloading = [](const testutil::SentEvent& e) {
    return e.name == "engine-progress" && e.payload.at("state") == "downloading";
  };
  ASSERT_TRUE(invoke("engine_install"));
  // For Starting, the cancel follows the install command at once, before any download event.
  if (GetParam() != CancelAt::starting) {
    ASSERT_TRUE(sink_->wait_for_event(downloading, 30s));
  }
  if (GetParam() == CancelAt::paused) {
    // Pausing first leaves part files behind and no task running, which is the state the Paused
    // case cancels from.
    ASSERT_TRUE(invoke("engine_pause"));
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(events().back().state, "paused");
    ASSERT_FALSE(part_files().empty());
  }
  ASSERT_TRUE(invoke("engine_cancel"));
  // Paused, nothing runs any more: the cancel is done by the command itself.
  if (GetParam() == CancelAt::paused) {
    // Since no task runs, the cancelled event must already exist before waiting.
    EXPECT_EQ(events().back().state, "cancelled");
  }
  ASSERT_TRUE(wait_idle());
  const auto last = events().back();
  EXPECT_EQ(last.state, "cancelled");
  EXPECT_EQ(last.file, "");
  EXPECT_EQ(last.total, 0u);
  // Cancelling removes the partial downloads, so nothing is left to resume.
  EXPECT_TRUE(part_files().empty());
  EXPECT_FALSE(engine_->download_active);
  EXPECT_FALSE(engine::engine_installed(t_ / "engine-home"));
  EXPECT_TRUE(saved().recent_jobs.empty()) << "a cancel is no failure";

  // An empty table drops the throttle for the retry.
  service_->downloads(Json::object());  // the retry at full speed
  const std::size_t before = service_->requests_of("/files/" + std::string(kEngine)).size();
  ASSERT_TRUE(invoke("engine_install")) << "a retry clears the cancel request";
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(events().back().state, "done");
  const auto gets = service_->requests_of("/files/" + std::string(kEngine));
  ASSERT_EQ(gets.size(), before + 1);
  // Without part files, the retry asks for the whole package with no Range header.
  EXPECT_FALSE(gets.back().header("Range")) << "downloaded from the start";
  EXPECT_TRUE(engine::engine_installed(t_ / "engine-home"));
}

INSTANTIATE_TEST_SUITE_P(When, CancelledInstall,
                         testing::Values(CancelAt::paused, CancelAt::downloading, CancelAt::starting),
                         [](const auto& info) {
                           // Readable parameter names for the test list. The trailing return is
                           // reached only for a value outside the enum.
                           switch (info.param) {
                             case CancelAt::paused: return "Paused";
                             case CancelAt::downloading: return "Downloading";
                             case CancelAt::starting: return "Starting";
                           }
                           return "";
                         });

TEST_F(EngineSetup, InstallNeedsASignedInAccount) {
  serve();
  // An empty AccountFile is the signed-out case this test needs.
  ms_.manage(std::make_shared<account::Account>(t_ / "data" / "account.json", account::AccountFile{}));
  ms_.manage(std::make_shared<account::HttpApi>(testutil::test_api(service_->base())));
  auto r = invoke("engine_install");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TRAKO_SIGNED_OUT");
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(service_->standin().requests().empty());
}

struct CatalogRefusal {
  const char* mode;      // catalog-mode of the stand-in
  bool with_engine;
  const char* message;
};

class InstallCatalog : public EngineSetup, public testing::WithParamInterface<CatalogRefusal> {};

TEST_P(InstallCatalog, ARunWithoutAUsableCatalogFailsWithOneErrorEventAndARecord) {
  serve({}, GetParam().with_engine);
  sign_in();
  service_->standin().set_file("catalog-mode", GetParam().mode);
  ASSERT_TRUE(invoke("engine_install"));
  ASSERT_TRUE(wait_idle());
  const auto ev = events();
  // A failed catalog gives exactly one event, an error for the run as a whole, before any package
  // is tried.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].file, "");
  EXPECT_EQ(ev[0].state, "error");
  EXPECT_EQ(ev[0].error, GetParam().message);
  EXPECT_FALSE(engine_->download_active);
  EXPECT_TRUE(service_->requests_of("/trako/files/link").empty()) << "no download starts";
  const auto f = saved();
  // The failure is persisted as one engine_install job marked not ok and one recent error that
  // contains the message.
  ASSERT_EQ(f.recent_jobs.size(), 1u);
  EXPECT_EQ(f.recent_jobs[0].kind, "engine_install");
  EXPECT_FALSE(f.recent_jobs[0].ok);
  ASSERT_EQ(f.recent_errors.size(), 1u);
  EXPECT_NE(f.recent_errors[0].find(GetParam().message), std::string::npos) << f.recent_errors[0];
}

// A 500 answer gives the connection message, and a tampered signature gives the invalid-catalog
// message. A valid catalog with no engine for this machine gives the unsupported message.
INSTANTIATE_TEST_SUITE_P(
    Catalogs, InstallCatalog,
    testing::Values(CatalogRefusal{"500", true,
                                   "No se pudo conectar con KOVI DJ. Revisa tu conexión a internet e inténtalo de nuevo."},
                    CatalogRefusal{"tampered", true, "El catálogo de descargas no es válido. Inténtalo más tarde."},
                    CatalogRefusal{"valid", false, kUnsupported}));

}  // namespace
}  // namespace engine_cmds
