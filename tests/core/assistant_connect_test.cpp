// SPDX-License-Identifier: MIT
#include "mcp/connect/assistants.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <ostream>
#include <vector>

#include "lib/command_table.h"
#include "mcp/connect/cleanup.h"
#include "temp_tree.h"

namespace mcp::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Environment;
using platform::HostOs;
using testutil::slurp;
using testutil::TempTree;

const fs::path kExe = "/Applications/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi";

class Assistants : public testing::Test {
 protected:
  // Fills HOME and PATH with folders inside the tree unless the caller's env already sets them, so
  // a test that passes only CODEX_HOME still gets a home; t / "sys" goes in as the third argument,
  // and tests populate it with Applications and opt/homebrew paths.
  platform::AssistantPlaces places(HostOs os = HostOs::macos, Environment env = {}) {
    if (!env.contains("HOME")) env.set("HOME", (t / "home").string());
    if (!env.contains("PATH")) env.set("PATH", (t / "path").string());
    return platform::assistant_places(env, os, t / "sys");
  }
  // The macOS location under HOME; tests that write it strip the tree root plus one separator so
  // that write receives a path relative to the tree.
  fs::path claude_file() const { return t / "home/Library/Application Support/Claude/claude_desktop_config.json"; }
  fs::path codex_file() const { return t / "home/.codex/config.toml"; }
  // Compares the whole connected_status object as compact JSON, so key order matters too; exe
  // defaults to kExe, and passing an error models an executable that cannot be found.
  std::string status(const platform::AssistantPlaces& p, const util::Result<fs::path>& exe = kExe) {
    return connected_status(p, exe).dump();
  }
  TempTree t;
};

// The exact Claude entry that counts as registered: command equal to kExe and args exactly
// ["--mcp"]; the test at 63 shows that one extra member breaks the match.
constexpr std::string_view kClaudeEntry =
    R"({"mcpServers":{"trako-kovi":{"command":"/Applications/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi","args":["--mcp"]}}})";
// Only the table header and command; each test appends its own args line, so the case decides
// whether the entry is complete.
constexpr std::string_view kCodexEntry =
    "[mcp_servers.trako-kovi]\ncommand = \"/Applications/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi\"\n";

// The same registered file reports claudeConfigured while no Claude.app exists under
// sys/Applications, then reports claude instead once the folder appears; the two flags are never
// both true in these results.
TEST_F(Assistants, ClaudeIsConnectedWithItsAppAndConfiguredWithout) {
  // substr drops the root and its separator so write gets a tree-relative path.
  t.write(claude_file().string().substr(t.root().string().size() + 1), kClaudeEntry);
  EXPECT_EQ(status(places()),
            R"({"claude":false,"chatgpt":false,"claudeConfigured":true,"chatgptConfigured":false,)"
            R"("chatgptApp":false,"codex":false,"claudeCode":false})");
  t.mkdir("sys/Applications/Claude.app");
  EXPECT_EQ(status(places()),
            R"({"claude":true,"chatgpt":false,"claudeConfigured":false,"chatgptConfigured":false,)"
            R"("chatgptApp":false,"codex":false,"claudeCode":false})");
}

TEST_F(Assistants, ClaudeEntryWithAnExtraMemberIsNotRegistered) {
  t.write("home/Library/Application Support/Claude/claude_desktop_config.json",
          R"({"mcpServers":{"trako-kovi":{"command":"/Applications/TRAKO KOVI DJ.app/Contents/MacOS/trako-kovi","args":["--mcp"],"env":{}}}})");
  EXPECT_FALSE(claude_registered(claude_file(), kExe.string()));
}

// name labels the case in test output through PrintTo, extra is TOML appended after kCodexEntry,
// and registered is the expected answer.
struct CodexCase {
  const char* name;
  std::string extra;
  bool registered;
};
void PrintTo(const CodexCase& c, std::ostream* os) { *os << c.name; }

class CodexRegistration : public testing::TestWithParam<CodexCase> {};

