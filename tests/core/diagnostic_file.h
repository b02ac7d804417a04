// SPDX-License-Identifier: MIT
// The diagnostic file as the user gets it: the real command, run by the
// test-only runner in a home of the test's that holds a given account file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_tree.h"
#include "util/child_process.h"
#include "util/atomic_file.h"
#include "util/json_read.h"

namespace testutil {

// The text of the diagnostic that export_diagnostic writes for the user
// whose account file is `account_json`; empty, with a failure, when none.
inline std::string exported_diagnostic(TempTree& t, const std::filesystem::path& account_json) {
  namespace fs = std::filesystem;
  const fs::path home = t.mkdir("diagnostic-home");
  const fs::path data = home / ".local/share/com.kovidj.trakokovi";
  fs::create_directories(data);
  fs::copy_file(account_json, data / "account.json", fs::copy_options::overwrite_existing);
  util::SpawnOptions options;
  options.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                         "TRAKO_ENGINE_HOME=" + (t / "diagnostic-engine").string()};
  auto ran = util::run_captured(std::vector<std::string>{TRAKO_INVOKE_EXE, "export_diagnostic", "{}"}, options,
                                std::chrono::seconds(180));
  if (!ran || ran->status.code != 0) {
    ADD_FAILURE() << "export_diagnostic: " << (ran ? ran->out + ran->err : ran.error().message);
    return {};
  }
  const fs::path path = util::read_json(ran->out)->at("reply").get<std::string>();
  auto text = util::read_file(path, 1 << 20);
  if (!text) ADD_FAILURE() << path << ": " << text.error().message;
  return text ? *text : std::string();
}

// The lines of one section of a diagnostic text: those after the line
// `heading` up to the next empty line.
inline std::vector<std::string> diagnostic_section(std::string_view text, std::string_view heading) {
  std::vector<std::string> lines;
  const std::string start = "\n" + std::string(heading) + "\n";
  auto at = text.find(start);
  if (at == std::string_view::npos) return lines;
  at += start.size();
  while (at < text.size() && text[at] != '\n') {
    const auto end = text.find('\n', at);
    lines.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace testutil
