// SPDX-License-Identifier: MIT
#include "system_report/linux_sources.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <utility>

#include "util/atomic_file.h"
#include "util/text.h"

namespace system_report::linux_sources {
namespace fs = std::filesystem;
namespace {

// Used as the vendor id of an adapter that nvidia-smi lists when neither sysfs nor lspci gives
// one.
constexpr std::uint16_t kNvidiaVendorId = 0x10de;
// PCI base class of display controllers (VGA, XGA, 3D, other).
constexpr unsigned kDisplayClass = 0x03;

// The text is made valid UTF-8 first, replacing bad bytes, then trimmed of Unicode spaces. A new
// string is returned because the trimmed view points into `clean`, which dies here.
std::string trimmed(std::string_view text) {
  const std::string clean = util::utf8_lossy(text);
  return std::string(util::trim_unicode_space(clean));
}

// Accepts an optional 0x or 0X prefix, then needs the whole rest to be hex digits that fit in
// `unsigned`. "0x" alone, a sign, trailing text or overflow all give none.
std::optional<unsigned> parse_hex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty text is not hex, so callers can use this to reject an empty field as well.
bool all_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A small sysfs attribute, trimmed; none when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& path) {
  auto text = util::read_file(path, 4096);
  if (!text) return std::nullopt;
  std::string value = trimmed(*text);
  // A file that is there but blank counts as unreadable.
  if (value.empty()) return std::nullopt;
  return value;
}

// Only the last part of the symlink's target is kept: the PCI address for a `device` link, the
// driver's name for a `driver` link. A path that is not a symlink gives none.
std::optional<std::string> link_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.filename().empty()) return std::nullopt;
  return util::utf8_lossy(target.filename().string());
}

// "NVIDIA Corporation [10de]" gives the name and the id in its last brackets.
std::pair<std::string, std::optional<unsigned>> split_id(std::string_view text) {
  // The text is trimmed first, so a trailing space before the closing bracket does not hide the
  // id.
  std::string s = trimmed(text);
  if (s.ends_with(']')) {
    const auto open = s.rfind('[');
    if (open != std::string::npos) {
      // The part between the last '[' and the final ']'. For "VGA compatible controller [0300]" it
      // is "0300", giving the name "VGA compatible controller" and the id 0x300.
      const std::string_view inside = std::string_view(s).substr(open + 1, s.size() - open - 2);
      // Empty brackets, non-hex text or more than four digits leave the whole text as the name,
      // with no id.
      if (all_hex(inside) && inside.size() <= 4) {
        auto id = parse_hex(inside);
        return {trimmed(std::string_view(s).substr(0, open)), id};
      }
    }
  }
  return {s, std::nullopt};
}

// The quoted fields of an `lspci -mm` line, in order.
std::vector<std::string> quoted_fields(std::string_view line) {
  // Quotes have no escapes. An unclosed quote ends the scan, and unquoted text between fields
  // (such as lspci's -r or -p options) is skipped.
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    const auto close = line.find('"', i + 1);
    if (close == std::string_view::npos) break;
    fields.emplace_back(line.substr(i + 1, close - i - 1));
    i = close;
  }
  return fields;
}

bool is_display_class(const std::string& name, std::optional<unsigned> code) {
  // A known class code decides alone, and the class names are not checked: 0x0300 >> 8 is 3, a
  // display controller. Without a code, only the four display class names count.
  if (code) return (*code >> 8) == kDisplayClass;
  return name == "VGA compatible controller" || name == "3D controller" || name == "Display controller" ||
         name == "XGA compatible controller";
}

// An empty half adds no stray space.
std::string join_words(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{} {}", a, b);
}

}  // namespace

