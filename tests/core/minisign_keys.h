// SPDX-License-Identifier: MIT
// A minisign key pair made for one test with the minisign CLI (secret key
// without a password), and signatures made with it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_tree.h"
#include "util/child_process.h"
#include "util/minisign.h"

namespace testutil {

class MinisignKeys {
 public:
  MinisignKeys() {
    run({"minisign", "-G", "-W", "-p", public_path().string(), "-s", secret_path().string()});
    public_file_ = slurp(public_path());
  }

  std::filesystem::path public_path() const { return dir_ / "key.pub"; }
  std::filesystem::path secret_path() const { return dir_ / "key.sec"; }
  // The public-key file's text, and that text as standard base64 (the form
  // the application config holds).
  const std::string& public_file() const { return public_file_; }
  std::string public_base64() const { return util::base64_encode(public_file_); }

  // The signature file's text for `message` (minisign -S, -l for legacy).
  std::string sign(const std::string& message, bool legacy = false,
                   const std::string& trusted_comment = "trusted by the test") const {
    const auto file = dir_.write("message-" + std::to_string(++count_), message);
    const std::string sig = file.string() + ".minisig";
    std::vector<std::string> argv{"minisign", "-S", "-s", secret_path().string(), "-m", file.string(), "-x", sig,
                                  "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return slurp(sig);
  }

 private:
  static void run(const std::vector<std::string>& argv) {
    util::SpawnOptions quiet;
    quiet.out = quiet.err = util::Stdio::null;
    auto r = util::run_captured(argv, quiet, std::chrono::seconds(30));
    if (!r || !r->status.success()) throw std::runtime_error("minisign failed: " + argv[1]);
  }

  TempTree dir_;
  std::string public_file_;
  mutable int count_ = 0;
};

}  // namespace testutil
