// SPDX-License-Identifier: MIT
#include "engine/job_prep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/job_lock.h"
#include "job_runs.h"
#include "lib/shell_hooks.h"
#include "temp_tree.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;

// Each test gets a fresh temporary tree, so the jobs folder under it starts absent, and the song
// is a real file whose name mixes a blank and a non-ASCII letter.
class JobPrep : public testing::Test {
 protected:
  JobPrep() {
    state.jobs_dir = t / "jobs";
    song = t.write("in/Mi canción.mp3").string();
  }
  // `app` starts with nothing managed, so preparation runs without an asset scope unless a test
  // manages one first, as TheJobFolderIsOpenedToTheWebView does.
  util::Result<PreparedJob> prepare(lib::SeparateRequest r) { return prepare_job(app, state, r); }
  lib::SeparateRequest request() { return lib::SeparateRequest{song}; }

  TempTree t;
  lib::AppState state;
  lib::ManagedState app;
  std::string song;
};

TEST_F(JobPrep, ARequestWithOnlyTheInputGetsTheDefaultsAndAFolderInTheJobsFolder) {
  auto job = prepare(request());
  ASSERT_TRUE(job.ok()) << job.error().message;
  EXPECT_EQ(job->input, song);
  EXPECT_EQ(job->model, "htdemucs");
  EXPECT_EQ(job->format, "wav");
  EXPECT_EQ(job->device, "auto");
  EXPECT_EQ(job->profile, "fast");
  EXPECT_EQ(job->shifts, 1u);
  // One "-" per character that is not an ASCII letter or digit: the blank and the "ó".
  EXPECT_EQ(job->name, "Mi-canci-n");
  EXPECT_TRUE(job->folder_name.starts_with("Mi-canci-n-"));
  // The stamp is whatever follows the name and its dash; at least 19 digits and nothing else, e.g.
  // "Mi-canci-n-" followed by 19 digits.
  const std::string stamp = job->folder_name.substr(std::string("Mi-canci-n-").size());
  EXPECT_GE(stamp.size(), 19u) << "nanoseconds since the epoch";
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  // With no folder in the request, the job's folder goes straight under `state.jobs_dir`.
  EXPECT_EQ(job->output_dir, state.jobs_dir / job->folder_name);
  EXPECT_TRUE(fs::is_directory(job->output_dir));
}

TEST_F(JobPrep, TwoJobsOfOneSongGetTwoFolders) {
  auto a = prepare(request());
  auto b = prepare(request());
  ASSERT_TRUE(a.ok() && b.ok());
  // Back-to-back calls with the same input must still give distinct folders, so two runs of one
  // song never write into one place.
  EXPECT_NE(a->output_dir, b->output_dir);
}

// `given` is what the request carries (nullopt leaves the field unset); `used` is what the
// prepared job must hold.
struct ShiftsCase {
  std::optional<std::uint32_t> given;
  std::uint32_t used;
};

class JobShifts : public JobPrep, public testing::WithParamInterface<ShiftsCase> {};

TEST_P(JobShifts, BelowTwoMeansOne) {
  auto r = request();
  r.shifts = GetParam().given;
  auto job = prepare(r);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->shifts, GetParam().used);
}

// Unset, 0 and 1 all become 1; larger values pass unchanged up to the top of uint32, so there is
// no upper clamp.
INSTANTIATE_TEST_SUITE_P(Values, JobShifts,
                         testing::Values(ShiftsCase{std::nullopt, 1}, ShiftsCase{0, 1}, ShiftsCase{1, 1},
                                         ShiftsCase{10, 10}, ShiftsCase{4294967295u, 4294967295u}));

// `change` turns the fixture's valid request into a bad one; `text` may hold "{root}", which
// `t.expand` swaps for the temporary root before comparing.
struct RefusalCase {
  const char* name;
  std::function<void(lib::SeparateRequest&)> change;
  std::string text;
};
// Lets gtest print a failing case by its name, since the struct holds a std::function.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class JobRefusal : public JobPrep, public testing::WithParamInterface<RefusalCase> {};

TEST_P(JobRefusal, FailsWithItsTextAndCreatesNothing) {
  auto r = request();
  GetParam().change(r);
  auto job = prepare(r);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, t.expand(GetParam().text));
  // Every case leaves the output folder on the default, so an absent jobs folder shows the refusal
  // came before anything was created.
  EXPECT_FALSE(fs::exists(state.jobs_dir));
}

