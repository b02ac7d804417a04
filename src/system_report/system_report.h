// SPDX-License-Identifier: MIT
// The system report: what the user's machine and the application look like,
// for the support team. collect() gathers the machine facts within fixed
// deadlines (no probe can make it fail: what is not learned in time stays
// empty); report_json() builds the report from them, with every object's
// keys in ascending byte order, held under 16,384 bytes of compact JSON.
//
// The probes of the operating system's facts live in one file per platform
// (probes_linux.cpp here); everything else is shared.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_file.h"
#include "lib/state.h"
#include "util/json_read.h"

namespace system_report {

inline constexpr std::uint64_t kBytesPerMb = 1'048'576;
inline constexpr std::size_t kMaxReportBytes = 16'384;
// One probe command's limit, counted from its start; it is then killed.
inline constexpr std::chrono::milliseconds kCommandDeadline{5'000};
// How long a report waits for a tool snapshot of its own, and then for all
// probes together.
inline constexpr std::chrono::milliseconds kSnapshotWait{5'000};
inline constexpr std::chrono::milliseconds kProbesWait{5'500};

// The processor architecture this program was built for.
#if defined(__aarch64__) || defined(__arm64__)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// One graphics adapter, in the order the display probe found it.
struct GpuAdapter {
  std::string name;
  std::optional<std::uint64_t> vram_mb;
  std::optional<std::string> driver;        // not probed; the report writes null
  std::optional<std::uint16_t> vendor_id;   // PCI vendor (0x10de NVIDIA) when known; not in the report
  bool operator==(const GpuAdapter&) const = default;
};

// What the OS probe answers: the os texts and the memory values.
struct OsFacts {
  std::optional<std::string> name, version, build;
  std::optional<std::uint64_t> total_mb, available_mb;
  bool operator==(const OsFacts&) const = default;
};

// What the processor probe answers.
struct CpuFacts {
  std::optional<std::string> model;
  std::optional<std::uint32_t> cores, threads;
  bool operator==(const CpuFacts&) const = default;
};

// What collect() returns; an empty one has every member absent.
struct SystemFacts {
  OsFacts os;
  CpuFacts cpu;
  std::vector<GpuAdapter> gpus;
  std::optional<std::uint64_t> app_free_mb, output_free_mb;
  std::optional<util::Json> runtime;  // the tool snapshot
};

// Gathers the facts: the tool snapshot (the given one, else the preflight
// cache's, else a preflight of its own awaited at most 5 s), then the OS,
// processor, display and two disk probes side by side, awaited until 5.5 s
// after they started. Late threads are left to finish on their own; their
// answers are dropped. Blocks up to about 10.5 s: run it off the main thread.
SystemFacts collect(std::optional<util::Json> snapshot, std::optional<std::filesystem::path> app_data_dir,
                    lib::AppState state);

// The report. `install` and `account` may be null; `recent` is the account
// file's list, oldest first. Does no input or output.
util::Json report_json(const SystemFacts& facts, std::string_view app_version, std::int64_t generated_at,
                       bool error_reports, bool help_improve, const util::Json& install, const util::Json& account,
                       const std::vector<account::RecentJob>& recent);

// The length in bytes of the value's compact JSON text.
std::size_t json_size(const util::Json& value);

// --- Probes --------------------------------------------------------------

// Runs a program (looked up in PATH) with standard input from /dev/null, in
// a process group of its own, and gives its standard output when it exits
// with status 0 within kCommandDeadline and the output is UTF-8; otherwise
// nothing. At the deadline the program and everything it started is killed.
std::optional<std::string> run_with_deadline(const std::string& program, const std::vector<std::string>& args);

// The value of the first line whose part before its first ":", trimmed, is
// exactly `key`: the rest trimmed, nothing when that is empty.
std::optional<std::string> find_key_text(std::string_view text, std::string_view key);
// Every such line in turn: the first value that, trimmed and without
// trailing full stops, is an unsigned decimal number (one leading "+"
// allowed) fitting 64 bits.
std::optional<std::uint64_t> find_key_number(std::string_view text, std::string_view key);

// An unsigned decimal number (one leading "+" allowed) fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The free space, in bytes, of the volume that holds the folder (or its
// nearest existing parent), as an unprivileged user may use it.
std::optional<std::uint64_t> free_disk_mb(const std::filesystem::path& folder);

// Platform probes (probes_<platform>.cpp).
std::optional<OsFacts> probe_os();
std::optional<CpuFacts> probe_cpu_memory();
std::vector<GpuAdapter> probe_displays();
// The processor's brand text when it begins with "Apple ", else nothing.
std::optional<std::string> cpu_brand_task();

}  // namespace system_report
