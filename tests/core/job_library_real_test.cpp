// SPDX-License-Identifier: MIT
// The job library on jobs made by the development engine's real worker with
// tiny models: listed, opened with every stem, drawn, and deleted exactly.
#include <gtest/gtest.h>

#include <set>

#include "lib/asset_scope.h"
#include "lib/command_table.h"
#include "real_engine.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RealJobs : public testutil::RealSeparation {
 protected:
  void SetUp() override {
    RealSeparation::SetUp();
    if (IsSkipped()) return;
    // The rest of what start-up registers, around the fixture's AppState.
    app.manage<AssetScope>(scope);
    app.manage(std::make_shared<EngineManager>(state->engine_home, state));
    app.manage(std::make_shared<WaveformDecoder>());
  }

  // Runs one job to its end; its folder.
  fs::path job(std::optional<std::string> requester = std::nullopt) {
    const auto id = start(SeparateRequest{song}, std::move(requester));
    EXPECT_TRUE(id) << failure;
    wait_for_end(180s);
    EXPECT_EQ(record(*id)->status, JobStatus::done) << record(*id)->error.value_or("");
    return folder;
  }

  CommandResult run(std::string_view command, const util::OrderedJson& args) { return *run_command(app, command, args); }

  std::shared_ptr<CanonicalAssetScope> scope = std::make_shared<CanonicalAssetScope>();
};

TEST_F(RealJobs, AreListedOpenedWithEveryStemAndDeletedExactly) {
  const fs::path mine = job();
  const fs::path asked = job("Claude Desktop");
  ASSERT_TRUE(fs::exists(asked / "requested-by.json"));
  const auto manifest = [](const fs::path& f) { return *util::read_json_sorted(testutil::slurp(f / "manifest.json")); };

  auto listed = run("list_jobs", {{"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u) << listed->dump();
  std::set<std::string> dirs;
  for (const auto& e : *listed) {
    dirs.insert(e.at("dir"));
    EXPECT_EQ(e.at("songName"), "Demo Song");
    EXPECT_EQ(e.at("profile"), "fast");
    EXPECT_EQ(e.at("format"), "wav");
    EXPECT_EQ(e.at("stemCount"), 4);
    EXPECT_EQ(e.at("available"), true);
    EXPECT_EQ(e.at("requestedBy"), e.at("dir") == asked.string() ? util::OrderedJson("Claude") : util::OrderedJson());
  }
  EXPECT_EQ(dirs, (std::set<std::string>{mine.string(), asked.string()}));

  for (const fs::path& f : {mine, asked}) {
    auto opened = run("open_job", {{"dir", f.string()}});
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(util::Json(opened->at("stems")), manifest(f).at("stems")) << "every stem the worker wrote";
    EXPECT_EQ(util::Json(opened->at("input")), manifest(f).at("input"));
    for (const auto& [name, path] : opened->at("stems").items()) EXPECT_TRUE(scope->allows(path.get<std::string>()));
  }

  // A lane of the Studio: 3 s of one stem, 132,300 frames in 517 buckets of
  // 256 frames (the last one partial).
  const std::string vocals = manifest(mine).at("stems").at("vocals");
  auto peaks = run("load_waveform", {{"path", vocals}, {"slot", "stems"}});
  ASSERT_TRUE(peaks.ok()) << peaks.error().message;
  EXPECT_EQ(peaks->at("peaks").size(), 517u);

  // A link to a file outside the job folder is removed, the file kept.
  const fs::path outside = t.write("keep/outside.wav", "keep");
  fs::create_symlink(outside, mine / "stems/outside-link.wav");
  auto size = run("job_disk_usage", {{"dir", mine.string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(size.ok());
  EXPECT_GT(size->get<std::uint64_t>(), 4u * 132'300u * 4u) << "four stems of 3 s, stereo 16-bit at least";
  auto deleted = run("delete_job", {{"dir", mine.string()}, {"extraDirs", util::OrderedJson::array()}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
  EXPECT_EQ(testutil::slurp(outside), "keep");
  EXPECT_TRUE(fs::exists(asked / "manifest.json"));
  auto after = run("list_jobs", {{"extraDirs", util::OrderedJson::array()}});
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ(after->at(0).at("dir"), asked.string());
}

}  // namespace
}  // namespace lib