// The last argument names each instantiated test after its case, e.g.
// Cases/JobRefusal.missing_input/0 becomes .../format_in_capitals.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobRefusal,
    testing::Values(
        RefusalCase{"missing_input", [](auto& r) { r.input += ".gone"; }, "Archivo no encontrado: {root}/in/Mi canción.mp3.gone"},
        RefusalCase{"input_is_a_folder", [](auto& r) { r.input = fs::path(r.input).parent_path().string(); },
                    "Archivo no encontrado: {root}/in"},
        RefusalCase{"format_in_capitals", [](auto& r) { r.format = "WAV"; }, "Formato de salida no válido: WAV"},
        RefusalCase{"unknown_device", [](auto& r) { r.device = "gpu"; }, "Dispositivo no válido: gpu"},
        RefusalCase{"empty_model", [](auto& r) { r.model = ""; }, "Tipo de separación no válido."},
        RefusalCase{"model_with_a_dot", [](auto& r) { r.model = "htdemucs.v2"; }, "Tipo de separación no válido."},
        RefusalCase{"model_with_a_space", [](auto& r) { r.model = "ht demucs"; }, "Tipo de separación no válido."},
        RefusalCase{"profile_of_65", [](auto& r) { r.profile = std::string(65, 'a'); },
                    "Tipo de separación no válido."},
        // The format is checked before the device, the device before the names.
        RefusalCase{"first_check_decides", [](auto& r) { r.format = "ogg"; r.device = "x"; r.model = "."; },
                    "Formato de salida no válido: ogg"},
        // Nothing is made relative to the working folder.
        RefusalCase{"relative_folder", [](auto& r) { r.output_dir = "jobs"; },
                    "La carpeta de destino debe ser una ruta completa: jobs"}),
    [](const auto& info) { return std::string(info.param.name); });

// 64 characters is the longest profile accepted (65 is refused above), and "_" and "-" are allowed
// in names where "." and " " are not.
TEST_F(JobPrep, ANameOf64CharactersAndAllSeparatorsIsWellFormed) {
  auto r = request();
  r.profile = std::string(64, 'z');
  r.model = "mdx_23-C";
  EXPECT_TRUE(prepare(r).ok());
}

TEST_F(JobPrep, TheRequestsFolderIsUsedUnlessItIsBlank) {
  auto r = request();
  // Blanks and tabs around the folder are trimmed; a folder of only blanks counts as none and the
  // default jobs folder is used.
  r.output_dir = "  " + (t / "mine").string() + "\t";
  auto job = prepare(r);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->output_dir.parent_path(), t / "mine");
  r.output_dir = " \t ";
  job = prepare(r);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(job->output_dir.parent_path(), state.jobs_dir);
}

TEST_F(JobPrep, AFolderThatCannotBeCreatedIsNamed) {
  // Root ignores the missing write bit, so the refusal this test expects would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  t.mkdir("locked");
  ::chmod((t / "locked").c_str(), 0500);
  auto r = request();
  r.output_dir = (t / "locked/sub").string();
  auto job = prepare(r);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, "No se puede escribir en la carpeta «" + (t / "locked/sub").string() +
                                     "»: no tienes permiso.");
  // `message` is the user-facing text naming the folder; `detail` keeps the system's own error
  // string.
  EXPECT_EQ(job.error().detail, "No se pudo crear la carpeta de destino: Permission denied");
  EXPECT_FALSE(fs::exists(t / "locked/sub"));
}

TEST_F(JobPrep, AFileInThePlaceOfTheBaseFolderIsNamed) {
  // A regular file where the base folder should be makes creation below it fail with ENOTDIR.
  t.write("taken");
  auto r = request();
  r.output_dir = (t / "taken").string();
  auto job = prepare(r);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, "No se puede escribir en la carpeta «" + (t / "taken").string() +
                                     "»: una parte de esa ruta no es una carpeta.");
  EXPECT_EQ(job.error().detail, "No se pudo crear la carpeta de destino: Not a directory");
}

TEST_F(JobPrep, ALinkThatLeadsNowhereInThePlaceOfTheBaseFolderIsNamed) {
  // A dangling link: its target does not exist.
  fs::create_symlink(t / "nowhere", t / "gone");
  auto r = request();
  r.output_dir = (t / "gone" / "set").string();
  auto job = prepare(r);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, "No se puede escribir en la carpeta «" + (t / "gone/set").string() +
                                     "»: una parte de esa ruta no es una carpeta.");
  // Preparation must not create the link's target by following it.
  EXPECT_FALSE(fs::exists(t / "nowhere"));
}

