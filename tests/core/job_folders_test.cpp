// SPDX-License-Identifier: MIT
// Job folders: the roots, the manifest reader, the profile of a job, the
// strict check of a folder named by the page, the track check, sessions and
// the requester of an assistant's job.
#include "history/job_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "job_fixtures.h"
#include "mix/track_check.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using testutil::TempTree;
using testutil::write_job;

// job_roots puts the jobs folder first and then the extra roots as trimmed, in the given order.
TEST(JobRoots, JobsFolderFirstThenTrimmedExtrasInOrderBlankOnesSkipped) {
  // Blank texts, including one made only of a no-break space and a tab, are dropped; the last text
  // is not valid UTF-8.
  const std::vector<std::string> extra = {" /b ", "", "\u00A0\t", "/a", "/b", "rel", "\xff/bad"};
  // Five paths come back: the jobs folder, "/b" trimmed, "/a", the repeated "/b" and "rel"; the
  // non-UTF-8 text yields none.
  EXPECT_EQ(job_roots("/jobs", extra),
            (std::vector<fs::path>{"/jobs", "/b", "/a", "/b", "rel"}))
      << "duplicates and relative texts are kept; a text that is not UTF-8 names nothing the page can reach";
}

// --- manifest reading -------------------------------------------------------

struct ManifestCase {
  const char* name;
  // Each case writes its own content at jobs/x/manifest.json, or a folder, FIFO or link of that
  // name, or nothing.
  std::function<void(const TempTree&)> make;  // writes jobs/x/manifest.json or what stands for it
  // Whether read_manifest is expected to return an object.
  bool read;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

// A valid manifest padded with blanks to exactly `size` bytes.
std::string manifest_of_size(std::size_t size) {
  // This valid manifest is 31 bytes long, so `size` must be at least 31 or the subtraction below
  // wraps around; the cases use 40 and larger.
  std::string text = R"({"input":"/m/a.mp3","stems":{}})";
  text.append(size - text.size(), ' ');
  return text;
}

class ManifestReading : public testing::TestWithParam<ManifestCase> {};

// Checks read_manifest and is_job_manifest together, so the two never disagree on whether a folder
// holds a manifest.
TEST_P(ManifestReading, ReadsOnlyASmallWellFormedObject) {
  TempTree t;
  t.mkdir("jobs/x");
  GetParam().make(t);
  const auto manifest = read_manifest(t / "jobs/x");
  EXPECT_EQ(manifest.has_value(), GetParam().read);
  if (manifest) {
    // When read, the manifest's input must be the one written, not a value from elsewhere.
    EXPECT_EQ(manifest->at("input"), "/m/a.mp3");
  }
  EXPECT_EQ(is_job_manifest(t / "jobs/x"), GetParam().read);
}

// A single leading byte order mark is allowed but two are not; 1,048,576 bytes is accepted and
// 1,048,577 refused; invalid UTF-8, a repeated key, an array or truncated text, a folder, a FIFO
// or a missing file all read as nothing.
INSTANTIATE_TEST_SUITE_P(
    Files, ManifestReading,
    testing::Values(
        ManifestCase{"plain", [](const TempTree& t) { t.write("jobs/x/manifest.json", manifest_of_size(40)); }, true},
        ManifestCase{"byte_order_mark",
                     [](const TempTree& t) { t.write("jobs/x/manifest.json", "\xEF\xBB\xBF" + manifest_of_size(40)); },
                     true},
        ManifestCase{"two_byte_order_marks",
                     [](const TempTree& t) {
                       // The second mark stays in the text after the first is stripped, so the
                       // parse fails.
                       t.write("jobs/x/manifest.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + manifest_of_size(40));
                     },
                     false},
        // 1,048,576 bytes is the limit itself; one more is too large.
        ManifestCase{"at_the_limit",
                     [](const TempTree& t) { t.write("jobs/x/manifest.json", manifest_of_size(1'048'576)); }, true},
        ManifestCase{"one_byte_over",
                     [](const TempTree& t) { t.write("jobs/x/manifest.json", manifest_of_size(1'048'577)); }, false},
        ManifestCase{"invalid_utf8",
                     [](const TempTree& t) {
                       // The value of "x" holds a byte sequence that is not valid UTF-8, which
                       // voids the whole file.
                       t.write("jobs/x/manifest.json", "{\"input\":\"/m/a.mp3\",\"stems\":{},\"x\":\"\xC3\x28\"}");
                     },
                     false},
        ManifestCase{"key_twice",
                     [](const TempTree& t) {
                       // A repeated key voids the manifest rather than letting either value win.
                       t.write("jobs/x/manifest.json", R"({"input":"/other","input":"/m/a.mp3","stems":{}})");
                     },
                     false},
        ManifestCase{"array", [](const TempTree& t) { t.write("jobs/x/manifest.json", R"([{"input":"/m/a.mp3"}])"); },
                     false},
        ManifestCase{"truncated",
                     [](const TempTree& t) { t.write("jobs/x/manifest.json", R"({"input":"/m/a.mp3","stems":{})"); },
                     false},
        ManifestCase{"a_folder_of_that_name", [](const TempTree& t) { t.mkdir("jobs/x/manifest.json"); }, false},
        // A FIFO would block a reader that trusted the name.
        ManifestCase{"a_fifo_of_that_name",
                     [](const TempTree& t) { ::mkfifo((t / "jobs/x/manifest.json").c_str(), 0600); }, false},
        ManifestCase{"a_link_to_a_manifest",
                     [](const TempTree& t) {
                       t.write("elsewhere.json", manifest_of_size(40));
                       // read_manifest follows a link, unlike the strict folder check and the
                       // requester reader further down.
                       fs::create_symlink(t / "elsewhere.json", t / "jobs/x/manifest.json");
                     },
                     true},
        ManifestCase{"missing", [](const TempTree&) {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// is_job_manifest also needs "input" to be a non-blank string and "stems" to be an object.
TEST(JobManifest, NeedsANonBlankInputAndAStemsObject) {
  TempTree t;
  const auto check = [&](const std::string& text) {
    t.write("jobs/x/manifest.json", text);
    return is_job_manifest(t / "jobs/x");
  };
  EXPECT_TRUE(check(R"({"input":"/m/a.mp3","stems":{}})"));
  // Blanks beyond ASCII, here an ideographic space, also count as blank.
  EXPECT_FALSE(check(R"({"input":" \u3000 ","stems":{}})"));
  EXPECT_FALSE(check(R"({"input":5,"stems":{}})"));
  EXPECT_FALSE(check(R"({"input":"/m/a.mp3","stems":[]})"));
  EXPECT_FALSE(check(R"({"input":"/m/a.mp3"})"));
}

// --- the job's profile --------------------------------------------------------

struct ProfileCase {
  const char* manifest;
  std::optional<std::string> profile;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.manifest; }

class JobProfile : public testing::TestWithParam<ProfileCase> {};

// job_params returns the profile when it is a known one, else derives it from the model and
// shifts, else nothing.
TEST_P(JobProfile, ComesFromAKnownProfileElseFromTheModel) {
  // read_json_sorted parses the text into a Json, and ok() reports whether that worked.
  const auto manifest = util::read_json_sorted(GetParam().manifest);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(job_params(*manifest), GetParam().profile);
}

// "Fast" is not a known profile because the match is case-sensitive, so the model htdemucs_6s
// gives "six"; a non-string profile is ignored. For htdemucs_ft only the integer 10 gives "max",
// while 9, 10.0, -12 and "10" give "quality". htdemucs_6s with 20 shifts gives "six_max"; an
// unknown model or no model gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Manifests, JobProfile,
    testing::Values(ProfileCase{R"({"profile":"kit_dj","model":"htdemucs"})", "kit_dj"},
                    ProfileCase{R"({"profile":"Fast","model":"htdemucs_6s"})", "six"},
                    ProfileCase{R"({"profile":5,"model":"bs_roformer"})", "roformer"},
                    ProfileCase{R"({"model":"htdemucs"})", "fast"},
                    ProfileCase{R"({"model":"htdemucs_ft","shifts":10})", "max"},
                    ProfileCase{R"({"model":"htdemucs_ft","shifts":9})", "quality"},
                    ProfileCase{R"({"model":"htdemucs_ft","shifts":10.0})", "quality"},
                    ProfileCase{R"({"model":"htdemucs_ft","shifts":-12})", "quality"},
                    ProfileCase{R"({"model":"htdemucs_ft","shifts":"10"})", "quality"},
                    ProfileCase{R"({"model":"htdemucs_6s","shifts":20})", "six_max"},
                    ProfileCase{R"({"model":"hybrid_roformer"})", "hybrid"},
                    ProfileCase{R"({"model":"hybrid_roformer_6s"})", "six_premium"},
                    ProfileCase{R"({"model":"sing"})", "sing"},
                    ProfileCase{R"({"model":"mdx_extra"})", std::nullopt},
                    ProfileCase{R"({"shifts":10})", std::nullopt}));

// Each reader returns a value only when the member has the expected JSON type: a number or null
// where a string is wanted gives nothing.
TEST(ManifestMembers, AreTakenOnlyWithTheirOwnJsonType) {
  const auto m = *util::read_json_sorted(R"({"format":"wav","model":3,"analysis":{"bpm":128},"sing_track":null})");
  EXPECT_EQ(manifest_string(m, "format"), "wav");
  EXPECT_EQ(manifest_string(m, "model"), std::nullopt);
  EXPECT_EQ(manifest_string(m, "sing_track"), std::nullopt);
  EXPECT_EQ(manifest_analysis(m), (util::Json{{"bpm", 128}}));
  // An "analysis" of null is not an object, so nothing is returned.
  EXPECT_EQ(manifest_analysis(*util::read_json_sorted(R"({"analysis":null})")), std::nullopt);
}

// --- the strict check -----------------------------------------------------------

class StrictCheck : public testing::Test {
 protected:
  // Every strict-check test starts from one job folder, jobs/song-1, and two roots; "extra" is not
  // created here, so a root may not exist.
  StrictCheck() {
    job = write_job(t, "jobs/song-1", {"vocals"});
    roots = {t / "jobs", t / "extra"};
  }
  // Runs validate_job_folder on the text as the page would send it, against the fixture's roots.
  util::Result<fs::path> check(const std::string& text) { return validate_job_folder(text, roots); }

  TempTree t;
  fs::path job;
  std::vector<fs::path> roots;
};

TEST_F(StrictCheck, AcceptsAJobFolderDirectlyInARootByItsCanonicalPath) {
  // Whitespace around the text is trimmed and the canonical folder path comes back.
  auto c = check("  " + job.string() + "\n");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(*c, job);
  // A "." component is accepted and normalized away, unlike ".." further down.
  auto dotted = check((t / "jobs/./song-1").string());
  ASSERT_TRUE(dotted.ok()) << "\".\" components are allowed";
  EXPECT_EQ(*dotted, job);
}

// Roots are compared by their resolved targets, so a root given as a link still matches the job's
// real path.
TEST_F(StrictCheck, ARootReachedThroughALinkMatchesItsTarget) {
  fs::create_symlink(t / "jobs", t / "jobs-link");
  roots = {t / "jobs-link"};
  EXPECT_TRUE(check(job.string()).ok());
  // A link in a middle component is accepted; only a link as the last component is refused.
  EXPECT_TRUE(check((t / "jobs-link/song-1").string()).ok()) << "only a final link is refused";
  roots = {t / "missing", t / "jobs"};
  // A root that does not exist is skipped instead of failing the whole check.
  EXPECT_TRUE(check(job.string()).ok()) << "a root that does not exist is skipped";
}

struct RefusalCase {
  const char* name;
  // Returns the folder text to check; it may also replace the fixture's roots.
  std::function<std::string(const TempTree&, std::vector<fs::path>&)> make;  // the folder text
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Combines the strict fixture with a refusal case, so each case starts from the same job and
// roots.
class StrictRefusal : public StrictCheck, public testing::WithParamInterface<RefusalCase> {};

// Every refusal gives the same message, so the reason a folder was refused is not reported.
TEST_P(StrictRefusal, GivesTheOneMessage) {
  // The working directory is saved and restored because the "relative" case changes it.
  const fs::path cwd = fs::current_path();
  const std::string text = GetParam().make(t, roots);
  auto c = check(text);
  fs::current_path(cwd);
  ASSERT_FALSE(c.ok()) << text;
  EXPECT_EQ(c.error().message, "Esta carpeta no es un trabajo del historial.");
}

// A ".." component is refused even when it resolves inside a root, as are folders two levels below
// a root or outside every root.
INSTANTIATE_TEST_SUITE_P(
    Folders, StrictRefusal,
    testing::Values(
        RefusalCase{"empty", [](auto&, auto&) { return std::string(" "); }},
        RefusalCase{"relative",
                    [](const TempTree& t, auto&) {
                      // From this working directory the text would resolve to the job, but
                      // relative texts are refused outright.
                      fs::current_path(t.root());
                      return std::string("jobs/song-1");
                    }},
        RefusalCase{"dotdot_that_resolves_inside",
                    [](const TempTree& t, auto&) { return (t / "jobs/x/../song-1").string(); }},
        RefusalCase{"a_link_to_the_job",
                    [](const TempTree& t, auto&) {
                      // The job reached through a final link is refused, even though the link sits
                      // in a root and points at a valid job.
                      fs::create_symlink(t / "jobs/song-1", t / "jobs/song-link");
                      return (t / "jobs/song-link").string();
                    }},
        RefusalCase{"a_linked_manifest",
                    [](const TempTree& t, auto&) {
                      // The strict check refuses a linked manifest, though read_manifest by itself
                      // follows links.
                      const auto other = write_job(t, "outside/other", {"vocals"});
                      write_job(t, "jobs/song-2", {"vocals"});
                      fs::remove(t / "jobs/song-2/manifest.json");
                      fs::create_symlink(other / "manifest.json", t / "jobs/song-2/manifest.json");
                      return (t / "jobs/song-2").string();
                    }},
        RefusalCase{"two_levels_below_a_root",
                    [](const TempTree& t, auto&) { return write_job(t, "jobs/song-1/inner", {"vocals"}).string(); }},
        RefusalCase{"a_root_itself",
                    [](const TempTree& t, auto&) {
                      // A root holding a valid manifest of its own is still not a job folder.
                      t.write("jobs/manifest.json", R"({"input":"/m/a.mp3","stems":{}})");
                      return (t / "jobs").string();
                    }},
        RefusalCase{"outside_every_root",
                    [](const TempTree& t, auto&) { return write_job(t, "outside/song", {"vocals"}).string(); }},
        RefusalCase{"the_slash_root_matches_nothing",
                    [](const TempTree&, std::vector<fs::path>& roots) {
                      // With "/" as the only root nothing counts as inside it, so even a folder
                      // directly below it is refused.
                      roots = {"/"};
                      return std::string("/tmp");
                    }},
        RefusalCase{"missing", [](const TempTree& t, auto&) { return (t / "jobs/gone").string(); }},
        RefusalCase{"a_file", [](const TempTree& t, auto&) { return (t / "jobs/song-1/manifest.json").string(); }},
        RefusalCase{"blank_input",
                    [](const TempTree& t, auto&) {
                      // A manifest whose input is blank makes its folder no job.
                      return write_job(t, "jobs/song-2", {"vocals"}, {{"input", "  "}}).string();
                    }},
        RefusalCase{"no_manifest",
                    [](const TempTree& t, auto&) {
                      // Without a manifest the folder is refused even though its stems remain.
                      fs::remove(t / "jobs/song-1/manifest.json");
                      return (t / "jobs/song-1").string();
                    }},
        RefusalCase{"invalid_utf8", [](const TempTree& t, auto&) { return (t / "jobs/song-\xff").string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty "stems" object still passes the strict check; session loading refuses it later.
TEST_F(StrictCheck, AJobWhoseStemsAreEmptyStillPasses) {
  const auto empty = write_job(t, "extra/empty", {});
  EXPECT_TRUE(check(empty.string()).ok());
}

// --- the track check ---------------------------------------------------------------

struct TrackCase {
  const char* name;
  // t.expand replaces "{root}" with the temporary tree's path.
  std::string track;  // "{root}" stands for the tree
  std::string error;  // "" when the track passes
};
void PrintTo(const TrackCase& c, std::ostream* os) { *os << c.name; }

class TrackCheck : public testing::TestWithParam<TrackCase> {};

// check_track_in_job accepts only a file inside the job folder and returns its canonical path.
TEST_P(TrackCheck, KeepsTracksInsideTheirJobFolder) {
  TempTree t;
  const auto job = write_job(t, "jobs/a", {"vocals"});
  // jobs/ab shares the text prefix "jobs/a", so a plain string-prefix test would wrongly accept
  // it.
  t.write("jobs/ab/stems/vocals.wav");
  t.write("outside.wav");
  // A link inside the job that points outside it must be refused.
  fs::create_symlink(t / "outside.wav", job / "stems/link-out.wav");
  // A link outside the job that points inside it must be accepted, since the resolved target is
  // what counts.
  fs::create_symlink(job / "stems/vocals.wav", t / "link-in.wav");
  const std::string track = t.expand(GetParam().track);
  auto r = mix::check_track_in_job(job, track);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Every passing case resolves to the same canonical vocals file, the link from outside
    // included.
    EXPECT_EQ(*r, job / "stems/vocals.wav");
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, t.expand(GetParam().error));
  }
}

// The message shared by every refusal except a missing file.
const std::string kOutside = "La pista no pertenece a la carpeta de este trabajo.";

// A relative or empty track, a link out, a sibling with the same prefix, ".." leading out, and any
// folder are all refused with kOutside; a missing file instead gets a message naming the track as
// written.
INSTANTIATE_TEST_SUITE_P(
    Tracks, TrackCheck,
    testing::Values(TrackCase{"inside", "{root}/jobs/a/stems/vocals.wav", ""},
                    TrackCase{"through_dotdot_inside", "{root}/jobs/a/stems/../stems/vocals.wav", ""},
                    TrackCase{"a_link_from_outside_into_the_job", "{root}/link-in.wav", ""},
                    TrackCase{"relative", "jobs/a/stems/vocals.wav", kOutside},
                    TrackCase{"empty", "", kOutside},
                    TrackCase{"missing", "{root}/jobs/a/stems/gone.wav",
                              "No se encuentra la pista: {root}/jobs/a/stems/gone.wav"},
                    TrackCase{"a_link_out", "{root}/jobs/a/stems/link-out.wav", kOutside},
                    TrackCase{"a_sibling_with_the_same_prefix", "{root}/jobs/ab/stems/vocals.wav", kOutside},
                    TrackCase{"dotdot_out", "{root}/jobs/a/../ab/stems/vocals.wav", kOutside},
                    TrackCase{"the_folder_itself", "{root}/jobs/a", kOutside},
                    TrackCase{"a_folder_inside", "{root}/jobs/a/stems", kOutside}),
    [](const auto& info) { return std::string(info.param.name); });

// --- sessions --------------------------------------------------------------------------

TEST(Session, HoldsTheSessionNamesInByteOrderWithTheirCanonicalFiles) {
  TempTree t;
  const auto job = write_job(t, "jobs/a", {"vocals", "drums", "bass", "other"});
  // "click" is not a session name, so this stem stays out of the session.
  t.write("jobs/a/stems/click.wav", "RIFFclick");
  auto manifest = *read_manifest(job);
  manifest["stems"]["click"] = (job / "stems/click.wav").string();
  // The bass entry goes through "..", to show its text is kept while its file is made canonical.
  manifest["stems"]["bass"] = (job / "stems/../stems/bass.wav").string();
  // Loading through a link to the job still gives files under the job's real path.
  fs::create_symlink(job, t / "job-link");
  auto s = load_session(t / "job-link", manifest);
  ASSERT_TRUE(s.ok()) << s.error().message;
  // Session stems are held in a std::map, so they come out in byte order whatever the manifest's
  // order.
  EXPECT_EQ(s->stems, (std::map<std::string, std::string>{{"bass", (job / "stems/../stems/bass.wav").string()},
                                                          {"drums", (job / "stems/drums.wav").string()},
                                                          {"other", (job / "stems/other.wav").string()},
                                                          {"vocals", (job / "stems/vocals.wav").string()}}))
      << "click is not a session name; bass keeps its text as written";
  // The files are canonical, in the same order as the names.
  EXPECT_EQ(s->files, (std::vector<fs::path>{job / "stems/bass.wav", job / "stems/drums.wav", job / "stems/other.wav",
                                             job / "stems/vocals.wav"}));
}

TEST(Session, FailsWhenAnyStemIsMissingOrOutsideOrNoneHasASessionName) {
  TempTree t;
  const auto job = write_job(t, "jobs/a", {"vocals"});
  const auto base = *read_manifest(job);
  // The message given whenever the stems are not all there.
  const std::string kMissing = "Esta sesión ya no tiene todas sus pistas en disco.";
  // Each change is applied to a fresh copy of the base manifest, so changes never pile up across
  // checks.
  const auto fails_with = [&](const std::function<void(util::Json&)>& change, const std::string& message) {
    util::Json m = base;
    change(m);
    auto s = load_session(job, m);
    return !s.ok() && s.error().message == message;
  };
  // No stems member, an empty object, an array and a non-text stem all fail with the same message.
  EXPECT_TRUE(fails_with([](util::Json& m) { m.erase("stems"); }, kMissing));
  EXPECT_TRUE(fails_with([](util::Json& m) { m["stems"] = util::Json::object(); }, kMissing));
  EXPECT_TRUE(fails_with([](util::Json& m) { m["stems"] = util::Json::array({"/x"}); }, kMissing));
  EXPECT_TRUE(fails_with([](util::Json& m) { m["stems"]["drums"] = 3; }, kMissing));
  // A missing file fails the session even when its name is not a session name.
  EXPECT_TRUE(fails_with([&](util::Json& m) { m["stems"]["click"] = (job / "stems/gone.wav").string(); }, kMissing))
      << "a missing file of another name still fails";
  // A stem that names the job folder itself, not a file, fails.
  EXPECT_TRUE(fails_with([&](util::Json& m) { m["stems"]["vocals"] = job.string(); }, kMissing));
  // Stems that are present but none with a session name also fail.
  EXPECT_TRUE(fails_with([&](util::Json& m) {
    m["stems"] = {{"click", (job / "stems/vocals.wav").string()}};
  }, kMissing));
  // A job folder that does not exist gives a different message from missing stems.
  auto gone = load_session(t / "jobs/gone", base);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "Esta carpeta no contiene una sesión válida.");
}

// A stem a power cut took the bytes of (its name stays): the job is no
// longer whole. Manifests record each stem's size ("vocals" holds
// "RIFFvocals", 10 bytes); those of earlier versions record none, and then
// only an empty stem tells.
struct WholeCase {
  const char* name;
  // Changes the job's files or its manifest before the session is loaded.
  std::function<void(const fs::path& job, util::Json& manifest)> change;
  bool whole;
};
void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class WholeSession : public testing::TestWithParam<WholeCase> {};

// With sizes recorded, each stem file must be at least as long as its record: vocals holds 10
// bytes and drums holds "RIFFdrums", 9 bytes.
TEST_P(WholeSession, NeedsEveryStemAtLeastAsLongAsRecorded) {
  TempTree t;
  const auto job = write_job(t, "jobs/a", {"vocals", "drums"});
  util::Json manifest = *read_manifest(job);
  GetParam().change(job, manifest);
  auto s = load_session(job, manifest);
  // Any failure must carry the missing-stems message.
  EXPECT_EQ(s.ok(), GetParam().whole);
  if (!s.ok()) {
    EXPECT_EQ(s.error().message, "Esta sesión ya no tiene todas sus pistas en disco.");
  }
}

// Builds a change that records the two stem sizes in the manifest's stem_sizes.
const auto sizes = [](std::uint64_t vocals, std::uint64_t drums) {
  return [=](const fs::path&, util::Json& m) { m["stem_sizes"] = {{"vocals", vocals}, {"drums", drums}}; };
};
const auto emptied = [](const char* rel) {
  // Truncates the named file to zero bytes while leaving the file itself in place.
  return [=](const fs::path& job, util::Json&) { std::ofstream(job / rel, std::ios::trunc).flush(); };
};

// sizes(10, 10) fails because drums is one byte short; sizes(10, 8) passes, since a longer file is
// fine. Without sizes only an empty stem fails; sizes that are no object, or entries that are no
// whole number, count as not recorded.
INSTANTIATE_TEST_SUITE_P(
    Stems, WholeSession,
    testing::Values(
        WholeCase{"sizes_as_recorded", sizes(10, 9), true},
        WholeCase{"a_stem_shorter_than_recorded", sizes(10, 10), false},
        WholeCase{"a_stem_longer_than_recorded", sizes(10, 8), true},
        WholeCase{"an_earlier_manifest_without_sizes", [](const fs::path&, util::Json&) {}, true},
        WholeCase{"an_empty_stem_without_sizes", emptied("stems/drums.wav"), false},
        WholeCase{"an_empty_stem_recorded_empty",
                  [](const fs::path& job, util::Json& m) {
                    // Even a record of 0 bytes does not excuse an empty stem.
                    emptied("stems/drums.wav")(job, m);
                    sizes(10, 0)(job, m);
                  },
                  false},
        WholeCase{"an_empty_stem_of_no_session_name",
                  [](const fs::path& job, util::Json& m) {
                    // An empty stem fails the session even when its name is not a session name.
                    std::ofstream(job / "stems/click.wav").flush();
                    m["stems"]["click"] = (job / "stems/click.wav").string();
                  },
                  false},
        WholeCase{"sizes_that_are_no_object_count_as_none",
                  [](const fs::path&, util::Json& m) { m["stem_sizes"] = util::Json::array({100, 100}); }, true},
        WholeCase{"a_size_that_is_no_whole_number_counts_as_none",
                  [](const fs::path&, util::Json& m) { m["stem_sizes"] = {{"vocals", "100"}, {"drums", -1}}; },
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the requester -----------------------------------------------------------------------

TEST(Requester, IsTheLabelOfASmallRegularFile) {
  // read_requester returns the trimmed "requester" label of requested-by.json, or nothing.
  TempTree t;
  const fs::path job = t.mkdir("jobs/a");
  const auto requester = [&](const std::string& text) {
    t.write("jobs/a/requested-by.json", text);
    return read_requester(job);
  };
  // The label is trimmed and here comes back shorter than written, while a two-word label below is
  // kept whole.
  EXPECT_EQ(requester(R"({"requester":"  Claude Desktop ","v":1})"), "Claude");
  EXPECT_EQ(requester(R"({"requester":"Mi agente"})"), "Mi agente");
  // A blank label, a non-text label, a repeated key or an array all give nothing.
  EXPECT_EQ(requester(R"({"requester":" \t "})"), std::nullopt);
  EXPECT_EQ(requester(R"({"requester":7})"), std::nullopt);
  EXPECT_EQ(requester(R"({"requester":"a","requester":"b"})"), std::nullopt);
  EXPECT_EQ(requester(R"(["Claude"])"), std::nullopt);
  // 4,096 bytes is the limit; 4,097 is too large.
  std::string padded = R"({"requester":"Mi agente"})";
  // 4,096 bytes is accepted, one byte more is refused.
  EXPECT_EQ(requester(padded + std::string(4096 - padded.size(), ' ')), "Mi agente");
  EXPECT_EQ(requester(padded + std::string(4097 - padded.size(), ' ')), std::nullopt);

  fs::remove(job / "requested-by.json");
  t.write("elsewhere.json", R"({"requester":"Mi agente"})");
  // Unlike read_manifest, this reader does not follow a link.
  fs::create_symlink(t / "elsewhere.json", job / "requested-by.json");
  EXPECT_EQ(read_requester(job), std::nullopt) << "a link is not read";
  // A job folder that does not exist gives nothing instead of an error.
  EXPECT_EQ(read_requester(t / "jobs/none"), std::nullopt);
}

}  // namespace
}  // namespace lib
