// SPDX-License-Identifier: MIT
// What the first-run screen learns of the machine, and which engine variant
// it needs. The variant is the platform's own (kPlatformVariant); the
// hardware probe only describes the machine to the user: its graphics (the
// system report's display probe, kept after the first probe), memory and
// the free space of the engine data home.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/catalog.h"
#include "lib/state.h"
#include "system_report/system_report.h"
#include "util/error.h"
#include "util/json_read.h"

namespace engine {

// The refusal when the catalog has no engine for this machine.
#if defined(__APPLE__)
inline constexpr std::string_view kNoEngineForMachine =
    "El catálogo todavía no incluye el motor para Mac con chip Apple. Inténtalo más tarde.";
#else
inline constexpr std::string_view kNoEngineForMachine =
    "El catálogo todavía no incluye el motor para Linux. Inténtalo más tarde.";
#endif

// What engine_status tells of the machine (its "hardware" member).
struct HardwareInfo {
  std::optional<std::string> gpu;
  bool nvidia = false;
  bool dedicated = false;
  std::optional<double> ram_gb;
  std::optional<double> free_gb;
};

util::OrderedJson hardware_json(const HardwareInfo& info);

// Bytes in GiB with one decimal, halves away from zero.
double gib_one_decimal(std::uint64_t bytes);

// The graphics name of a dedicated AMD or Intel card (a Radeon RX or Pro,
// a FirePro, an Arc A or B series), not an integrated one or NVIDIA's.
bool is_dedicated_amd_intel(std::string_view name);

// The graphics of the display probe's adapters: the NVIDIA one when there
// is one (flagged), else the first dedicated card, else the first adapter.
lib::HardwareInfo graphics_of(const std::vector<system_report::GpuAdapter>& adapters);

// MemTotal of a /proc/meminfo text in bytes.
std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo);

// The graphics from the cache (probing and caching them the first time),
// memory and free disk measured now. Blocks while the display probe runs.
HardwareInfo probe_hardware(lib::EngineManager& engine);

// kPlatformVariant, unless a catalog is given that lists no engine package
// of that variant: kNoEngineForMachine.
util::Result<std::string> pick_variant(const std::optional<Catalog>& catalog);

// The entries of the variant's install: the catalog order, without the
// on-demand model packages.
std::vector<CatalogEntry> variant_files(const std::vector<CatalogEntry>& entries, std::string_view variant);

}  // namespace engine
