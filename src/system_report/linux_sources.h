// SPDX-License-Identifier: MIT
// Readers of what Linux tells about the machine, in place of the macOS tools
// (sw_vers, sysctl, vm_stat, system_profiler): /etc/os-release and uname for
// the system, /proc/cpuinfo and the online processor count for the
// processor, /proc/meminfo for memory, and for graphics the DRM class in
// sysfs, `lspci -mm -nn` and `nvidia-smi`. Each reader takes the text (or
// the sysfs root) so that it can be tried on fixtures; probes_linux.cpp
// feeds them the live sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_report/system_report.h"

namespace system_report::linux_sources {

// One variable of an os-release file (KEY=value, the value possibly quoted
// with shell quoting); none when missing or empty.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// The os texts and memory values: NAME (else the kernel's name, "Linux") and
// VERSION_ID (else VERSION) of os-release, the kernel release as the build,
// MemTotal and MemAvailable of /proc/meminfo in MB.
OsFacts os_facts(std::string_view os_release, std::string_view kernel_name, std::string_view kernel_release,
                 std::string_view meminfo);

// A /proc/meminfo value ("MemTotal:  24682196 kB") in KiB.
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key);

// The processor model ("model name"), its physical cores (distinct pairs of
// "physical id" and "core id") and the online logical processors.
CpuFacts cpu_facts(std::string_view cpuinfo, std::optional<long> online_processors);

// A DRM card of sysfs (class/drm/cardN).
struct DrmCard {
  std::optional<std::string> pci_slot;  // "0000:01:00.0" for a PCI device
  std::optional<std::uint16_t> vendor_id;
  std::optional<std::string> driver;    // the bound kernel driver's name
  std::optional<std::uint64_t> vram_bytes;  // mem_info_vram_total (amdgpu)
  bool operator==(const DrmCard&) const = default;
};
// The cards under <sys_root>/class/drm, in card number order; empty when
// there is no DRM class.
std::vector<DrmCard> drm_cards(const std::filesystem::path& sys_root);

// A display controller (PCI class 03xx) of `lspci -mm -nn`.
struct PciDisplay {
  std::string slot;  // with its domain: "0000:01:00.0"
  std::string vendor;
  std::optional<std::uint16_t> vendor_id;
  std::string device;
  bool operator==(const PciDisplay&) const = default;
};
std::vector<PciDisplay> parse_lspci(std::string_view text);

// A line of `nvidia-smi --query-gpu=pci.bus_id,name,memory.total
// --format=csv,noheader,nounits`.
struct NvidiaGpu {
  std::string slot;  // normalised like PciDisplay::slot
  std::string name;
  std::optional<std::uint64_t> vram_mb;
  bool operator==(const NvidiaGpu&) const = default;
};
std::vector<NvidiaGpu> parse_nvidia_smi(std::string_view text);
inline const std::vector<std::string> kNvidiaSmiArgs = {"--query-gpu=pci.bus_id,name,memory.total",
                                                         "--format=csv,noheader,nounits"};

// A PCI address with a four-digit domain, lower case ("01:00.0" and
// "00000000:01:00.0" both give "0000:01:00.0"); none when it is not one.
std::optional<std::string> normalise_pci_slot(std::string_view text);

// The adapters: every DRM card first (named by nvidia-smi, else lspci, else
// its driver), then display controllers only lspci knows, then GPUs only
// nvidia-smi knows. VRAM from nvidia-smi, else the card's own figure.
std::vector<GpuAdapter> merge_adapters(const std::vector<DrmCard>& cards, const std::vector<PciDisplay>& pci,
                                       const std::vector<NvidiaGpu>& nvidia);

}  // namespace system_report::linux_sources
