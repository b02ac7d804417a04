// SPDX-License-Identifier: MIT
// The engine installer's file work against the usual tools, on data made
// now in a temporary folder (removed at the end):
//   - unpacking a ~500 MB engine-like package (thousands of small sources,
//     hundreds of libraries, a few large blobs, links) with install_package
//     against `unzip -q` of the same archive into a fresh folder;
//   - SHA-256 of a 1 GiB file with sha256_file against `sha256sum`.
// Each side runs twice, alternating; the better time of each counts. Reports
// ratios measured in this one run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

#include "engine/package.h"
#include "temp_dir.h"
#include "timing.h"
#include "util/child_process.h"

namespace {

namespace fs = std::filesystem;

// Met when install_package's best time divided by unzip's best is at most this; for example 6.0 s
// against 5.0 s gives 1.20 and still passes.
constexpr double kUnpackGoal = 1.2;   // at most this × unzip's time
// Speed is compared as sha256sum's time over sha256_file's, so 0.9 lets sha256_file take about
// 1.11 times as long; for example 2.0 s against 2.2 s gives 0.91 and passes.
constexpr double kSha256Goal = 0.9;   // at least this × sha256sum's speed
// One GiB, which write_big_file fills with 16 copies of its 64 MiB block.
constexpr std::uint64_t kHashBytes = 1ull << 30;

// splitmix64: fast, repeatable filler bytes.
struct Bytes {
  // The seed; each next() advances it by a fixed step before mixing, so equal seeds give equal
  // byte streams.
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // `random_share` of the bytes random, the rest a repeating pattern, so
  // that the data compresses like libraries and weights do.
  std::string block(std::size_t size, double random_share) {
    std::string out(size, '\0');
    // The random part is rounded down to whole 8-byte draws so each memcpy fits; for size 1000 and
    // share 0.5, 500 becomes 496 random bytes (62 draws) and bytes 496 to 999 get the pattern.
    const std::size_t random = static_cast<std::size_t>(static_cast<double>(size) * random_share) / 8 * 8;
    for (std::size_t i = 0; i < random; i += 8) {
      const std::uint64_t v = next();
      std::memcpy(&out[i], &v, 8);
    }
    // The pattern is picked by the absolute position i % 8, so it cycles through the eight literal
    // bytes no matter where the random part ends.
    for (std::size_t i = random; i < size; ++i) out[i] = static_cast<char>("\x7f" "ELF\0\0\x01\x02"[i % 8]);
    return out;
  }
  std::string source(std::size_t size) {
    static const char* const words[] = {"def ", "return ", "self", ".value", " = ", "(", ")", ":\n    ", "import ",
                                        "torch", "numpy", " if ", " else ", "None", "\n", "    ", "for ", " in ",
                                        "range", "# comment about the code\n"};
    std::string out;
    while (out.size() < size) out += words[next() % 20];
    return out;
  }
};

// Creates missing parent folders and writes the bytes in one call; a failed open or a short write
// throws.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("write " + p.string());
  ::close(fd);
}

// Standard output is discarded and the run is limited to one hour; it throws unless the command
// started and reported success.
void run(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = std::nullopt) {
  util::SpawnOptions o;
  o.cwd = cwd;
  o.out = util::Stdio::null;
  auto r = util::run_captured(argv, o, std::chrono::hours(1));
  if (!r || !r->status.success()) throw std::runtime_error(argv[0] + " failed");
}


// A runtime-like tree: Python sources, native libraries, large weight-like
// blobs, executables and links.
std::uint64_t make_engine_tree(const fs::path& root) {
  // The fixed seed makes the same tree on every run.
  Bytes gen{42};
  std::uint64_t total = 0;
  auto put = [&](const fs::path& p, const std::string& bytes) {
    write(p, bytes);
    total += bytes.size();
  };
  // 150 × 40 = 6000 source files of 2048 to 16383 bytes each.
  for (int pkg = 0; pkg < 150; ++pkg)
    for (int mod = 0; mod < 40; ++mod)
      put(root / fmt::format("lib/python3.11/site-packages/pkg{}/mod{}.py", pkg, mod), gen.source(2048 + gen.next() % 14336));
  // 400 libraries of 256 KiB to just under 1.5 MiB, half random.
  for (int lib = 0; lib < 400; ++lib)
    put(root / fmt::format("lib/python3.11/site-packages/native/lib{}.so", lib), gen.block(262144 + gen.next() % 1310720, 0.5));
  // Four 100 MiB blobs, three quarters random, which together make up 400 MiB of the tree.
  for (int blob = 0; blob < 4; ++blob)
    put(root / fmt::format("lib/python3.11/site-packages/torch/lib/libtorch_part{}.so", blob), gen.block(100u << 20, 0.75));
  put(root / "bin/python3.11", gen.block(6u << 20, 0.6));
  fs::permissions(root / "bin/python3.11", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
  // Relative targets resolve inside bin, giving the chain python → python3 → python3.11.
  fs::create_symlink("python3.11", root / "bin/python3");
  fs::create_symlink("python3", root / "bin/python");
  return total;
}

void write_big_file(const fs::path& p) {
  Bytes gen{7};
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The block is made once and written 16 times.
  const std::string block = gen.block(64u << 20, 1.0);
  for (std::uint64_t written = 0; written < kHashBytes; written += block.size())
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) throw std::runtime_error("write");
  ::close(fd);
}


}  // namespace

