// SPDX-License-Identifier: MIT
#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/text.h"

extern char** environ;

namespace platform {

Environment Environment::from_process() {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first of two entries with one name is the one getenv returns.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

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

void drop_web_heap(Environment& env) {
  const auto now = env.get(kTunables);
  if (!now) return;
  const std::string added = ":" + std::string(kWebHeap);
  if (*now == kWebHeap)
    env.unset(kTunables);
  else if (now->size() > added.size() && now->ends_with(added))
    env.set(std::string(kTunables), now->substr(0, now->size() - added.size()));
}

}  // namespace platform