// Every file starts with a UTF-8 byte order mark, so parsing must accept it. A numeric argument is
// ignored, but a repeated "--mcp" string rejects the entry. A truncated array reads as not
// registered rather than as an error.
TEST_P(CodexRegistration, CountsOnlyTheStringArguments) {
  TempTree t;
  const auto file = t.write("config.toml", std::string("\xEF\xBB\xBF") + std::string(kCodexEntry) + GetParam().extra);
  EXPECT_EQ(codex_registered(file, kExe.string()), GetParam().registered);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodexRegistration,
                         testing::Values(CodexCase{"exact", "args = [\"--mcp\"]\n", true},
                                         CodexCase{"env_and_a_number_allowed", "args = [\"--mcp\", 1]\nenv = {A = \"b\"}\n", true},
                                         CodexCase{"twice", "args = [\"--mcp\", \"--mcp\"]\n", false},
                                         CodexCase{"no_args", "", false},
                                         CodexCase{"not_toml", "args = [\n", false}));

// An existing CODEX_HOME folder without a config.toml replaces the home file: chatgptConfigured
// goes from true to false, although the home file still holds a complete entry.
TEST_F(Assistants, CodexHomeWithoutAFileHidesTheHomeFile) {
  t.write("home/.codex/config.toml", std::string(kCodexEntry) + "args = [\"--mcp\"]\n");
  t.mkdir("codex-home");
  EXPECT_NE(status(places(HostOs::macos)).find(R"("chatgptConfigured":true)"), std::string::npos);
  Environment env({{"CODEX_HOME", (t / "codex-home").string()}});
  EXPECT_NE(status(places(HostOs::macos, env)).find(R"("chatgptConfigured":false)"), std::string::npos);
}

// A codex executable under sys/opt/homebrew/bin alone makes both chatgpt and codex true and clears
// chatgptConfigured for the same registered file; detect_apps reports it for "chatgpt" but not for
// "codex".
TEST_F(Assistants, CodexToolAloneMeansCodexAndChatGpt) {
  t.write("home/.codex/config.toml", std::string(kCodexEntry) + "args = [\"--mcp\"]\n");
  t.write("sys/opt/homebrew/bin/codex");
  EXPECT_EQ(status(places()),
            R"({"claude":false,"chatgpt":true,"claudeConfigured":false,"chatgptConfigured":false,)"
            R"("chatgptApp":false,"codex":true,"claudeCode":false})");
  EXPECT_TRUE(detect_apps(places(), "chatgpt"));
  EXPECT_FALSE(detect_apps(places(), "codex"));
}

// With the executable lookup failing, every flag is false despite a registered Codex file and a
// claude tool on PATH; other_app_setup wraps the lookup message after a fixed Spanish prefix.
TEST_F(Assistants, NoExecutableMeansAllFalse) {
  t.write("home/.codex/config.toml", std::string(kCodexEntry) + "args = [\"--mcp\"]\n");
  t.write("path/claude");
  const util::Result<fs::path> none = util::Error{util::ErrorCode::unavailable, "gone"};
  EXPECT_EQ(status(places(), none),
            R"({"claude":false,"chatgpt":false,"claudeConfigured":false,"chatgptConfigured":false,)"
            R"("chatgptApp":false,"codex":false,"claudeCode":false})");
  auto setup = other_app_setup(none);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().message, "No se encontró la app: gone");
}

