// SPDX-License-Identifier: MIT
// The platform probes on Linux: files of /etc, /proc and /sys read in place,
// `lspci` and `nvidia-smi` run with their deadline (either may be missing).
#include <sys/utsname.h>
#include <unistd.h>

#include <future>
#include <system_error>

#include "system_report/linux_sources.h"
#include "system_report/system_report.h"
#include "util/atomic_file.h"

namespace system_report {
namespace {

// /proc files report a size of 0, so they are read to their end; none of
// them comes near this.
constexpr std::size_t kMaxProcFileBytes = 4u << 20;

std::string read_or_empty(const char* path) {
  auto text = util::read_file(path, kMaxProcFileBytes);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::optional<OsFacts> probe_os() {
  std::string os_release = read_or_empty("/etc/os-release");
  if (os_release.empty()) os_release = read_or_empty("/usr/lib/os-release");
  struct utsname uts {};
  const bool have_uname = ::uname(&uts) == 0;
  if (os_release.empty() && !have_uname) return std::nullopt;
  return linux_sources::os_facts(os_release, have_uname ? uts.sysname : "", have_uname ? uts.release : "",
                                 read_or_empty("/proc/meminfo"));
}

std::optional<CpuFacts> probe_cpu_memory() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return linux_sources::cpu_facts(read_or_empty("/proc/cpuinfo"),
                                  online > 0 ? std::optional<long>(online) : std::nullopt);
}

std::vector<GpuAdapter> probe_displays() {
  // nvidia-smi runs beside lspci, so that two slow tools still answer
  // within one command's deadline.
  std::future<std::optional<std::string>> nvidia;
  try {
    nvidia = std::async(std::launch::async,
                        [] { return run_with_deadline("nvidia-smi", linux_sources::kNvidiaSmiArgs); });
  } catch (const std::system_error&) {
  }
  const auto cards = linux_sources::drm_cards("/sys");
  const auto lspci = run_with_deadline("lspci", {"-mm", "-nn"});
  std::optional<std::string> smi;
  if (nvidia.valid()) smi = nvidia.get();
  else smi = run_with_deadline("nvidia-smi", linux_sources::kNvidiaSmiArgs);
  using namespace linux_sources;
  return merge_adapters(cards, lspci ? parse_lspci(*lspci) : std::vector<PciDisplay>{},
                        smi ? parse_nvidia_smi(*smi) : std::vector<NvidiaGpu>{});
}

std::optional<std::string> cpu_brand_task() {
  auto brand = find_key_text(read_or_empty("/proc/cpuinfo"), "model name");
  if (!brand || !brand->starts_with("Apple ")) return std::nullopt;
  return brand;
}

}  // namespace system_report
