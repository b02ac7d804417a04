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

}  // namespace platform