// A path with no special characters is still double-quoted in both shell commands, while the JSON
// config carries it bare; the key order of the reply is fixed, as checked at the end.
TEST(OtherAppSetup, TextsForAPlainPath) {
  auto r = other_app_setup(fs::path("/opt/trako/trako-kovi"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["path"], "/opt/trako/trako-kovi");
  EXPECT_EQ((*r)["command"], "\"/opt/trako/trako-kovi\" --mcp");
  EXPECT_EQ((*r)["config"], R"({"mcpServers":{"trako-kovi":{"command":"/opt/trako/trako-kovi","args":["--mcp"]}}})");
  EXPECT_EQ((*r)["claudeCode"], "claude mcp add --scope user trako-kovi -- \"/opt/trako/trako-kovi\" --mcp");
  const std::string instructions = (*r)["instructions"];
  EXPECT_TRUE(instructions.starts_with("Conecta TRAKO KOVI DJ contigo como servidor MCP local (stdio). TRAKO es "
                                       "una app de mi equipo que separa canciones en pistas.\n\nNombre: trako-kovi\n"
                                       "Comando: /opt/trako/trako-kovi\nArgumento: --mcp\n\nEn formato JSON:\n"
                                       R"({"mcpServers":{"trako-kovi":{"command":"/opt/trako/trako-kovi","args":["--mcp"]}}})"
                                       "\n\nSi puedes cambiar"))
      << instructions;
  EXPECT_TRUE(instructions.ends_with("y dime qué tipos de separación hay.\n\nMás información: https://kovidj.com/trako/ia"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  // items() walks the ordered object, so this pins the insertion order of the five keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "instructions", "command", "config", "claudeCode"}));
}

// The double quotes are backslash-escaped inside the JSON config, while the shell command switches
// to single quotes so that $HOME and the quotes stay literal.
TEST(OtherAppSetup, PathWithAQuoteIsEscapedInJsonAndQuotedForTheShell) {
  auto r = other_app_setup(fs::path("/x/My \"DJ\" $HOME/trako-kovi"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["config"], R"({"mcpServers":{"trako-kovi":{"command":"/x/My \"DJ\" $HOME/trako-kovi","args":["--mcp"]}}})");
  EXPECT_EQ((*r)["command"], "'/x/My \"DJ\" $HOME/trako-kovi' --mcp");
}

// A space or a single quote keeps double quotes. A double quote, "!", a backslash or a backtick
// forces single quotes, and an embedded single quote is then written as '\'' (close, escaped
// quote, reopen), as the third case shows.
TEST(ShellQuote, DoubleQuotesUnlessSomethingInsideIsSpecial) {
  EXPECT_EQ(shell_quote("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(shell_quote("/a'b"), "\"/a'b\"");
  EXPECT_EQ(shell_quote("/a\"b'c"), "'/a\"b'\\''c'");
  EXPECT_EQ(shell_quote("/a!b"), "'/a!b'");
  EXPECT_EQ(shell_quote("/a\\b`c"), "'/a\\b`c'");
}

// The reply holds path, backup, already and installed in that order, and the stamp 99 becomes the
// backup suffix. A second call finds the entry present, reports already and makes no backup. For
// chatgpt with no file, the file is created without a backup, and installed is false because
// nothing marks that assistant as present.
TEST_F(Assistants, ConnectRepliesWithPathBackupAlreadyInstalled) {
  t.write("home/Library/Application Support/Claude/claude_desktop_config.json", "{}");
  t.mkdir("home/Applications/Claude.app");
  auto r = connect(places(), "claude", kExe, 99);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->dump(), util::OrderedJson({{"path", claude_file().string()},
                                          {"backup", claude_file().string() + ".backup-99"},
                                          {"already", false},
                                          {"installed", true}})
                           .dump());
  auto again = connect(places(), "claude", kExe, 100);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["already"], true);
  EXPECT_TRUE((*again)["backup"].is_null());

  auto codex = connect(places(), "chatgpt", kExe, 99);
  ASSERT_TRUE(codex.ok()) << codex.error().message;
  EXPECT_EQ((*codex)["path"], codex_file().string());
  EXPECT_TRUE((*codex)["backup"].is_null());
  EXPECT_EQ((*codex)["installed"], false);
  EXPECT_TRUE(codex_registered(codex_file(), kExe.string()));
}

