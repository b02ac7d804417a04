// SPDX-License-Identifier: MIT
#include "account/diagnostic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <regex>

#include "account/account.h"
#include "account/clock.h"
#include "account_cmds/diagnostic.h"
#include "lib/app_info.h"
#include "platform/user_dirs.h"
#include "system_report/system_report.h"
#include "temp_tree.h"
#include "util/atomic_file.h"
#include "util/child_process.h"

namespace account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;
using util::Json;

// 2025-03-07 09:05:01 UTC.
constexpr std::uint64_t kNow = 1741338301;

// The Sistema line depends on the build OS and the architecture constants. Tests therefore build
// it rather than hard-code it, so the expected text holds on any build host.
std::string build_line() { return fmt::format("Sistema: {} {}\n", kBuildOs, system_report::kArch); }

// A ToolCheck for a ready CPU engine. Its device_label is a folder path, and the first test
// expects it printed as "<ruta>". The full-report test overwrites it with "CPU", which then
// appears in parentheses after the device.
engine::ToolCheck cpu_tools() {
  engine::ToolCheck t;
  t.device = "cpu";
  t.device_label = "/home/marta/engine/cpu";
  t.torch = "2.3.1";
  // These three flags print as "true" in the Equipo line. The karaoke and drumsep model flags are
  // left unset and print as "false".
  t.ffmpeg = t.python = t.worker = true;
  t.roformer_model = true;
  t.message = "Listo · Procesamiento local en CPU. No necesitas configurar nada.";
  return t;
}

// With an empty report object, every Datos del equipo field prints "-" and no Instalación line
// appears. The empty error and job lists print "(ninguno)" and "(ninguna)". Consents left at their
// defaults print reports "sí" and help "no".
TEST(DiagnosticText, EmptyReportGivesHyphensAndTheEmptySections) {
  DiagnosticInputs in;
  in.tools = cpu_tools();
  in.report = Json::object();
  // A fixed clock keeps the Fecha line deterministic; it prints kNow in UTC with a trailing Z.
  in.now = kNow;
  EXPECT_EQ(diagnostic_text(in),
            "TRAKO KOVI DJ — diagnóstico\n"
            "Versión: 0.2.2\n" +
                build_line() +
                "Fecha: 2025-03-07 09:05:01Z (UTC)\n"
                "Ajustes: reportes de errores sí, ayudar a mejorar no\n"
                "\n"
                "Equipo:\n"
                // The device label named a folder.
                "dispositivo: cpu <ruta> | gpu: - | torch: 2.3.1 | cuda: false | directml: false | ffmpeg: true | "
                "python: true | worker: true | modelos: roformer true, karaoke false, drumsep false\n"
                "Listo · Procesamiento local en CPU. No necesitas configurar nada.\n"
                "\n"
                "Errores recientes:\n"
                "(ninguno)\n"
                "\n"
                "Datos del equipo:\n"
                "Sistema: - - (compilación -) -\n"
                "Procesador: - · - núcleos · - hilos\n"
                "Memoria: - en total, - libre\n"
                "Tarjeta gráfica: -\n"
                "Disco libre: datos de la app -, carpeta de salida -\n"
                "\n"
                "Últimos trabajos:\n"
                "(ninguna)\n");
}

