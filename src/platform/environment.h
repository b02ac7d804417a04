// SPDX-License-Identifier: MIT
// The process environment as a value. Start-up reads it once, works out the
// engine and the workers' variables on the copy, and then writes the changes
// back; tests hand in an environment of their own instead.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace platform {

class Environment {
 public:
  Environment() = default;
  explicit Environment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  Environment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  static Environment from_process();
  // This process's environment as a child inherits it: the user's own
  // values where this process set some for the web view alone
  // (util::inherited_environment).
  static Environment for_children();

  // The raw value, whatever its bytes.
  std::optional<std::string> get(std::string_view name) const;
  // The value only when it is valid UTF-8; other bytes count as unset.
  std::optional<std::string> get_text(std::string_view name) const;
  bool contains(std::string_view name) const { return vars_.find(name) != vars_.end(); }

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name);

  // "NAME=value" entries, for a child process.
  std::vector<std::string> entries() const;
  const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// Variables to set in this process, in order.
using EnvChanges = std::vector<std::pair<std::string, std::string>>;

// Sets each variable in this process so that every child inherits it. Must
// run before any other thread exists: setenv is not safe against concurrent
// getenv.
util::Result<void> apply_to_process(const EnvChanges& changes);

inline constexpr std::string_view kTunablesName = "GLIBC_TUNABLES";

// The C library's heap settings for the web view's processes, which inherit
// this process's environment: GLIBC_TUNABLES with a fixed mmap threshold
// and two heap arenas, after any the user set; nothing when the user's own
// already name either. Every other child gets the user's own value
// (keep_start_environment).
EnvChanges web_heap_environment(const Environment& env);

// Keeps the environment the user started this program with, before
// start-up changes anything, and has every child that inherits this
// process's environment get the user's own GLIBC_TUNABLES
// (util::keep_user_values). Once, before any other thread exists.
void keep_start_environment(const Environment& env);

// What a restart of this program runs with: the environment the user
// started it with, less the variables a library has taken out of this
// process's environment since (a launcher's start-up notification id, which
// GTK consumes). This process's own environment when none was kept.
Environment restart_environment();

}  // namespace platform