// Configuration files that are links into a dotfiles folder, as dotfile
// managers make them: connecting edits the files they lead to, and so does
// the uninstall cleanup; the links stay links, the backups lie beside them.
// A link that leads nowhere is left as it is, and the text says why.
TEST_F(Assistants, LinkedConfigurationFilesAreEditedWhereTheyLeadAndStayLinks) {
  const fs::path claude_real = t.write("dotfiles/claude.json", R"({"theme":"dark"})");
  const fs::path codex_real = t.write("dotfiles/codex.toml", "model = \"o3\"\n");
  fs::create_directories(claude_file().parent_path());
  fs::create_directories(codex_file().parent_path());
  fs::create_symlink(claude_real, claude_file());
  fs::create_symlink("../../dotfiles/codex.toml", codex_file());  // relative, as stow makes them

  // Both targets use stamp 42, and each must report a fresh write through its link.
  for (const char* target : {"claude", "chatgpt"}) {
    auto r = connect(places(), target, kExe, 42);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)["already"], false);
  }
  for (const fs::path& link : {claude_file(), codex_file()}) {
    EXPECT_TRUE(fs::is_symlink(link)) << link;
    EXPECT_TRUE(fs::exists(link.string() + ".backup-42")) << "the backup lies beside the link";
  }
  EXPECT_NE(slurp(claude_real).find("\"trako-kovi\""), std::string::npos);
  // The earlier member survives, and the space after the colon shows the file is rewritten as
  // formatted JSON, not copied as compact text.
  EXPECT_NE(slurp(claude_real).find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_TRUE(codex_registered(codex_real, kExe.string()));
  // The backup holds the original bytes read through the link.
  EXPECT_EQ(slurp(claude_file().string() + ".backup-42"), R"({"theme":"dark"})");

  // The uninstall cleanup takes the entries out the same way.
  CleanupInputs in;
  // Only HOME is set; the two config paths are given explicitly as the links themselves.
  in.env = Environment({{"HOME", (t / "home").string()}});
  in.claude_config = claude_file();
  in.codex_config = codex_file();
  in.stamp = 43;
  // An empty Messages list means the cleanup had nothing to report.
  EXPECT_EQ(run_cleanup(in), Messages{});
  EXPECT_TRUE(fs::is_symlink(claude_file()) && fs::is_symlink(codex_file()));
  EXPECT_EQ(slurp(claude_real).find("trako-kovi"), std::string::npos);
  EXPECT_FALSE(codex_registered(codex_real, kExe.string()));
  // Removing the table returns the Codex file byte for byte to its text before connecting.
  EXPECT_EQ(slurp(codex_real), "model = \"o3\"\n");

  // Leading nowhere: nothing is written, and the text names both ends.
  fs::remove(claude_real);
  // With the link target removed, connect must fail before writing, and the message names both the
  // link and where it leads.
  auto dangling = connect(places(), "claude", kExe, 44);
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().message, "No se modificó " + claude_file().string() + ": es un enlace a " +
                                          claude_real.string() +
                                          ", que no existe. Corrige el enlace o bórralo y vuelve a intentarlo.");
  EXPECT_TRUE(fs::is_symlink(claude_file()));
  EXPECT_FALSE(fs::exists(claude_real));
}

// The unknown-target message is plain English while the others are Spanish; the executable check
// runs before any file is created, as the last assertion shows.
TEST_F(Assistants, ConnectFailures) {
  auto unknown = connect(places(), "codex", kExe, 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "unknown target codex");
  // Built without places(), so HOME is absent and both targets lose their folder.
  const auto homeless = platform::assistant_places(Environment(), HostOs::macos, t / "sys");
  EXPECT_EQ(connect(homeless, "claude", kExe, 1).error().message, "No se encontró la carpeta de Claude.");
  EXPECT_EQ(connect(homeless, "chatgpt", kExe, 1).error().message, "No se encontró tu carpeta de usuario.");
  const util::Result<fs::path> none = util::Error{util::ErrorCode::unavailable, "No such file or directory"};
  EXPECT_EQ(connect(places(), "claude", none, 1).error().message,
            "No se encontró la app: No such file or directory");
  EXPECT_FALSE(fs::exists(claude_file()));
}

// Runs `call` on a thread of its own. A call still blocked on a FIFO after
// the deadline is freed by a writer opening it, so a failing test ends.
template <class F>
auto within_deadline(const std::vector<fs::path>& fifos, F call) {
  // launch::async forces a separate thread, so wait_for can time out while call is blocked.
  auto answer = std::async(std::launch::async, call);
  // in_time is taken before any unblocking, so a call freed only by the writers below still fails
  // the test.
  const bool in_time = answer.wait_for(10s) == std::future_status::ready;
  // A non-blocking write open succeeds only when a reader is waiting on the FIFO; opening and
  // closing it lets that reader return, and the loop repeats until call finishes.
  while (answer.wait_for(50ms) != std::future_status::ready)
    for (const auto& fifo : fifos)
      if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  EXPECT_TRUE(in_time) << "blocked on a FIFO";
  // get also rethrows anything call threw.
  return answer.get();
}