// The first line whose trimmed key matches decides. If its value is empty, the result is none and
// later lines are not searched.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  for (std::string_view line : util::split_lines(text)) {
    // Drops the carriage return of CRLF files, so that it does not end up in an unquoted value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (raw.starts_with('"')) {
      // In double quotes a backslash keeps the next character as it is: the raw value "a \"b\""
      // gives a "b". An unclosed quote takes the rest of the line. A backslash at the very end is
      // kept.
      for (std::size_t i = 1; i < raw.size() && raw[i] != '"'; ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value.push_back(raw[i]);
      }
    } else if (raw.starts_with('\'')) {
      // Single quotes have no escapes. The value runs to the next quote, or to the end of the line
      // if there is none.
      const auto close = raw.find('\'', 1);
      value = std::string(raw.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      value = std::string(raw);
    }
    value = trimmed(value);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// find_key_text gives the trimmed text after the colon. "24682196 kB" gives 24682196. A value with
// no unit, such as "HugePages_Total: 0", is read as a bare number. Any unit other than kB gives
// none.
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  auto value = find_key_text(meminfo, key);
  if (!value) return std::nullopt;
  const std::string_view v = *value;
  const auto blank = v.find_first_of(" \t");
  if (blank != std::string_view::npos && trimmed(v.substr(blank)) != "kB") return std::nullopt;
  return parse_unsigned(v.substr(0, blank));
}

OsFacts os_facts(std::string_view os_release, std::string_view kernel_name, std::string_view kernel_release,
                 std::string_view meminfo) {
  OsFacts facts;
  facts.name = os_release_value(os_release, "NAME");
  // The kernel's name is used only when os-release has no non-empty NAME.
  if (!facts.name && !trimmed(kernel_name).empty()) facts.name = trimmed(kernel_name);
  facts.version = os_release_value(os_release, "VERSION_ID");
  if (!facts.version) facts.version = os_release_value(os_release, "VERSION");
  if (!trimmed(kernel_release).empty()) facts.build = trimmed(kernel_release);
  // /proc/meminfo counts KiB, so KiB / 1024 is whole MB rounded down.
  if (auto total = meminfo_kib(meminfo, "MemTotal")) facts.total_mb = *total / 1024;
  // MemAvailable is missing on older kernels; available_mb then stays empty.
  if (auto available = meminfo_kib(meminfo, "MemAvailable")) facts.available_mb = *available / 1024;
  return facts;
}

