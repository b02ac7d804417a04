// SPDX-License-Identifier: MIT
// Download throughput of the engine installer against the curl CLI: the
// service's stand-in serves a 512 MiB file on 127.0.0.1, and
// stream_to_part_file and `curl -s -o` each fetch it into a file on the same
// disk, alternating three times; the better time of each counts. Reports
// the ratio measured in this one run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/download.h"
#include "engine/package.h"
#include "temp_dir.h"
#include "timing.h"
#include "util/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr double kGoal = 0.8;  // at least this × curl's speed
constexpr std::uint64_t kFileBytes = 512ull << 20;

void write_file(const fs::path& p) {
  // The buffer is filled with a xorshift sequence, eight bytes at a time, so the file does not
  // consist of zero runs; the same block is then written over and over.
  std::string block(8u << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&block[i], &x, 8);
  }
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Writes the 8 MiB block until kFileBytes is reached: 512 MiB / 8 MiB = 64 writes. Any short
  // write throws.
  for (std::uint64_t written = 0; written < kFileBytes; written += block.size())
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) throw std::runtime_error("write");
  ::close(fd);
}

// The stand-in, stopped when this goes out of scope.
class Standin {
 public:
  Standin(const fs::path& dir, const fs::path& files) {
    util::SpawnOptions o;
    o.out = util::Stdio::pipe;
    o.in = util::Stdio::null;
    auto child = util::Child::spawn(std::vector<std::string>{TRAKO_TEST_PYTHON, TRAKO_SERVICE_STANDIN, "--dir",
                                                             dir.string(), "--files", files.string()},
                                    o);
    if (!child) throw std::runtime_error("stand-in: " + child.error().message);
    child_.emplace(std::move(*child));
    std::string line;
    const int fd = child_->stdout_pipe().get();
    // Reads in 128-byte pieces until a newline appears. Each wait allows 20 s; a timeout or end of
    // file throws rather than hanging.
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) throw std::runtime_error("stand-in: no port");
      char buf[128];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("stand-in ended");
      line.append(buf, static_cast<std::size_t>(n));
    }
    // Skips the first five characters of the line and parses the rest as the port number.
    port = std::stoi(line.substr(5));
  }
  ~Standin() {
    (void)child_->send_signal(SIGTERM);
    (void)child_->wait();
  }
  int port = 0;

 private:
  std::optional<util::Child> child_;
};



}  // namespace

int main() try {
  bench::TempDir tmp;
  fs::create_directories(tmp.path / "files");
  fs::create_directories(tmp.path / "standin");
  write_file(tmp.path / "files" / "pack.zip");
  // The reference digest is taken from the source file once. Every downloaded copy is compared
  // against it.
  const std::string expected = *engine::sha256_file(tmp.path / "files" / "pack.zip");
  Standin standin(tmp.path / "standin", tmp.path / "files");
  const std::string url = fmt::format("http://127.0.0.1:{}/files/pack.zip", standin.port);

  engine::DownloadClientSettings settings;
  settings.user_agent = "trako-kovi/bench";
  const engine::DownloadClient client = engine::package_client(settings);
  lib::DownloadControl control;
  const fs::path ours = tmp.path / "ours.part";
  const fs::path theirs = tmp.path / "curl.out";

  // The large starting value makes the first round's time become the best through std::min.
  double best_ours = 1e9, best_curl = 1e9;
  for (int round = 0; round < 3; ++round) {
    // curl runs first in each round and stream_to_part_file second. Both fetch the same file back
    // to back, three times.
    best_curl = std::min(best_curl, bench::seconds([&] {
      util::SpawnOptions o;
      auto r = util::run_captured(std::vector<std::string>{"curl", "-s", "-f", "-o", theirs.string(), url}, o,
                                  std::chrono::hours(1));
      if (!r || !r->status.success()) throw std::runtime_error("curl failed");
    }));
    best_ours = std::min(best_ours, bench::seconds([&] {
      const auto r = engine::stream_to_part_file(url, ours, kFileBytes, client, control, {});
      if (r.kind != engine::AttemptOutcome::Kind::complete) throw std::runtime_error("download: " + r.message);
    }));
    // Both copies are hashed every round. A fast but wrong download cannot count.
    if (*engine::sha256_file(ours) != expected || *engine::sha256_file(theirs) != expected)
      throw std::runtime_error("a download differs from the file");
    // The outputs are deleted so that each round writes a new file instead of overwriting one that
    // already exists.
    fs::remove(ours);
    fs::remove(theirs);
  }
  // This is the size in MiB, 512, so the printed MB/s figures are really MiB per second.
  const double mb = static_cast<double>(kFileBytes >> 20);
  // The ratio is curl's time over ours, so above 1 means faster than curl. For example, curl 2.0 s
  // and ours 2.5 s gives 0.80, which just meets kGoal.
  const double ratio = best_curl / best_ours;
  fmt::print("download of a {} MiB file from the loopback stand-in\n", kFileBytes >> 20);
  fmt::print("  stream_to_part_file {:.2f} s ({:.0f} MB/s), curl -s -o {:.2f} s ({:.0f} MB/s)\n", best_ours,
             mb / best_ours, best_curl, mb / best_curl);
  fmt::print("  speed of stream_to_part_file / curl: {:.2f}  (goal >= {}: {})\n", ratio, kGoal, bench::verdict(ratio >= kGoal));
  return 0;
} catch (const std::exception& e) {
  fmt::print(stderr, "download_bench: {}\n", e.what());
  return 1;
}