// Both config paths are FIFOs: connect must refuse each without blocking and leave it in place,
// and status must read all false.
TEST_F(Assistants, AFifoInPlaceOfEitherFileIsRefusedAtOnce) {
  const std::vector<fs::path> fifos = {claude_file(), codex_file()};
  for (const fs::path& file : fifos) {
    fs::create_directories(file.parent_path());
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  }
  for (const auto& [target, file] : {std::pair{"claude", claude_file()}, std::pair{"chatgpt", codex_file()}}) {
    auto r = within_deadline(fifos, [&] { return connect(places(), target, kExe, 5); });
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().message, "No se modificó " + file.string() +
                                     ": el archivo no se puede leer (no es un archivo normal). Corrígelo o muévelo "
                                     "y vuelve a intentarlo.");
    EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo) << "left in place";
  }
  const std::string got = within_deadline(fifos, [&] { return status(places()); });
  EXPECT_EQ(got, R"({"claude":false,"chatgpt":false,"claudeConfigured":false,"chatgptConfigured":false,)"
                 R"("chatgptApp":false,"codex":false,"claudeCode":false})");
  // The FIFO must be the only entry left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(claude_file().parent_path()), fs::directory_iterator()), 1)
      << "no backup, no temporary file";
}

// Sets the process's umask for one test.
class Umask {
 public:
  // umask returns the previous mask, which the destructor restores; the mask is process-wide, so
  // it applies to every thread while the object lives.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

struct ModeCase {
  const char* target;
  mode_t mode;
};
// Prints the mode in octal so a failing case reads as, for example, claude 600.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.target << " " << std::oct << c.mode; }

// Combines the fixture's temporary tree with a ModeCase parameter.
class RewriteMode : public Assistants, public testing::WithParamInterface<ModeCase> {};

TEST_P(RewriteMode, TheFileAndItsBackupKeepThePermissionsWhateverTheUmask) {
  const Umask mask(022);  // would take 0666 down to 0644
  const bool claude = std::string_view(GetParam().target) == "claude";
  const fs::path file = claude ? claude_file() : codex_file();
  // Each target gets minimal valid content of its own format, so connect rewrites it and makes a
  // backup.
  t.write(file.string().substr(t.root().string().size() + 1), claude ? "{}" : "a = 1\n");
  ASSERT_EQ(::chmod(file.c_str(), GetParam().mode), 0);
  auto r = connect(places(), GetParam().target, kExe, 77);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE((*r)["backup"].is_string());
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  const auto mode_of = [](const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(file), GetParam().mode);
  // The backup path comes from the reply, so this checks the file connect actually made.
  EXPECT_EQ(mode_of((*r)["backup"].get<std::string>()), GetParam().mode);
  EXPECT_TRUE(claude ? claude_registered(file, kExe.string()) : codex_registered(file, kExe.string()));
}

INSTANTIATE_TEST_SUITE_P(Modes, RewriteMode,
                         testing::Values(ModeCase{"claude", 0666}, ModeCase{"claude", 0600},
                                         ModeCase{"chatgpt", 0666}, ModeCase{"chatgpt", 0600}),
                         [](const auto& info) {
                           // Produces names such as claude_666 and chatgpt_600.
                           return fmt::format("{}_{:o}", info.param.target, info.param.mode);
                         });

TEST(McpCommands, RowsThatReadTheFilesRunAsTasksAndTheTargetMustBeText) {
  // A read of an assistant's file may block; the window's thread must not.
  for (const char* name : {"mcp_connect", "mcp_connected_status"}) {
    // Both rows read assistant files, and the comment above requires them to run as tasks.
    const auto* row = lib::command_table().find(name);
    ASSERT_TRUE(row) << name;
    EXPECT_EQ(row->runs, lib::CommandRuns::task) << name;
  }
  const auto* setup = lib::command_table().find("mcp_other_app_setup");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->runs, lib::CommandRuns::direct);
  // An empty state is enough, since argument checking fails before the command body could use it.
  lib::ManagedState empty;
  auto missing = lib::run_command(empty, "mcp_connect", util::OrderedJson::object());
  // The outer value must be present, meaning the command was found and ran, and the inner result
  // must be a failure.
  ASSERT_TRUE(missing && !*missing);
  EXPECT_EQ(missing->error().message,
            "invalid args `target` for command `mcp_connect`: command mcp_connect missing required key target");
  // An integer target is rejected by type, not coerced to text.
  auto number = lib::run_command(empty, "mcp_connect", util::OrderedJson({{"target", 5}}));
  ASSERT_TRUE(number && !*number);
  EXPECT_EQ(number->error().message, "invalid args `target` for command `mcp_connect`: invalid type: integer `5`, "
                                     "expected a string");
}

}  // namespace
}  // namespace mcp::connect