// The report exercises the fallbacks. A null available_mb and a null driver print "-". A disk
// value that is not an object leaves both disk fields at "-". A job without "at" prints "-" for
// its time, and a job without "stages" prints "etapas: -".
TEST(DiagnosticText, FullReportListsAdaptersInstallAndJobsNewestFirst) {
  DiagnosticInputs in;
  in.tools = cpu_tools();
  in.tools.device_label = "CPU";
  in.tools.gpu_name = "Tesla T4";
  // The first field is the error-report consent and the second is help-to-improve, as the expected
  // "no ... sí" Ajustes line shows.
  in.consents = Settings{false, true};
  // Stored errors are printed as given, each prefixed with "- "; this one already carries the
  // <ruta> placeholder.
  in.recent_errors = {"[2025-03-06 21:00:00Z] login: network_error", "[2025-03-06 21:00:05Z] separation_start: <ruta>"};
  in.now = kNow;
  // 1741298400 is 39901 s (11 h 5 min 1 s) before kNow, so it prints as 22:00:00Z. The first two
  // jobs share that time and the third has none, so the expected order equals the input order.
  in.report = Json::parse(R"({
    "os": {"name": "Debian GNU/Linux", "version": "12", "build": "6.1.0-18-amd64", "arch": "x86_64"},
    "cpu": {"model": "AMD EPYC 7B13", "cores": 4, "threads": 8},
    "memory": {"total_mb": 32000, "available_mb": null},
    "gpus": [{"name": "Tesla T4", "vram_mb": 15360, "driver": null}, {"name": "llvmpipe", "vram_mb": null, "driver": null}],
    "disk": "not an object",
    "runtime": {"device": "cpu", "install": {"engine_variant": "cpu", "packages": ["engine-cpu", "model-htdemucs"]}},
    "recent": [
      {"at": 1741298400, "code": "AB12CD34", "kind": "separation", "mode": "fast", "stems": 4, "device": "cpu",
       "duration_ms": 65000, "ok": true, "error_code": null, "error_detail": null,
       "stages": [{"ms": 1500, "name": "load"}, {"ms": 60000, "name": "separate"}]},
      {"at": 1741298400, "code": null, "kind": "separation", "mode": "kit_dj", "stems": null, "device": "cpu",
       "duration_ms": 3000, "ok": false, "error_code": "cancelled", "error_detail": null, "stages": []},
      {"code": null, "kind": "engine_install", "mode": null, "stems": null, "device": null,
       "duration_ms": 1234, "ok": false, "error_code": "engine_install_failed", "error_detail": null}
    ]})");
  // The cancelled job prints "cancelada" instead of "error …". The failed install prints "error
  // engine_install_failed -", with "-" standing for its null error_detail.
  EXPECT_EQ(diagnostic_text(in),
            "TRAKO KOVI DJ — diagnóstico\n"
            "Versión: 0.2.2\n" +
                build_line() +
                "Fecha: 2025-03-07 09:05:01Z (UTC)\n"
                "Ajustes: reportes de errores no, ayudar a mejorar sí\n"
                "\n"
                "Equipo:\n"
                "dispositivo: cpu (CPU) | gpu: Tesla T4 | torch: 2.3.1 | cuda: false | directml: false | ffmpeg: true | "
                "python: true | worker: true | modelos: roformer true, karaoke false, drumsep false\n"
                "Listo · Procesamiento local en CPU. No necesitas configurar nada.\n"
                "\n"
                "Errores recientes:\n"
                "- [2025-03-06 21:00:00Z] login: network_error\n"
                "- [2025-03-06 21:00:05Z] separation_start: <ruta>\n"
                "\n"
                "Datos del equipo:\n"
                "Sistema: Debian GNU/Linux 12 (compilación 6.1.0-18-amd64) x86_64\n"
                "Procesador: AMD EPYC 7B13 · 4 núcleos · 8 hilos\n"
                "Memoria: 32000 MB en total, - libre\n"
                "Tarjeta gráfica: Tesla T4 · VRAM 15360 MB · controlador -\n"
                "Tarjeta gráfica: llvmpipe · VRAM - · controlador -\n"
                "Disco libre: datos de la app -, carpeta de salida -\n"
                "Instalación: motor cpu · paquetes: engine-cpu, model-htdemucs\n"
                "\n"
                "Últimos trabajos:\n"
                "- 2025-03-06 22:00:00Z · código AB12CD34 · separation · modo fast · 4 stems · cpu · 65000 ms · bien · "
                "etapas: load 1500 ms, separate 60000 ms\n"
                "- 2025-03-06 22:00:00Z · código - · separation · modo kit_dj · - stems · cpu · 3000 ms · cancelada · "
                "etapas: -\n"
                "- - · código - · engine_install · modo - · - stems · - · 1234 ms · error engine_install_failed - · "
                "etapas: -\n");
}

