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

// Writes the package `name` under t from its entries; returns its path.
inline std::filesystem::path make_zip(const TempTree& t, const std::string& name, const util::Json& entries) {
  const auto spec = t.write(name + ".spec.json", entries.dump());
  const auto out = t / name;
  const std::vector<std::string> argv{TRAKO_TEST_PYTHON, TRAKO_MAKE_ZIP, out.string(), spec.string()};
  auto r = util::run_captured(argv, util::SpawnOptions{}, std::chrono::seconds(60));
  EXPECT_TRUE(r && r->status.success()) << "make_zip.py: " << (r ? r->err : r.error().message);
  return out;
}

}  // namespace testutil