CpuFacts cpu_facts(std::string_view cpuinfo, std::optional<long> online_processors) {
  CpuFacts facts;
  // Only the first "model name" line is read, so all processors are taken to share one model.
  facts.model = find_key_text(cpuinfo, "model name");
  // Each processor's block names its package and its core; hyper-threads
  // share both.
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> package, core;
  // `complete` turns false when any block has only one of the two ids. The core count is then left
  // out instead of being a partial count.
  bool complete = true, any = false;
  auto end_block = [&] {
    // Blocks with neither id are ignored. These are blank runs, or processors whose cpuinfo gives
    // no topology.
    if (!package && !core) return;
    any = true;
    // Two hyper-threads of package 0 and core 3 add the same pair once. Eight blocks over cores 0
    // to 3 of package 0, each seen twice, give 4 cores.
    if (package && core) cores.emplace(*package, *core);
    else complete = false;
    package.reset();
    core.reset();
  };
  for (std::string_view line : util::split_lines(cpuinfo)) {
    if (trimmed(line).empty()) {
      end_block();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = trimmed(line.substr(0, colon));
    // Keys are trimmed before comparing because /proc/cpuinfo pads them with tabs before the
    // colon.
    if (key == "physical id") package = trimmed(line.substr(colon + 1));
    if (key == "core id") core = trimmed(line.substr(colon + 1));
  }
  // Closes the last block, which need not end with a blank line.
  end_block();
  if (any && complete && !cores.empty() && cores.size() <= UINT32_MAX)
    facts.cores = static_cast<std::uint32_t>(cores.size());
  // Zero, negative or over-large counts leave threads unset.
  if (online_processors && *online_processors > 0 && static_cast<unsigned long>(*online_processors) <= UINT32_MAX)
    facts.threads = static_cast<std::uint32_t>(*online_processors);
  return facts;
}

std::optional<std::string> normalise_pci_slot(std::string_view text) {
  // Lower case, so that lspci, sysfs and nvidia-smi addresses compare equal as strings.
  std::string s = util::ascii_lower(trimmed(text));
  std::string_view v = s;
  std::string_view domain = "0000";
  const auto first = v.find(':');
  const auto last = v.rfind(':');
  if (first == std::string_view::npos) return std::nullopt;
  // One colon means the address has no domain, and domain 0000 is assumed. With two or more
  // colons, the part before the first colon is the domain. A third colon then fails the length
  // check below.
  if (first != last) {
    domain = v.substr(0, first);
    v = v.substr(first + 1);
  }
  // bb:dd.f
  if (v.size() != 7 || v[2] != ':' || v[5] != '.') return std::nullopt;
  if (!all_hex(v.substr(0, 2)) || !all_hex(v.substr(3, 2)) || !all_hex(v.substr(6, 1))) return std::nullopt;
  // A domain of up to eight hex digits is printed with at least four. "00000000" gives 0000, while
  // "10000" stays five digits.
  if (!all_hex(domain) || domain.size() > 8) return std::nullopt;
  auto domain_value = parse_hex(domain);
  if (!domain_value) return std::nullopt;
  return fmt::format("{:04x}:{}", *domain_value, v);
}

std::vector<DrmCard> drm_cards(const fs::path& sys_root) {
  std::vector<std::pair<unsigned long, DrmCard>> found;
  std::error_code ec;
  // An error while listing ends the loop, keeping the cards already found. A missing class/drm
  // directory gives no cards.
  for (fs::directory_iterator it(sys_root / "class" / "drm", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // cardN only: connectors (card0-HDMI-A-1) and render nodes are not adapters.
    if (!name.starts_with("card") || name.size() == 4 ||
        !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const fs::path device = it->path() / "device";
    DrmCard card;
    if (auto slot = link_name(device)) card.pci_slot = normalise_pci_slot(*slot);
    // The vendor attribute is 0x-prefixed hex, which parse_hex accepts.
    if (auto vendor = read_attribute(device / "vendor"))
      if (auto id = parse_hex(*vendor); id && *id <= 0xffff) card.vendor_id = static_cast<std::uint16_t>(*id);
    card.driver = link_name(device / "driver");
    if (auto vram = read_attribute(device / "mem_info_vram_total")) card.vram_bytes = parse_unsigned(*vram);
    unsigned long number = 0;
    // The name is known to be all digits past "card", so the parse result is not checked.
    std::from_chars(name.data() + 4, name.data() + name.size(), number);
    found.emplace_back(number, std::move(card));
  }
  // Directory order is not defined. Sorting on the number puts card10 after card2, where a text
  // sort would not.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DrmCard> cards;
  for (auto& [number, card] : found) cards.push_back(std::move(card));
  return cards;
}

std::vector<PciDisplay> parse_lspci(std::string_view text) {
  std::vector<PciDisplay> out;
  for (std::string_view line : util::split_lines(text)) {
    // The slot is the text before the first space. The quoted fields are looked for only after it.
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    auto slot = normalise_pci_slot(line.substr(0, blank));
    const auto fields = quoted_fields(line.substr(blank));
    // A line needs the class, vendor and device fields. A fourth field is not needed.
    if (!slot || fields.size() < 3) continue;
    auto [class_name, class_code] = split_id(fields[0]);
    if (!is_display_class(class_name, class_code)) continue;
    auto [vendor, vendor_id] = split_id(fields[1]);
    auto [device, device_id] = split_id(fields[2]);
    // Vendor and device keep the names without their bracketed ids. The device id is not kept.
    PciDisplay d{*slot, vendor, std::nullopt, device};
    if (vendor_id && *vendor_id <= 0xffff) d.vendor_id = static_cast<std::uint16_t>(*vendor_id);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<NvidiaGpu> parse_nvidia_smi(std::string_view text) {
  std::vector<NvidiaGpu> out;
  for (std::string_view line : util::split_lines(text)) {
    // The bus id ends at the first comma and the memory starts after the last one. A name
    // containing commas therefore stays whole, but a line needs at least two commas.
    const auto first = line.find(',');
    const auto last = line.rfind(',');
    if (first == std::string_view::npos || first == last) continue;
    auto slot = normalise_pci_slot(line.substr(0, first));
    // nvidia-smi's eight-digit domain is normalised here so that the slot matches sysfs and lspci.
    std::string name = trimmed(line.substr(first + 1, last - first - 1));
    if (!slot || name.empty()) continue;
    // A memory field that is not plain digits, such as "[N/A]", keeps the GPU with no VRAM figure.
    out.push_back(NvidiaGpu{*slot, std::move(name), parse_unsigned(trimmed(line.substr(last + 1)))});
  }
  return out;
}

std::vector<GpuAdapter> merge_adapters(const std::vector<DrmCard>& cards, const std::vector<PciDisplay>& pci,
                                       const std::vector<NvidiaGpu>& nvidia) {
  std::vector<GpuAdapter> out;
  // Slots already turned into adapters. Later sources skip them, so each PCI address yields at
  // most one adapter.
  std::set<std::string> slots_done;
  auto find_pci = [&](const std::string& slot) -> const PciDisplay* {
    for (const auto& d : pci)
      if (d.slot == slot) return &d;
    return nullptr;
  };
  auto find_nvidia = [&](const std::string& slot) -> const NvidiaGpu* {
    for (const auto& g : nvidia)
      if (g.slot == slot) return &g;
    return nullptr;
  };
  for (const DrmCard& card : cards) {
    // A second card on an already-seen slot is skipped. Cards with no slot are never recorded and
    // are always considered.
    if (card.pci_slot && !slots_done.insert(*card.pci_slot).second) continue;
    const PciDisplay* d = card.pci_slot ? find_pci(*card.pci_slot) : nullptr;
    const NvidiaGpu* g = card.pci_slot ? find_nvidia(*card.pci_slot) : nullptr;
    GpuAdapter a;
    if (g) a.name = g->name;
    else if (d) a.name = join_words(d->vendor, d->device);
    else if (card.driver) a.name = *card.driver;
    // A card with no nvidia-smi entry, no lspci vendor or device, and no bound driver is left out.
    if (a.name.empty()) continue;  // nothing names it
    if (g && g->vram_mb) a.vram_mb = g->vram_mb;
    else if (card.vram_bytes) a.vram_mb = *card.vram_bytes / kBytesPerMb;
    a.vendor_id = card.vendor_id ? card.vendor_id : d ? d->vendor_id : std::nullopt;
    if (!a.vendor_id && g) a.vendor_id = kNvidiaVendorId;
    out.push_back(std::move(a));
  }
  for (const PciDisplay& d : pci) {
    // Here insert also marks lspci-only slots, so the nvidia-smi pass below skips them.
    if (!slots_done.insert(d.slot).second) continue;
    const NvidiaGpu* g = find_nvidia(d.slot);
    // No driver or sysfs VRAM is known for a device seen only by lspci, so VRAM comes from
    // nvidia-smi alone.
    GpuAdapter a{g ? g->name : join_words(d.vendor, d.device), g ? g->vram_mb : std::nullopt, std::nullopt,
                 d.vendor_id};
    if (!a.vendor_id && g) a.vendor_id = kNvidiaVendorId;
    if (!a.name.empty()) out.push_back(std::move(a));
  }
  for (const NvidiaGpu& g : nvidia) {
    if (!slots_done.insert(g.slot).second) continue;
    // A GPU that only nvidia-smi reports gets its name, its VRAM and the fixed vendor id.
    out.push_back(GpuAdapter{g.name, g.vram_mb, std::nullopt, kNvidiaVendorId});
  }
  return out;
}

}  // namespace system_report::linux_sources