int main() try {
  bench::TempDir tmp;
  const std::uint64_t tree_bytes = make_engine_tree(tmp.path / "src");
  const fs::path zip = tmp.path / "engine-runtime-linux-x86_64.zip";
  // Run from inside src so the archive's entries are relative; -y stores the links as links rather
  // than the files they point to.
  run({"zip", "-q", "-r", "-y", zip.string(), "."}, tmp.path / "src");
  // Only the archive is kept, so the tree's disk use is freed before timing.
  engine::remove_path(tmp.path / "src");
  const auto zip_bytes = fs::file_size(zip);

  // The large start value makes the first measured time replace it in std::min.
  double best_unzip = 1e9, best_ours = 1e9;
  for (int round = 0; round < 2; ++round) {
    const fs::path out = tmp.path / "unzip-out";
    // Each round unpacks into a folder that was removed after the previous round, so unzip never
    // meets existing files.
    best_unzip = std::min(best_unzip, bench::seconds([&] { run({"unzip", "-q", zip.string(), "-d", out.string()}); }));
    engine::remove_path(out);
    const fs::path home = tmp.path / "engine home";
    best_ours = std::min(best_ours, bench::seconds([&] {
      if (auto r = engine::install_package(zip, home, "engine"); !r) throw std::runtime_error(r.error().message);
    }));
    engine::remove_path(home);
  }
  // Below 1 means install_package was faster than unzip.
  const double unpack_ratio = best_ours / best_unzip;
  fmt::print("package unpacking: {} MB archive, {} MB unpacked\n", zip_bytes >> 20, tree_bytes >> 20);
  fmt::print("  install_package {:.2f} s, unzip -q {:.2f} s\n", best_ours, best_unzip);
  fmt::print("  install_package / unzip -q: {:.2f}  (goal <= {}: {})\n", unpack_ratio, kUnpackGoal,
             bench::verdict(unpack_ratio <= kUnpackGoal));
  engine::remove_path(zip);

  const fs::path big = tmp.path / "big.bin";
  write_big_file(big);
  double best_sum = 1e9, best_hash = 1e9;
  std::string ours, theirs;
  for (int round = 0; round < 2; ++round) {
    best_sum = std::min(best_sum, bench::seconds([&] {
      util::SpawnOptions o;
      auto r = util::run_captured(std::vector<std::string>{"sha256sum", big.string()}, o, std::chrono::hours(1));
      if (!r || !r->status.success()) throw std::runtime_error("sha256sum failed");
      // The first 64 characters of sha256sum's output are the hex digest, compared with
      // sha256_file's result after both rounds.
      theirs = r->out.substr(0, 64);
    }));
    best_hash = std::min(best_hash, bench::seconds([&] {
      auto r = engine::sha256_file(big);
      if (!r) throw std::runtime_error(r.error().message);
      ours = *r;
    }));
  }
  // Checked outside the timed parts, so a fast but wrong hash fails the run.
  if (ours != theirs) throw std::runtime_error("the two SHA-256 values differ");
  const double speed_ratio = best_sum / best_hash;
  fmt::print("SHA-256 of a 1 GiB file\n");
  // 1024 divided by seconds gives MiB per second; for example, 2.0 s shows 512.
  fmt::print("  sha256_file {:.2f} s ({:.0f} MB/s), sha256sum {:.2f} s ({:.0f} MB/s)\n", best_hash,
             1024 / best_hash, best_sum, 1024 / best_sum);
  fmt::print("  speed of sha256_file / sha256sum: {:.2f}  (goal >= {}: {})\n", speed_ratio, kSha256Goal,
             bench::verdict(speed_ratio >= kSha256Goal));
  return 0;
} catch (const std::exception& e) {
  fmt::print(stderr, "package_files_bench: {}\n", e.what());
  return 1;
}
