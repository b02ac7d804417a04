// SPDX-License-Identifier: MIT
#include "account_cmds/diagnostic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "account/clock.h"
#include "account/diagnostic.h"
#include "engine/installed.h"
#include "engine/preflight.h"
#include "lib/app_info.h"
#include "platform/paths.h"
#include "platform/user_dirs.h"
#include "system_report/system_report.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace account_cmds {
namespace fs = std::filesystem;
namespace {

// Names tried in one second before giving up.
constexpr int kMaxDiagnosticNames = 100;

// Every failure of export_diagnostic carries code io, whatever the underlying code was. Its
// message is the prefix plus the reason, for example "diagnostic folder: no home folder".
util::Error failure(std::string_view prefix, std::string_view reason) {
  return util::Error{util::ErrorCode::io, fmt::format("{}{}", prefix, reason)};
}

// write may take fewer bytes than asked, so the loop resumes after the written part. For 10000
// bytes with a first write of 8192, the next call gets the remaining 1808. An interrupted call is
// simply retried.
util::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Error{util::ErrorCode::io, util::system_error_text(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

util::Json gather_system_report(account::Account& account, const lib::EngineManager& engine,
                                std::optional<util::Json> snapshot, const platform::Environment& env) {
  // The snapshot is moved in. Passing one spares collect its own preflight.
  const system_report::SystemFacts facts =
      system_report::collect(std::move(snapshot), platform::shell_data_dir(env), *engine.app);
  const account::Settings consents = account.consents();
  // The null variant and the empty package list stay when load_installed finds nothing.
  util::Json install = {{"engine_variant", nullptr}, {"packages", util::Json::array()}};
  if (auto installed = engine::load_installed(engine.engine_home)) {
    if (installed->variant) install["engine_variant"] = *installed->variant;
    // Only the package names go into the report; the file entries are dropped.
    for (const auto& [name, file] : installed->files) install["packages"].push_back(name);
  }
  const bool signed_in = account.state().signed_in;
  // The recent jobs are copied out inside with_file, so the report is built from a copy.
  const std::vector<account::RecentJob> recent =
      account.with_file([](account::AccountFile& f) { return f.recent_jobs; });
  return system_report::report_json(facts, lib::kAppVersion, static_cast<std::int64_t>(account::now_unix_secs()),
                                    consents.error_reports, consents.help_improve, install,
                                    util::Json{{"signed_in", signed_in}}, recent);
}

util::Result<fs::path> diagnostic_folder(const platform::Environment& env) {
  // Whenever a home folder is known its Downloads folder can be named, so a
  // Desktop fallback would never be reached.
  if (auto home = platform::home_dir(env)) return platform::downloads_dir(*home, env);
  if (auto data = platform::shell_data_dir(env)) return *data;
  return util::Error{util::ErrorCode::not_found, "no home folder"};
}

util::Result<fs::path> write_new_diagnostic(const fs::path& folder, std::uint64_t now, std::string_view text) {
  const std::string stem = fmt::format("trako-kovi-diagnostico-{}", now);
  for (int n = 1; n <= kMaxDiagnosticNames; ++n) {
    // With now 123 the names tried are "trako-kovi-diagnostico-123.txt", then
    // "trako-kovi-diagnostico-123-2.txt", and so on up to "-100".
    const fs::path path = folder / (n == 1 ? stem + ".txt" : fmt::format("{}-{}.txt", stem, n));
    // A fresh file only: a link or file planted under the name (the
    // Downloads folder is shared with browsers and other programs) is never
    // followed or overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a taken name moves on to the next one. Any other open error ends the export at once.
      if (errno == EEXIST) continue;
      return util::Error{util::ErrorCode::io, util::system_error_text(errno)};
    }
    auto written = write_all(fd, text);
    // A close error replaces the result only when the write itself succeeded, so the first failure
    // is the one reported.
    if (::close(fd) != 0 && written) written = util::Error{util::ErrorCode::io, util::system_error_text(errno)};
    if (!written) {
      ::unlink(path.c_str());
      return written.error();
    }
    return path;
  }
  // All kMaxDiagnosticNames names were taken, so the answer is the system's text for an existing
  // file.
  return util::Error{util::ErrorCode::io, util::system_error_text(EEXIST)};
}

util::Result<std::string> export_diagnostic(account::Account& account, const lib::EngineManager& engine,
                                            const platform::Environment& env) {
  account::DiagnosticInputs in;
  // The preflight runs once here. Its tools feed the text, and its snapshot feeds the report, so
  // the probes are not run a second time.
  in.tools = engine::preflight(*engine.app);
  in.report = gather_system_report(account, engine, engine::tools_snapshot_json(in.tools), env);
  // The same seconds value goes into the text and into the file name, so the two match.
  in.now = account::now_unix_secs();
  in.consents = account.consents();
  in.recent_errors = account.recent_errors_for_report();
  const std::string text = account::diagnostic_text(in);

  auto folder = diagnostic_folder(env);
  if (!folder) return failure("diagnostic folder: ", folder.error().message);
  std::error_code ec;
  // The folder may not exist yet, for example a Downloads folder never created. Creating an
  // existing folder is not an error.
  fs::create_directories(*folder, ec);
  if (ec) return failure("diagnostic folder: ", ec.message());
  auto path = write_new_diagnostic(*folder, in.now, text);
  if (!path) return failure("diagnostic write: ", path.error().message);
  // The path is converted lossily, so a name with non-UTF-8 bytes still comes back as text.
  return util::utf8_lossy(path->string());
}

}  // namespace account_cmds
