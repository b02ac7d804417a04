// SPDX-License-Identifier: MIT
// A real separation through the core library: the development engine's
// worker with tiny Demucs models, on a generated song, offline.
#include <gtest/gtest.h>

#include <set>

#include "real_engine.h"
#include "util/child_process.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::RealSeparation;
using testutil::slurp;

TEST_F(RealSeparation, ASongBecomesAFinishedJobWithTheManifestsStems) {
  sign_in_with_service();
  const auto id = start();
  ASSERT_TRUE(id) << failure;
  wait_for_end(180s);

  const auto r = record(*id);
  ASSERT_EQ(r->status, lib::JobStatus::done) << r->error.value_or("");
  EXPECT_EQ(r->pct, 100u);
  auto manifest = util::read_json_sorted(slurp(folder / "manifest.json"));
  ASSERT_TRUE(manifest.ok());
  ASSERT_TRUE(r->stems);
  EXPECT_EQ(*r->stems, manifest->at("stems"));
  std::set<std::string> stems;
  for (const auto& [name, path] : r->stems->items()) {
    stems.insert(name);
    EXPECT_TRUE(fs::is_regular_file(path.get<std::string>())) << path;
  }
  EXPECT_EQ(stems, (std::set<std::string>{"bass", "drums", "other", "vocals"}));
  EXPECT_EQ(r->files, (std::vector<std::string>{(folder / "Demo Song-original.wav").string(),
                                                (folder / "manifest.json").string()}));

  // Every event of the job, in the order of the worker's stages, then the end.
  std::vector<std::string> order;
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.name, "separation-progress");
    EXPECT_EQ(e.payload.at("jobId"), *id);
    const std::string stage = e.payload.at("stage");
    if (std::find(order.begin(), order.end(), stage) == order.end()) order.push_back(stage);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"init", "decode", "analyze", "write", "load", "separate", "done",
                                             "finished"}));
  const auto events = sink->events();
  EXPECT_EQ(events[events.size() - 2].payload.at("stems"), manifest->at("stems"));

  const auto jobs = saved_account().recent_jobs;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(jobs[0].ok);
  EXPECT_EQ(jobs[0].kind, "separation");
  EXPECT_EQ(jobs[0].mode, "fast");
  EXPECT_EQ(jobs[0].stems, 4u);
  EXPECT_EQ(jobs[0].device, "cpu");
  std::vector<std::string> stage_names;
  for (const auto& s : jobs[0].stages) stage_names.push_back(s.name);
  EXPECT_EQ(stage_names, (std::vector<std::string>{"init", "decode", "analyze", "write", "load", "separate"}));

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(util::read_json_sorted(requests[0].body)->at("events")[0].at("event_name"), "song_separated");
  EXPECT_FALSE(fs::exists(t / "network-attempts.log")) << slurp(t / "network-attempts.log");
}

}  // namespace
}  // namespace engine
