// SPDX-License-Identifier: MIT
#include "engine/hardware.h"

#include <algorithm>
#include <cmath>

#include "system_report/linux_sources.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/unicode.h"

namespace engine {
namespace {

// The PCI vendor id of NVIDIA.
constexpr std::uint16_t kNvidiaVendor = 0x10de;
// The read limit passed to util::read_file for /proc/meminfo: 1 MiB.
constexpr std::size_t kMaxMeminfoBytes = 1u << 20;

// A word character is an underscore, a letter or a digit; starts_word and the end checks of
// integrated_vega and intel_arc use it to find word boundaries.
bool is_word(char32_t c) { return c == U'_' || util::is_alphabetic(c) || util::is_numeric(c); }

void replace_all(std::u32string& s, std::u32string_view from, std::u32string_view to) {
  // The next search starts after the inserted text, so a replacement is never scanned again; in
  // "(tm)(tm)" the second mark is found at index 1 once the first has become one space.
  for (std::size_t at = s.find(from); at != std::u32string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// NULs as spaces, lower case (Unicode rules), "(tm)" and "(r)" as spaces,
// white space runs as one space, none at either end.
std::u32string normalise(std::string_view name) {
  std::u32string lowered;
  // Both branches are strings because lower_mapping can give more than one code point. A NUL turns
  // into a space here, so the folding below treats it as white space.
  for (char32_t c : util::to_code_points(name)) lowered += c == U'\0' ? std::u32string(1, U' ') : util::lower_mapping(c);
  // The marks are replaced after lowering, so "(TM)" and "(R)" match too. They become a space
  // rather than nothing: "Radeon(TM)RX 580" turns into "radeon rx 580", which the family search
  // then finds.
  replace_all(lowered, U"(tm)", U" ");
  replace_all(lowered, U"(r)", U" ");
  std::u32string out;
  for (char32_t c : lowered) {
    if (util::is_unicode_space(c)) {
      // Each white space character becomes one plain space, added only after a non-space, so
      // leading white space disappears and runs collapse to one.
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else {
      out += c;
    }
  }
  // The folding leaves at most one trailing space, and it is removed here.
  if (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

bool starts_word(const std::u32string& s, std::size_t at) { return at == 0 || !is_word(s[at - 1]); }

// "vega <digits> graphics" as a word of its own: an integrated Radeon.
bool integrated_vega(const std::u32string& s) {
  constexpr std::u32string_view kVega = U"vega ";
  constexpr std::u32string_view kGraphics = U" graphics";
  // A failed candidate resumes the search one place later, so a later "vega " in the same name is
  // still tried.
  for (std::size_t at = s.find(kVega); at != std::u32string::npos; at = s.find(kVega, at + 1)) {
    if (!starts_word(s, at)) continue;
    std::size_t i = at + kVega.size();
    const std::size_t digits = i;
    while (i < s.size() && s[i] >= U'0' && s[i] <= U'9') ++i;
    // At least one digit and then " graphics" must follow: "vega 8 graphics" passes, but "vega 56"
    // and "vega graphics" do not.
    if (i == digits || s.compare(i, kGraphics.size(), kGraphics) != 0) continue;
    i += kGraphics.size();
    // The match must end a word: "vega 8 graphics" at the end or before a space counts, but "vega
    // 8 graphicsx" does not.
    if (i == s.size() || !is_word(s[i])) return true;
  }
  return false;
}

// "arc a…" or "arc b…" as a word of its own: an Intel Arc card.
bool intel_arc(const std::u32string& s) {
  constexpr std::u32string_view kArc = U"arc ";
  for (std::size_t at = s.find(kArc); at != std::u32string::npos; at = s.find(kArc, at + 1)) {
    if (!starts_word(s, at)) continue;
    const std::size_t series = at + kArc.size();
    // The letter after "arc " must be a or b and must not be followed by another letter: "arc
    // a770" and "arc b580" count, while "arc arrow" and a bare "arc " at the end do not.
    if (series >= s.size() || (s[series] != U'a' && s[series] != U'b')) continue;
    if (series + 1 == s.size() || !(s[series + 1] >= U'a' && s[series + 1] <= U'z')) return true;
  }
  return false;
}

}  // namespace

// Example: 1342177280 bytes are 1.25 GiB, or 12.5 tenths, which rounds to 13 and gives 1.3.
double gib_one_decimal(std::uint64_t bytes) {
  // std::round takes halves away from zero.
  return std::round(static_cast<double>(bytes) / 1073741824.0 * 10.0) / 10.0;
}

util::OrderedJson hardware_json(const HardwareInfo& info) {
  // An absent optional becomes JSON null, so every member is present in the output.
  auto or_null = [](const auto& v) { return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr); };
  return util::OrderedJson{{"gpu", or_null(info.gpu)},
                           {"nvidia", info.nvidia},
                           {"dedicated", info.dedicated},
                           {"ramGb", or_null(info.ram_gb)},
                           {"freeGb", or_null(info.free_gb)}};
}

bool is_dedicated_amd_intel(std::string_view name) {
  const std::u32string s = normalise(name);
  // Order matters: any "nvidia" rules the name out first, then an integrated Vega, and only then
  // the substring family checks. "AMD Radeon(TM) Vega 8 Graphics" is integrated; "Radeon RX 580"
  // is dedicated.
  if (s.find(U"nvidia") != std::u32string::npos) return false;
  if (integrated_vega(s)) return false;
  for (std::u32string_view family : {U"radeon rx", U"radeon pro", U"firepro"})
    if (s.find(family) != std::u32string::npos) return true;
  return intel_arc(s);
}

// Three passes in priority order, each skipping unnamed adapters: NVIDIA by PCI vendor id rather
// than by name, then a dedicated AMD or Intel card, then any named adapter. When no adapter has a
// name, the result is the default HardwareInfo.
lib::HardwareInfo graphics_of(const std::vector<system_report::GpuAdapter>& adapters) {
  auto named = [](const system_report::GpuAdapter& a) { return !a.name.empty(); };
  for (const auto& a : adapters)
    if (named(a) && a.vendor_id == kNvidiaVendor) return lib::HardwareInfo{a.name, true};
  for (const auto& a : adapters)
    if (named(a) && is_dedicated_amd_intel(a.name)) return lib::HardwareInfo{a.name, false};
  for (const auto& a : adapters)
    if (named(a)) return lib::HardwareInfo{a.name, false};
  return lib::HardwareInfo{};
}

std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo) {
  auto kib = system_report::linux_sources::meminfo_kib(meminfo, "MemTotal");
  // A MemTotal above UINT64_MAX / 1024 KiB would overflow when multiplied, so it counts as
  // unknown, like a missing line.
  if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

HardwareInfo probe_hardware(lib::EngineManager& engine) {
  // The cache is copied out under its lock, so the display probe below never runs while the lock
  // is held.
  auto graphics = engine.hardware_cache.with([](std::optional<lib::HardwareInfo>& c) { return c; });
  if (!graphics) {
    // The probe runs without the lock; two first probes both run, the later store wins.
    graphics = graphics_of(system_report::probe_displays());
    engine.hardware_cache.with([&](std::optional<lib::HardwareInfo>& c) { c = graphics; });
  }
  HardwareInfo info;
  info.gpu = graphics->graphics_name;
  info.nvidia = graphics->nvidia;
  // Dedicated is only worked out for a known, non-NVIDIA graphics name; an NVIDIA card always
  // reports false here.
  info.dedicated = !info.nvidia && info.gpu && is_dedicated_amd_intel(*info.gpu);
  // Installed memory from the kernel's own count in place of the macOS sysctl.
  if (auto meminfo = util::read_file("/proc/meminfo", kMaxMeminfoBytes))
    if (auto bytes = meminfo_total_bytes(*meminfo)) info.ram_gb = gib_one_decimal(*bytes);
  // free_gb stays null when the free space of the engine data home cannot be read.
  if (auto free = system_report::free_disk_mb(engine.engine_home)) info.free_gb = gib_one_decimal(*free);
  return info;
}

util::Result<std::string> pick_variant(const std::optional<Catalog>& catalog) {
  // Without a catalog the platform variant is taken unchecked. With a catalog, an entry of kind
  // "engine" with exactly that variant must be listed.
  if (!catalog) return std::string(kPlatformVariant);
  const bool listed = std::any_of(catalog->files.begin(), catalog->files.end(), [](const CatalogEntry& e) {
    return e.kind == "engine" && e.variant == kPlatformVariant;
  });
  if (listed) return std::string(kPlatformVariant);
  return util::Error{util::ErrorCode::not_found, std::string(kNoEngineForMachine)};
}

std::vector<CatalogEntry> variant_files(const std::vector<CatalogEntry>& entries, std::string_view variant) {
  std::vector<CatalogEntry> out;
  // The catalog order is kept. On-demand model packages are left out even when their variant
  // matches.
  for (const auto& e : entries)
    if (!is_on_demand_model(e) && variant_matches(e.variant, variant)) out.push_back(e);
  return out;
}

}  // namespace engine
