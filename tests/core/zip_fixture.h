// SPDX-License-Identifier: MIT
// ZIP packages for the unpacking tests, built with Python's zipfile from a
// list of entries (see tests/fixtures/packages/make_zip.py).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_tree.h"
#include "util/child_process.h"
#include "util/json_read.h"

namespace testutil {

// Writes the package `out` from its entries; the entry list goes into
// `scratch` as "<file name>.entries.json".
inline void write_zip(const TempTree& scratch, const std::filesystem::path& out, const util::Json& entries) {
  const auto list = scratch.write(out.filename().string() + ".entries.json", entries.dump());
  const std::vector<std::string> argv{TRAKO_TEST_PYTHON, TRAKO_MAKE_ZIP, out.string(), list.string()};
  auto r = util::run_captured(argv, util::SpawnOptions{}, std::chrono::seconds(60));
  EXPECT_TRUE(r && r->status.success()) << "make_zip.py: " << (r ? r->err : r.error().message);
}

// Writes the package `name` under t from its entries; returns its path.
inline std::filesystem::path make_zip(const TempTree& t, const std::string& name, const util::Json& entries) {
  const auto out = t / name;
  write_zip(t, out, entries);
  return out;
}

}  // namespace testutil
