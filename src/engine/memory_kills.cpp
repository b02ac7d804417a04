// SPDX-License-Identifier: MIT
#include "engine/memory_kills.h"

#include <charconv>

#include "util/atomic_file.h"

namespace engine {
namespace fs = std::filesystem;
namespace {

// Upper bound for every read of a /proc file or a counter file.
constexpr std::size_t kMaxProcFileBytes = 1u << 20;
constexpr std::string_view kKillKey = "oom_kill";
const fs::path kSystemCounter = "/proc/vmstat";

// Empty parts are kept and there is always at least one: "a,,b" gives a, an empty part and b, and
// a text ending in a new line gives a last empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Whole items only: "cpu,memory" lists memory, "memory_x" does not.
bool lists(std::string_view comma_list, std::string_view item) {
  for (std::string_view part : split(comma_list, ','))
    if (part == item) return true;
  return false;
}

// A mountinfo path field: blanks, tabs, new lines and backslashes come as
// three octal digits after a backslash.
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash needs three characters after it; "\040" becomes a blank, while a backslash not
    // followed by three octal digits is kept as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      unsigned value = 0;
      if (std::from_chars(digits.data(), digits.data() + 3, value, 8).ptr == digits.data() + 3) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

struct CgroupMount {
  std::string root;   // the cgroup the mount shows at its mount point
  std::string point;
};

// The cgroup v2 mount, and the v1 mount of the memory controller.
void find_mounts(std::string_view mountinfo, std::optional<CgroupMount>& v2, std::optional<CgroupMount>& v1) {
  // Before " - " the fields are mount id, parent id, device, root and mount point; after it come
  // the file-system type, the source and the super options, where a v1 mount lists its
  // controllers. The first mount of each kind is kept.
  for (std::string_view line : split(mountinfo, '\n')) {
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto fields = split(line.substr(0, dash), ' ');
    const auto tail = split(line.substr(dash + 3), ' ');
    if (fields.size() < 5 || tail.size() < 3) continue;
    CgroupMount mount{unescaped(fields[3]), unescaped(fields[4])};
    if (tail[0] == "cgroup2" && !v2) v2 = std::move(mount);
    else if (tail[0] == "cgroup" && lists(tail[2], "memory") && !v1) v1 = std::move(mount);
  }
}

// The folder of the cgroup `path` under the mount; none when the mount does
// not show it.
std::optional<fs::path> folder_of(const CgroupMount& mount, std::string_view path) {
  std::string_view rest = path;
  if (mount.root != "/") {
    // Root "/a" shows "/a" and "/a/b" but not "/ab": the path must equal the root or go on with a
    // slash.
    if (!rest.starts_with(mount.root) || (rest.size() > mount.root.size() && rest[mount.root.size()] != '/'))
      return std::nullopt;
    rest.remove_prefix(mount.root.size());
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return fs::path(mount.point) / std::string(rest);
}

std::optional<std::uint64_t> read_counter(const fs::path& file) {
  auto text = util::read_file(file, kMaxProcFileBytes);
  if (!text) return std::nullopt;
  return counter_in(*text, kKillKey);
}

}  // namespace

std::optional<std::uint64_t> counter_in(std::string_view text, std::string_view key) {
  for (std::string_view line : split(text, '\n')) {
    // The key must be followed by a space, so "oom_kill_disable 0" in memory.oom_control is
    // skipped; a value with anything after its digits is skipped too, and the first valid line
    // wins.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    const std::string_view value = line.substr(key.size() + 1);
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (error == std::errc() && end == value.data() + value.size()) return n;
  }
  return std::nullopt;
}

std::vector<fs::path> kill_counter_files(std::string_view proc_cgroup, std::string_view mountinfo) {
  std::optional<CgroupMount> v2_mount;
  std::optional<CgroupMount> v1_mount;
  find_mounts(mountinfo, v2_mount, v1_mount);
  std::vector<fs::path> v2;
  std::vector<fs::path> v1;
  for (std::string_view line : split(proc_cgroup, '\n')) {
    // hierarchy:controllers:path, the path itself free to hold colons
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // "0::/user.slice" is the v2 line (hierarchy 0, no controllers); "4:memory:/user.slice" is a
    // v1 one.
    if (line.substr(0, first) == "0" && controllers.empty() && v2_mount) {
      if (auto folder = folder_of(*v2_mount, path)) v2.push_back(*folder / "memory.events");
    } else if (lists(controllers, "memory") && v1_mount) {
      if (auto folder = folder_of(*v1_mount, path)) v1.push_back(*folder / "memory.oom_control");
    }
  }
  // v2 files come before v1 ones, so memory_kills_of tries them first.
  v2.insert(v2.end(), v1.begin(), v1.end());
  return v2;
}

std::optional<MemoryKills> memory_kills_of(pid_t pid) {
  const auto cgroup = util::read_file(fs::path("/proc") / std::to_string(pid) / "cgroup", kMaxProcFileBytes);
  // The mount table is this process's, since the counter files are opened from here.
  const auto mountinfo = util::read_file("/proc/self/mountinfo", kMaxProcFileBytes);
  if (cgroup && mountinfo) {
    // A cgroup without the memory controller has no such file.
    for (const fs::path& file : kill_counter_files(*cgroup, *mountinfo))
      if (auto count = read_counter(file)) return MemoryKills{file, *count};
  }
  // Only when no cgroup file yields a count does the whole system's counter stand in.
  if (auto count = read_counter(kSystemCounter)) return MemoryKills{kSystemCounter, *count};
  return std::nullopt;
}

std::optional<std::uint64_t> memory_kills_since(const MemoryKills& kills) {
  const auto now = read_counter(kills.file);
  // An unreadable file and an unchanged count both read as no kill.
  if (!now || *now <= kills.at_launch) return std::nullopt;
  return now;
}

}  // namespace engine
