// SPDX-License-Identifier: MIT
#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/child_process.h"
#include "util/text.h"

extern char** environ;

namespace platform {

namespace {

template <class Entries>
Environment parse_entries(const Entries& entries) {
  std::map<std::string, std::string, std::less<>> vars;
  for (const auto& e : entries) {
    const std::string_view entry(e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries with one name is the one getenv returns.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<Environment>& kept_start() {
  static std::optional<Environment> env;
  return env;
}

}  // namespace

Environment Environment::from_process() {
  std::vector<std::string_view> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return parse_entries(entries);
}

Environment Environment::for_children() { return parse_entries(util::inherited_environment()); }

std::optional<std::string> Environment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::get_text(std::string_view name) const {
  auto v = get(name);
  if (v && !util::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

void Environment::unset(std::string_view name) {
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

util::Result<void> apply_to_process(const EnvChanges& changes) {
  for (const auto& [name, value] : changes) {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0)
      return util::Error{util::ErrorCode::io, fmt::format("setenv {}: {}", name, util::system_error_text(errno))};
  }
  return {};
}

namespace {

constexpr std::string_view kTunables = kTunablesName;
// The web process plays each Studio session's stems through media pipelines
// whose large buffers the C library first maps and gives back on free. Each
// such free raises its mmap threshold (up to 32 MiB), after which the next
// sessions' buffers come from the heap arenas, one per thread that
// allocates, and what they free stays behind as fragments: the process grew
// by a megabyte or two with every session. A fixed threshold keeps those
// buffers mapped, and two arenas keep the fragments few.
constexpr std::string_view kWebHeap = "glibc.malloc.mmap_threshold=131072:glibc.malloc.arena_max=2";

}  // namespace

EnvChanges web_heap_environment(const Environment& env) {
  const std::string now = env.get(kTunables).value_or("");
  if (now.empty()) return {{std::string(kTunables), std::string(kWebHeap)}};
  if (now.find("glibc.malloc.mmap_threshold") != std::string::npos ||
      now.find("glibc.malloc.arena_max") != std::string::npos)
    return {};
  return {{std::string(kTunables), now + ":" + std::string(kWebHeap)}};
}

void keep_start_environment(const Environment& env) {
  kept_start() = env;
  // The user's own value, whatever it holds: one that already names the web
  // view's settings is the user's too, and stays whole.
  util::keep_user_values({{std::string(kTunables), env.get(kTunables)}});
}

Environment restart_environment() {
  if (!kept_start()) return Environment::from_process();
  const Environment now = Environment::from_process();
  Environment env = *kept_start();
  for (const auto& [name, value] : kept_start()->vars())
    if (!now.contains(name)) env.unset(name);
  return env;
}

}  // namespace platform
