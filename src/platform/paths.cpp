// SPDX-License-Identifier: MIT
#include "platform/paths.h"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <vector>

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

}  // namespace

std::filesystem::path user_data_root(const std::filesystem::path& home) {
#ifdef __APPLE__
  return home / "Library" / "Application Support";
#else
  return home / ".local" / "share";
#endif
}

std::optional<std::filesystem::path> app_data_dir(const Environment& env) {
  auto home = env.get("HOME");
  if (!home || home->empty()) return std::nullopt;
  return user_data_root(*home) / kAppId;
}

std::optional<std::filesystem::path> shell_data_dir(const Environment& env) {
#ifndef __APPLE__
  if (auto xdg = env.get("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / kAppId;
#endif
  return app_data_dir(env);
}

std::filesystem::path temp_dir(const Environment& env) {
  if (auto t = env.get("TMPDIR"); t && !t->empty()) return *t;
#ifdef __APPLE__
  char buf[1024];
  if (const size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf); n > 0 && n <= sizeof buf) return buf;
#endif
  return "/tmp";
}

std::filesystem::path default_engine_home(const std::optional<std::string>& home,
                                          const std::optional<std::string>& override_dir,
                                          const std::filesystem::path& fallback) {
  if (auto o = trimmed(override_dir)) return *o;
  if (auto h = trimmed(home)) return user_data_root(*h) / kEngineHomeName;
  return fallback / kEngineHomeName;
}

std::filesystem::path engine_home(const Environment& env) {
  return default_engine_home(env.get_text("HOME"), env.get_text("TRAKO_ENGINE_HOME"), temp_dir(env));
}

std::filesystem::path jobs_dir(const Environment& env) { return engine_home(env) / "jobs"; }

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