// An install object whose engine_variant is null and whose package list is empty still gets a
// line, with "-" for both values.
TEST(DiagnosticText, AnInstallWithoutPackagesShowsAHyphen) {
  DiagnosticInputs in;
  in.tools = cpu_tools();
  in.report = Json{{"runtime", {{"install", {{"engine_variant", nullptr}, {"packages", Json::array()}}}}}};
  // The newlines on both sides make the search match the whole line.
  EXPECT_NE(diagnostic_text(in).find("\nInstalación: motor - · paquetes: -\n"), std::string::npos);
  // A null install drops the Instalación line altogether, unlike the empty-object case above.
  in.report = Json{{"runtime", {{"install", nullptr}}}};
  EXPECT_EQ(diagnostic_text(in).find("Instalación"), std::string::npos);
}

// Null prints as "-", strings print without quotes, and objects print compactly with their keys in
// sorted order.
TEST(JsonText, WritesEachKindOfValue) {
  EXPECT_EQ(json_text(Json()), "-");
  EXPECT_EQ(json_text(Json("texto")), "texto");
  EXPECT_EQ(json_text(Json(42)), "42");
  EXPECT_EQ(json_text(Json(-3)), "-3");
  EXPECT_EQ(json_text(Json(true)), "true");
  EXPECT_EQ(json_text(Json::parse(R"({"b":1,"a":[1,"x"]})")), R"({"a":[1,"x"],"b":1})");
}

// --- Folders -------------------------------------------------------------------

struct UserDirCase {
  // Suffix for the generated test name.
  const char* name;
  // The full content of a user-dirs file, as the parser receives it.
  const char* text;
  // nullopt means the entry must be rejected; an empty string means the home folder itself.
  std::optional<std::string> dir;  // relative to the home folder unless absolute
};

class UserDirEntry : public testing::TestWithParam<UserDirCase> {};

TEST_P(UserDirEntry, ReadsTheDownloadFolderAsTheDesktopWritesIt) {
  const fs::path home = "/home/marta";
  // The parser looks up XDG_DOWNLOAD_DIR in the text and resolves a "$HOME/" prefix against the
  // given home.
  auto dir = platform::user_dir_entry(GetParam().text, "XDG_DOWNLOAD_DIR", home);
  if (!GetParam().dir) {
    // The streamed message is evaluated only when the expectation fails, which is exactly when dir
    // holds a value, so dereferencing it is fine.
    EXPECT_FALSE(dir) << *dir;
  } else {
    ASSERT_TRUE(dir) << GetParam().text;
    // The empty case compares with home itself, because home / "" would add a trailing separator
    // and no longer compare equal.
    EXPECT_EQ(*dir, GetParam().dir->empty() ? home : home / *GetParam().dir);
  }
}

