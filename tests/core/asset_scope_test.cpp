// SPDX-License-Identifier: MIT
// The asset scope the web view will consult: folders widened by the job
// road, single files by opening a job, all judged on canonical paths.
#include "lib/asset_scope.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/job_prep.h"
#include "temp_tree.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// Each test gets a fresh temporary tree and an empty scope, so nothing widened in one test carries
// into the next.
class Scope : public testing::Test {
 protected:
  TempTree t;
  CanonicalAssetScope scope;
};

TEST_F(Scope, StartsEmpty) {
  t.write("a/file.wav");
  EXPECT_FALSE(scope.allows(t / "a/file.wav"));
  EXPECT_FALSE(scope.allows("/"));
}

TEST_F(Scope, AFolderAllowsEverythingBelowItOnlyComponentByComponent) {
  t.write("job/stems/vocals.wav");
  t.write("job-2/stems/vocals.wav");
  t.write("other.wav");
  ASSERT_TRUE(scope.allow_directory(t / "job").ok());
  EXPECT_TRUE(scope.allows(t / "job/stems/vocals.wav"));
  t.write("job/later.wav");
  EXPECT_TRUE(scope.allows(t / "job/later.wav")) << "files written after the widening are inside";
  EXPECT_TRUE(scope.allows(t / "job/stems/../stems/vocals.wav"));
  // The names job and job-2 share a text prefix, so this passes only if parenthood is checked one
  // path component at a time.
  EXPECT_FALSE(scope.allows(t / "job-2/stems/vocals.wav")) << "a shared text prefix is no parent";
  EXPECT_FALSE(scope.allows(t / "job/../other.wav"));
  // Only what lies below the folder is allowed; the folder itself and anything above it stay
  // refused.
  EXPECT_FALSE(scope.allows(t / "job"));
  EXPECT_FALSE(scope.allows(t.root()));
  // A path that does not exist cannot be made canonical, so it is refused even inside an allowed
  // folder.
  EXPECT_FALSE(scope.allows(t / "job/missing.wav"));
}

TEST_F(Scope, LinksAreJudgedByWhereTheyLead) {
  t.write("job/stems/vocals.wav");
  t.write("secret.txt");
  // escape.wav sits inside job but leads to secret.txt outside it. The job-link made next leads
  // back into job.
  fs::create_symlink(t / "secret.txt", t / "job/stems/escape.wav");
  fs::create_symlink(t / "job", t / "job-link");
  ASSERT_TRUE(scope.allow_directory(t / "job-link").ok()) << "kept as the folder it resolves to";
  EXPECT_TRUE(scope.allows(t / "job/stems/vocals.wav"));
  EXPECT_TRUE(scope.allows(t / "job-link/stems/vocals.wav"));
  EXPECT_FALSE(scope.allows(t / "job/stems/escape.wav")) << "a link inside may not lead out";
}

TEST_F(Scope, AFileAllowsThatFileAlone) {
  t.write("job/stems/vocals.wav");
  t.write("job/stems/drums.wav");
  // The "." is dropped when the path is made canonical, so the file kept is job/stems/vocals.wav.
  ASSERT_TRUE(scope.allow_file(t / "job/stems/./vocals.wav").ok());
  EXPECT_TRUE(scope.allows(t / "job/stems/vocals.wav"));
  EXPECT_FALSE(scope.allows(t / "job/stems/drums.wav"));
  EXPECT_FALSE(scope.allows(t / "job/stems"));
  fs::create_symlink(t / "job/stems/vocals.wav", t / "alias.wav");
  // alias.wav resolves to the allowed file, so it passes although it lies outside job/stems.
  EXPECT_TRUE(scope.allows(t / "alias.wav")) << "the same file under another name";
}

TEST_F(Scope, RefusesRelativeMissingAndWrongKindsOfPaths) {
  t.write("file.wav");
  t.mkdir("folder");
  auto relative = scope.allow_directory("folder");
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message, "not an absolute path: folder");
  auto missing = scope.allow_file(t / "missing.wav");
  ASSERT_FALSE(missing.ok());
  // The error for a missing path carries the system's message rather than the path.
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_FALSE(scope.allow_directory(t / "file.wav").ok());
  EXPECT_FALSE(scope.allow_file(t / "folder").ok());
  EXPECT_FALSE(scope.allows("file.wav"));
}

// The results inside the threads are ignored. The test checks only that concurrent widening loses
// no folder: each of the eight is allowed at the end.
TEST_F(Scope, IsSafeToWidenAndAskFromManyThreads) {
  for (int i = 0; i < 8; ++i) t.write("job-" + std::to_string(i) + "/a.wav");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const fs::path folder = t / ("job-" + std::to_string(i));
      for (int k = 0; k < 200; ++k) {
        (void)scope.allow_directory(folder);
        (void)scope.allows(folder / "a.wav");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(scope.allows(t / ("job-" + std::to_string(i)) / "a.wav"));
}

TEST_F(Scope, TheJobRoadOpensTheNewJobFolderWhole) {
  auto scope_ptr = std::make_shared<CanonicalAssetScope>();
  ManagedState app;
  // prepare_job reaches the scope through ManagedState under the AssetScope interface. This is the
  // only route by which the job's output folder gets widened here.
  app.manage<AssetScope>(scope_ptr);
  AppState state;
  state.jobs_dir = t.mkdir("jobs");
  const auto song = t.write("music/Song.wav", "x");
  auto job = engine::prepare_job(app, state, SeparateRequest{song.string()});
  ASSERT_TRUE(job.ok()) << job.error().message;
  // The stem is written only after the job was prepared, and at a path relative to the tree root.
  // This shows that the widening covers files that arrive later.
  const auto stem = t.write((job->output_dir / "stems/vocals.wav").lexically_relative(t.root()).string());
  EXPECT_TRUE(scope_ptr->allows(stem));
  // The song lies under music/, outside jobs/, so preparing a job does not open its input.
  EXPECT_FALSE(scope_ptr->allows(song)) << "the input is not part of the job folder";
}

}  // namespace
}  // namespace lib
