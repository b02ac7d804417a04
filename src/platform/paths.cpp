// SPDX-License-Identifier: MIT
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/text.h"

namespace platform {
namespace {

// A trimmed text, or none when nothing is left.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = util::trim_unicode_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A folder named by a variable counts only as an absolute path: a relative
// one would put the application's files wherever it was started.
std::optional<std::string> absolute(std::optional<std::string> v) {
  if (!v || v->empty() || v->front() != '/') return std::nullopt;
  return v;
}

}  // namespace

std::filesystem::path user_data_root(const std::filesystem::path& home) {
#ifdef __APPLE__
  return home / "Library" / "Application Support";
#else
  return home / ".local" / "share";
#endif
}

std::optional<std::filesystem::path> app_data_dir(const Environment& env) {
  // The assistant process once looked under HOME alone while the
  // application followed XDG_DATA_HOME, so the two never met when it was
  // set: one function now serves both.
#ifndef __APPLE__
  if (auto xdg = absolute(env.get("XDG_DATA_HOME"))) return std::filesystem::path(*xdg) / kAppId;
#endif
  auto home = absolute(env.get("HOME"));
  if (!home) return std::nullopt;
  return user_data_root(*home) / kAppId;
}

util::Result<std::filesystem::path> own_private_folder(const std::filesystem::path& dir) {
  const uid_t me = ::geteuid();
  auto refused = [&](std::string why, int errnum = 0) {
    return util::Error{util::ErrorCode::io, fmt::format("{} is not used: {}", dir.string(), why), errnum};
  };
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refused(util::system_error_text(errno), errno);
  // lstat, not stat: a link would hand the folder's choice to whoever made it.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return refused(util::system_error_text(errno), errno);
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refused("it is not a folder");
  if (st.st_uid != me) return refused(fmt::format("it belongs to another user (uid {})", st.st_uid));
  if ((st.st_mode & 022) != 0 && ::chmod(dir.c_str(), st.st_mode & 07755) != 0)
    return refused(util::system_error_text(errno));
  return dir;
}

util::Result<std::filesystem::path> temp_dir(const Environment& env) {
  if (auto t = absolute(env.get("TMPDIR"))) return std::filesystem::path(*t);
#ifdef __APPLE__
  char buf[1024];
  if (const size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf); n > 0 && n <= sizeof buf)
    return std::filesystem::path(buf);
  return own_private_folder(fmt::format("/tmp/trako-kovi-{}", ::geteuid()));
#else
  // The per-user folder of the login session: owned by the user, mode 0700.
  if (auto run = env.get("XDG_RUNTIME_DIR"); run && !run->empty() && run->front() == '/')
    return std::filesystem::path(*run);
  return own_private_folder(fmt::format("/tmp/trako-kovi-{}", ::geteuid()));
#endif
}

std::filesystem::path default_engine_home(const std::optional<std::string>& home,
                                          const std::optional<std::string>& override_dir,
                                          const std::filesystem::path& fallback) {
  if (auto o = trimmed(override_dir)) return *o;
  if (auto h = trimmed(home)) return user_data_root(*h) / kEngineHomeName;
  return fallback / kEngineHomeName;
}

namespace {

// HOME and TRAKO_ENGINE_HOME as the engine data home reads them: valid
// UTF-8, trimmed, and absolute, else unset.
std::pair<std::optional<std::string>, std::optional<std::string>> engine_home_inputs(const Environment& env) {
  return {absolute(trimmed(env.get_text("HOME"))), absolute(trimmed(env.get_text("TRAKO_ENGINE_HOME")))};
}

}  // namespace

std::filesystem::path engine_home_folder(const Environment& env) {
  const auto [home, override_dir] = engine_home_inputs(env);
  if (home || override_dir) return default_engine_home(home, override_dir, {});
  auto temp = temp_dir(env);
  return default_engine_home(home, override_dir,
                             temp ? *temp : std::filesystem::path(fmt::format("/tmp/trako-kovi-{}", ::geteuid())));
}

util::Result<std::filesystem::path> engine_home(const Environment& env) {
  // A relative value counts as unset, as blanks do: it would put the
  // engine's files wherever the application happened to be started.
  const auto [home, override_dir] = engine_home_inputs(env);
  if (override_dir || home) return default_engine_home(home, override_dir, {});
  // The fallback lies in a temporary folder: the application runs the
  // interpreter it finds there, so the folder must be this user's own.
  auto named = [](util::Error e) {
    e.message = "engine data home: " + e.message;
    return e;
  };
  auto temp = temp_dir(env);
  if (!temp) return named(temp.error());
  std::error_code ec;
  std::filesystem::create_directories(*temp, ec);  // a TMPDIR not made yet; a failure shows below
  auto own = own_private_folder(default_engine_home(home, override_dir, *temp));
  if (!own) return named(own.error());
  return own;
}

util::Result<std::filesystem::path> jobs_dir(const Environment& env) {
  auto home = engine_home(env);
  if (!home) return home.error();
  return *home / "jobs";
}

util::Result<std::filesystem::path> executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0)
    return util::Error{util::ErrorCode::unavailable, "executable path unavailable"};
  std::error_code ec;
  auto p = std::filesystem::canonical(buf.data(), ec);
  if (ec) return util::Error{util::ErrorCode::unavailable, ec.message()};
  return p;
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Error{util::ErrorCode::unavailable, ec.message()};
  return p;
#endif
}

}  // namespace platform