// Accepted forms are a "$HOME/" prefix or an absolute path inside double quotes, with blanks
// around "=" and backslash-escaped quotes allowed. Comments, longer keys, unquoted values, other
// relative values and an unclosed quote are all rejected. The lambda names each instance after its
// name field.
INSTANTIATE_TEST_SUITE_P(
    Files, UserDirEntry,
    testing::Values(UserDirCase{"RelativeToHome", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
                                "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n",
                                "Descargas"},
                    UserDirCase{"Absolute", "XDG_DOWNLOAD_DIR=\"/srv/descargas\"", "/srv/descargas"},
                    UserDirCase{"BlanksAndEscapes", "  XDG_DOWNLOAD_DIR = \"$HOME/Mis \\\"descargas\\\"\"", "Mis \"descargas\""},
                    UserDirCase{"HomeItself", "XDG_DOWNLOAD_DIR=\"$HOME/\"", ""},
                    UserDirCase{"Comment", "#XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"", std::nullopt},
                    UserDirCase{"LongerKey", "XDG_DOWNLOAD_DIRS=\"$HOME/Descargas\"", std::nullopt},
                    UserDirCase{"Unquoted", "XDG_DOWNLOAD_DIR=$HOME/Descargas", std::nullopt},
                    UserDirCase{"NeitherForm", "XDG_DOWNLOAD_DIR=\"Descargas\"", std::nullopt},
                    UserDirCase{"Unclosed", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a user-dirs file the result falls back to home/Downloads. Once a file exists under
// home/.config, its entry wins.
TEST(DownloadsDir, FromTheUserDirsFileElseTheHomeFoldersDownloads) {
  TempTree t;
  const fs::path home = t / "home";
  const platform::Environment plain{{"HOME", home.string()}};
  EXPECT_EQ(platform::downloads_dir(home, plain), home / "Downloads");
  t.write("home/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n");
  EXPECT_EQ(platform::downloads_dir(home, plain), home / "Descargas");
  t.write("config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  // This environment has no HOME, yet the entry resolves because it is absolute and the config
  // folder is taken from XDG_CONFIG_HOME.
  EXPECT_EQ(platform::downloads_dir(home, platform::Environment{{"XDG_CONFIG_HOME", (t / "config").string()}}),
            fs::path("/srv/dl"));
  // A relative XDG_CONFIG_HOME is ignored.
  EXPECT_EQ(platform::downloads_dir(home, platform::Environment{{"XDG_CONFIG_HOME", "config"}}), home / "Descargas");
}

// The folder comes from HOME in the given environment, with Downloads appended.
TEST(DiagnosticFolder, IsTheDownloadsFolderWhenAHomeIsKnown) {
  EXPECT_EQ(*account_cmds::diagnostic_folder(platform::Environment{{"HOME", "/home/marta"}}),
            fs::path("/home/marta/Downloads"));
  // Without HOME the user database still names a home folder.
  auto fallback = account_cmds::diagnostic_folder(platform::Environment{});
  ASSERT_TRUE(fallback);
  // The prefix check allows for the downloads folder lying beneath the home folder named by the
  // password database.
  EXPECT_TRUE(fallback->string().starts_with(::getpwuid(::getuid())->pw_dir)) << *fallback;
}

// Names are tried as trako-kovi-diagnostico-<secs>.txt, then -2, -3 and so on. Any existing entry
// is skipped, symlinks included.
TEST(WriteNewDiagnostic, NeverReplacesOrFollowsWhatIsAlreadyThere) {
  TempTree t;
  const fs::path victim = t.write("victim.txt", "keep me");
  // A file and a link planted under the first two names of this second.
  t.write("dl/trako-kovi-diagnostico-100.txt", "older diagnostic");
  // If the writer followed this link it would overwrite victim.txt; the checks below show that it
  // leaves victim.txt alone.
  fs::create_symlink(victim, t / "dl/trako-kovi-diagnostico-100-2.txt");
  auto path = account_cmds::write_new_diagnostic(t / "dl", 100, "texto");
  ASSERT_TRUE(path) << path.error().message;
  // The plain name is taken by a file and -2 by the link, so -3 is the first free name.
  EXPECT_EQ(*path, t / "dl/trako-kovi-diagnostico-100-3.txt");
  EXPECT_EQ(*util::read_file(*path, 100), "texto");
  EXPECT_EQ(*util::read_file(victim, 100), "keep me");
  EXPECT_EQ(*util::read_file(t / "dl/trako-kovi-diagnostico-100.txt", 100), "older diagnostic");

  auto fresh = account_cmds::write_new_diagnostic(t / "dl", 101, "x");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->filename(), "trako-kovi-diagnostico-101.txt");
  // A missing target folder is an error here, although the command itself creates its downloads
  // folder.
  EXPECT_FALSE(account_cmds::write_new_diagnostic(t / "missing", 102, "x"));
}

// --- The command, as the app runs it ------------------------------------------------

TEST(ExportDiagnosticCommand, WritesACleanTextIntoTheDownloadsFolder) {
  // Runs the real executable with an isolated HOME, PATH and engine home. The stored account holds
  // personal paths and an email that the output must not contain.
  TempTree t;
  // A user whose name shows in the home folder, with errors and jobs that
  // were stored before cleaning existed.
  const fs::path home = t / "home/marta.lopez";
  const std::string email = "marta.lopez@example.com";
  t.write("home/marta.lopez/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n");
  AccountFile f;
  f.device_fingerprint = "fp-0123456789abcdef";
  f.analytics_id = "an-0123456789abcdef";
  f.email = email;
  f.dj_name = "DJ Marta";
  f.last_state = AccountState{true, email, "DJ Marta"};
  // The paths here contain the user name and a folder under home. The whole path, down to the file
  // name with its space, is expected to become "<ruta>", and the email to become "<correo>".
  f.recent_errors = {"[2025-03-06 21:00:00Z] separation_start: no se pudo leer " + home.string() +
                         "/Música/mi canción.mp3",
                     "[2025-03-06 21:00:05Z] login: cuenta " + email + " bloqueada"};
  RecentJob ok;
  ok.code = "AB12CD34";
  ok.at = 1741298400;
  ok.kind = "separation";
  ok.mode = "fast";
  ok.stems = 4;
  ok.device = "cpu";
  ok.duration_ms = 65000;
  ok.ok = true;
  ok.stages = {{"load", 1500}, {"separate", 60000}};
  // Code, mode, stems and device are left unset, and each prints "-". error_detail carries a
  // personal path.
  RecentJob failed;
  failed.at = 1741298500;
  failed.kind = "export_mix";
  failed.duration_ms = 20;
  failed.error_code = "export_mix_failed";
  failed.error_detail = "no se pudo escribir " + home.string() + "/Música/mezcla.wav";
  // Jobs are stored oldest first, but the output lists them newest first.
  f.recent_jobs = {ok, failed};
  // The account file sits under the HOME passed to the child, which is where the command looks for
  // it.
  Account stored(home / ".local/share/com.kovidj.trakokovi/account.json", f);
  ASSERT_TRUE(stored.save_now().ok());

  util::SpawnOptions options;
  options.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                         "TRAKO_ENGINE_HOME=" + (t / "engine home").string()};
  // The timestamps on either side of the run bound the seconds in the file name checked below.
  const std::uint64_t before = now_unix_secs();
  auto ran = util::run_captured(std::vector<std::string>{TRAKO_INVOKE_EXE, "export_diagnostic", "{}"}, options, 180s);
  const std::uint64_t after = now_unix_secs();
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;
  // The command prints JSON on stdout whose "reply" is the written path.
  const fs::path path = util::read_json(ran->out)->at("reply").get<std::string>();
  // Only .config existed under home, so the command itself created the Descargas folder.
  EXPECT_EQ(path.parent_path(), home / "Descargas") << "created when missing";
  std::smatch m;
  const std::string name = path.filename().string();
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(trako-kovi-diagnostico-(\d+)\.txt)"))) << name;
  EXPECT_GE(std::stoull(m[1]), before);
  EXPECT_LE(std::stoull(m[1]), after);

  const std::string text = *util::read_file(path, 1 << 20);
  // The text goes to stdout so it can be inspected when an expectation fails.
  std::cout << text;
  EXPECT_TRUE(text.starts_with("TRAKO KOVI DJ — diagnóstico\nVersión: 0.2.2\n"));
  // The stored account sets no consents, so the defaults print reports "sí" and help "no".
  EXPECT_NE(text.find("\nAjustes: reportes de errores sí, ayudar a mejorar no\n"), std::string::npos);
  EXPECT_NE(text.find("\n- [2025-03-06 21:00:00Z] separation_start: no se pudo leer <ruta>\n"), std::string::npos);
  EXPECT_NE(text.find("\n- [2025-03-06 21:00:05Z] login: cuenta <correo> bloqueada\n"), std::string::npos);
  // Newest job first.
  const std::string jobs = text.substr(text.find("\nÚltimos trabajos:\n"));
  // The failed job is 100 s after the successful one, so it prints as 22:01:40Z and comes first.
  // Its error detail has the path cleaned to "<ruta>".
  EXPECT_EQ(jobs,
            "\nÚltimos trabajos:\n"
            "- 2025-03-06 22:01:40Z · código - · export_mix · modo - · - stems · - · 20 ms · "
            "error export_mix_failed no se pudo escribir <ruta> · etapas: -\n"
            "- 2025-03-06 22:00:00Z · código AB12CD34 · separation · modo fast · 4 stems · cpu · 65000 ms · bien · "
            "etapas: load 1500 ms, separate 60000 ms\n");
  // What grep would look for.
  for (const std::string& personal : {home.string(), std::string("marta.lopez"), email, std::string("Música")})
    EXPECT_EQ(text.find(personal), std::string::npos) << personal;
}

}  // namespace
}  // namespace account