// The job's files must fit the path limit where its folder goes: the folder
// named, or the song, when only its name makes them too long. Refused
// before anything is made.
TEST_F(JobPrep, AFolderWhereTheJobsFilesWouldNotFitIsRefusedBeforeAnythingIsMade) {
  // The job's files need the folder's path under 4,017 bytes.
  const std::string base = testutil::path_of_length(t.root().string(), 4049, 'q');
  // 4049 bytes is over the 4,017 limit, so the folder itself is refused.
  auto r = request();
  r.output_dir = base;
  auto job = prepare(r);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, kOutputDirTooLong);
  // The helper's first component is 200 'q's under the root; its absence shows no part of the long
  // path was made.
  EXPECT_FALSE(fs::exists(t / std::string(200, 'q')));

  // Room for a short song's files but not for the copies of this one's
  // (under 3,756 bytes).
  const std::string roomy = testutil::path_of_length(t.root().string(), 3850, 'r');
  // 3850 is under 4,017 but over this 150-character song's 3,756, so the refusal is
  // kSongNameTooLong rather than kOutputDirTooLong.
  r.input = t.write("in/" + std::string(150, 'l') + ".mp3").string();
  r.output_dir = roomy;
  job = prepare(r);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, kSongNameTooLong);
  EXPECT_FALSE(fs::exists(t / std::string(200, 'r')));

  // A short song's files fit there.
  r.input = song;
  job = prepare(r);
  ASSERT_TRUE(job.ok()) << job.error().message;
  EXPECT_TRUE(fs::is_directory(job->output_dir));
}

TEST_F(JobPrep, ADefaultFolderRefusedAtStartUpGivesItsReasonOnlyToJobsMeantForIt) {
  // Stands for a default folder refused at start-up; preparation must return this text verbatim.
  state.jobs_dir_problem = "No se puede usar la carpeta «/tmp/x/TRAKO KOVI DJ»: no es solo tuya.";
  auto job = prepare(request());
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, *state.jobs_dir_problem);
  EXPECT_FALSE(fs::exists(state.jobs_dir));
  auto r = request();
  r.output_dir = (t / "mine").string();
  // An explicit folder bypasses the default's recorded problem.
  EXPECT_TRUE(prepare(r).ok()) << "a folder the user chose is not concerned";
}

// Records every folder passed to `allow_directory`, even the ones it refuses, so a test can find
// the folder of a failed job; it grants no path through `allows`.
class FakeScope : public lib::AssetScope {
 public:
  util::Result<void> allow_directory(const fs::path& folder) override {
    allowed.push_back(folder);
    if (refuse) return util::Error{util::ErrorCode::io, "scope full"};
    return {};
  }
  util::Result<void> allow_file(const fs::path&) override { return {}; }
  bool allows(const fs::path&) const override { return false; }
  std::vector<fs::path> allowed;
  bool refuse = false;
};

TEST_F(JobPrep, TheJobFolderIsOpenedToTheWebView) {
  auto scope = std::make_shared<FakeScope>();
  app.manage<lib::AssetScope>(scope);
  auto job = prepare(request());
  ASSERT_TRUE(job.ok());
  // Exactly one folder was opened: the job's own, not its parent.
  EXPECT_EQ(scope->allowed, std::vector<fs::path>{job->output_dir});

  scope->refuse = true;
  auto refused = prepare(request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "No se pudo habilitar la carpeta de audio: scope full");
  // The refused job's folder was created and then removed after the scope failed, while the first
  // job's folder stays.
  EXPECT_FALSE(fs::exists(scope->allowed.back())) << "the folder made before goes with the failed start";
  EXPECT_TRUE(fs::is_directory(job->output_dir));
}

// `name` is what job_name must return for the path in `input`.
struct NameCase {
  const char* input;
  const char* name;
};

class JobName : public testing::TestWithParam<NameCase> {};

TEST_P(JobName, IsTheStemWithOneDashPerOtherCharacter) { EXPECT_EQ(job_name(GetParam().input), GetParam().name); }

// The extension is dropped and each other non-alphanumeric character becomes one dash ("ñandú"
// gives "-and-"); "..", a trailing slash, an empty path and the undecodable stem each give "job".
INSTANTIATE_TEST_SUITE_P(Inputs, JobName,
                         testing::Values(NameCase{"/m/Song 01.flac", "Song-01"}, NameCase{"/m/a.b.c.wav", "a-b-c"},
                                         NameCase{"/m/.hidden", "-hidden"}, NameCase{"/m/ñandú.mp3", "-and-"},
                                         NameCase{"/m/..", "job"}, NameCase{"/m/", "job"}, NameCase{"", "job"},
                                         NameCase{"/m/\xff\xfe.wav", "job"}, NameCase{"plain", "plain"}));

TEST_F(JobPrep, TheNextSeparationRemovesTheFoldersOfInterruptedRunsWhereItsFolderGoes) {
  const auto killed = t.mkdir("jobs/Killed-1");
  // Leaves the folder as a killed run would: its lock never released.
  testutil::killed_run(killed);  // its lock dropped unreleased
  // A user folder in the same place, which must survive the cleanup.
  const auto users = t.mkdir("jobs/Mis cosas");
  auto job = prepare(request());
  ASSERT_TRUE(job.ok()) << job.error().message;
  // Preparing a new job in the jobs folder removed the interrupted run's folder, and the user's
  // folder stayed.
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::is_directory(users));
  EXPECT_TRUE(fs::is_directory(job->output_dir));
}

}  // namespace
}  // namespace engine
