// SPDX-License-Identifier: MIT
// What each failure outside a separation leaves in the recent errors of a
// problem report: a Spanish sentence, the system's or a code's words only as
// its detail, and the log line on standard error as it always read.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "account/account.h"
#include "account/http_api.h"
#include "account/sign_in.h"
#include "account_fixture.h"
#include "engine_downloads.h"
#include "lib/app_cmds.h"
#include "lib/command_table.h"
#include "lib/setup.h"
#include "lib/state.h"
#include "platform/environment.h"
#include "temp_tree.h"

namespace lib {
namespace {
namespace fs = std::filesystem;

struct Place {
  testutil::TempTree t;
  fs::path data;
  std::shared_ptr<account::Account> account;
  ManagedState state;
  util::OrderedJson run(std::string_view command, const util::OrderedJson& args) {
    auto r = *run_command(state, command, args);
    EXPECT_FALSE(r.ok()) << command << " was to fail";
    return r ? *r : util::OrderedJson();
  }
};

struct EntryCase {
  const char* name;
  std::function<void(Place&)> fail;
  std::string entry;     // the newest recent error, after its time stamp
  std::string log_line;  // what standard error holds, when the failure is logged
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class RecordedEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(RecordedEntry, IsASpanishSentenceWithTheSystemsWordsAsItsDetail) {
  const EntryCase& c = GetParam();
  Place p;
  p.data = p.t.mkdir("data");
  // account.json under a file: every save of the account is refused, ENOTDIR.
  const fs::path blocked = p.t.write("no-folder", "");
  p.account = std::make_shared<account::Account>(blocked / "account.json", testutil::signed_in_ana());
  p.state.manage(p.account);
  p.state.manage(std::make_shared<account::HttpApi>(testutil::test_api("http://127.0.0.1:9")));

  testing::internal::CaptureStderr();
  c.fail(p);
  const std::string log = testing::internal::GetCapturedStderr();

  const auto errors = p.account->snapshot().recent_errors;
  ASSERT_FALSE(errors.empty());
  const std::string& newest = errors.back();
  EXPECT_EQ(newest.substr(newest.find("] ") + 2), c.entry);
  if (!c.log_line.empty()) {
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  }
}

const std::string kRefusedSave =
    "No se puede escribir en la carpeta «<ruta>»: una parte de esa ruta no es una carpeta. (account write: Not a "
    "directory)";

INSTANTIATE_TEST_SUITE_P(
    Failures, RecordedEntry,
    testing::Values(
        EntryCase{"SettingNotSaved",
                  [](Place& p) { p.run("settings_set", {{"settings", {{"errorReports", true}, {"helpImprove", true}}}}); },
                  "No se pudo guardar el ajuste: " + kRefusedSave, ""},
        EntryCase{"SignOutNotSaved", [](Place& p) { p.run("account_logout", util::OrderedJson::object()); },
                  "No se pudo cerrar la sesión: " + kRefusedSave, ""},
        EntryCase{"BrowserNotOpened", [](Place& p) { p.run("account_login", {{"provider", "google"}}); },
                  "No se pudo iniciar sesión: open_browser_failed: no browser opener", ""},
        EntryCase{"SignInNotPending",
                  [](Place& p) {
                    EXPECT_FALSE(p.account->complete_login(*p.state.try_get<account::HttpApi>(), nullptr, "tk"));
                  },
                  "No se pudo iniciar sesión: oauth_no_pending_login", ""},
        // The bridge file's name taken by a folder of the user's: the log
        // line keeps the step's words; the recent error leads in Spanish.
        EntryCase{"BridgeNotStarted",
                  [](Place& p) {
                    p.t.write("data/mcp-bridge.json/nota.txt", "mine");
                    setup_core(p.state, platform::Environment{{"HOME", p.t.root().string()}}, p.data);
                  },
                  "Los asistentes de IA no podrán conectar con TRAKO: bridge file: Is a directory",
                  "mcp bridge: bridge file: Is a directory"},
        EntryCase{"TrayNotBuilt",
                  [](Place& p) {
                    report_step_failure(p.state, p.data, kTrayStep, kTrayFailedLead,
                                        "the icon pictures cannot be written in " + (p.data / "tray-icons").string());
                  },
                  "No se pudo poner el icono de TRAKO en la bandeja del sistema: the icon pictures cannot be written "
                  "in <ruta>",
                  "tray: the icon pictures cannot be written in "},
        EntryCase{"UpdateNotInstalled",
                  [](Place& p) {
                    updater_log(*p.account, "no se pudo instalar 0.3.0: la firma de la actualización no es válida: "
                                            "signature does not match the message");
                  },
                  "actualizador: no se pudo instalar 0.3.0: la firma de la actualización no es válida: signature "
                  "does not match the message",
                  ""},
        // A failure's kind is a key of the recent jobs too: kept as it is.
        EntryCase{"ExportFailed",
                  [](Place& p) {
                    p.account->record_failed_job("export_mix", std::nullopt, 12,
                                                 "FFmpeg terminó con un error: Invalid argument", {});
                  },
                  "export_mix: FFmpeg terminó con un error: Invalid argument", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lib
