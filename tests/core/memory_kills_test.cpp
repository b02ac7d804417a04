// SPDX-License-Identifier: MIT
// Where a process's kills for want of memory are counted: its cgroup's
// files found from /proc/<pid>/cgroup and the mount table, and the counter
// read from them.
#include "engine/memory_kills.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

namespace engine {
namespace {

namespace fs = std::filesystem;

// Mount-table lines in /proc/<pid>/mountinfo form. Optional fields such as shared:12 may come
// before the " - " separator, and the filesystem type follows it. The table holds one cgroup2
// mount and two cgroup v1 mounts, one for the cpu,cpuacct controllers and one for memory.
constexpr std::string_view kHybridMounts =
    "25 30 0:23 / /sys rw,nosuid - sysfs sysfs rw\n"
    "31 25 0:27 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n"
    "32 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
    "33 25 0:29 / /sys/fs/cgroup/memory rw,nosuid shared:12 - cgroup cgroup rw,memory\n";

// One system: the text of the process's cgroup file, the mount table, and the counter files
// expected in order.
struct FilesCase {
  const char* name;
  std::string cgroup;
  std::string mountinfo;
  std::vector<fs::path> files;
};
void PrintTo(const FilesCase& c, std::ostream* os) { *os << c.name; }

class CounterFiles : public testing::TestWithParam<FilesCase> {};

// kill_counter_files works on the two texts alone, so each case describes a whole system with no
// files on disk.
TEST_P(CounterFiles, AreTheCgroupsOwnBestFirst) {
  EXPECT_EQ(kill_counter_files(GetParam().cgroup, GetParam().mountinfo), GetParam().files);
}

// A v2 entry "0::path" is joined to the cgroup2 mount and names memory.events. A v1 memory entry
// is joined to its controller's mount and names memory.oom_control. A mount whose root is
// /docker/abc serves only cgroups under that root, with the prefix taken off, and "\040" in a
// mount point reads as a blank. A cgroup outside every mount, or no cgroup mount at all, gives no
// files.
INSTANTIATE_TEST_SUITE_P(
    Systems, CounterFiles,
    testing::Values(
        FilesCase{"unified",
                  "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-trako.scope\n",
                  "40 25 0:35 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n",
                  {"/sys/fs/cgroup/user.slice/user-1000.slice/user@1000.service/app.slice/app-trako.scope/"
                   "memory.events"}},
        FilesCase{"hybrid: v2 first, then the v1 memory controller",
                  "12:cpu,cpuacct:/\n4:memory:/process_api/6a7e\n0::/\n", std::string(kHybridMounts),
                  {"/sys/fs/cgroup/unified/memory.events", "/sys/fs/cgroup/memory/process_api/6a7e/memory.oom_control"}},
        FilesCase{"a mount point with a blank, and a container whose mount shows its own cgroup",
                  "0::/docker/abc/inner\n",
                  "40 25 0:35 /docker/abc /mnt/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
                  {"/mnt/my cgroups/inner/memory.events"}},
        FilesCase{"a cgroup the mount does not show", "0::/elsewhere\n",
                  "40 25 0:35 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {}},
        FilesCase{"no cgroup file system mounted", "0::/\n4:memory:/x\n", "25 30 0:23 / /sys rw - sysfs sysfs rw\n", {}},
        FilesCase{"garbage", "nonsense\n::\n", "a b c\n - \n", {}}),
    [](const auto& info) {
      std::string name;
      // Test names allow only letters, digits and underscores, so every other character becomes
      // '_'. The cast keeps std::isalnum defined for bytes above 127.
      for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// Only a line whose first word is exactly the key counts, so oom_kill_disable and oom_group_kill
// are passed over. The value may reach the unsigned 64-bit maximum, the last line may lack a
// newline, and a value that is not all digits ("x", "1x") gives nothing.
TEST(KillCounter, IsTheOomKillLineOfEachFilesText) {
  // memory.events (v2), memory.oom_control (v1), /proc/vmstat.
  EXPECT_EQ(counter_in("low 0\nhigh 0\nmax 12\noom 3\noom_kill 2\noom_group_kill 0\n", "oom_kill"), 2u);
  EXPECT_EQ(counter_in("oom_kill_disable 0\nunder_oom 0\noom_kill 7\n", "oom_kill"), 7u);
  EXPECT_EQ(counter_in("pgfault 99\noom_kill 18446744073709551615", "oom_kill"), 18446744073709551615u);
  EXPECT_EQ(counter_in("oom_kill_disable 0\nunder_oom 0\n", "oom_kill"), std::nullopt);
  EXPECT_EQ(counter_in("oom_kill x\noom_kill 1x\n", "oom_kill"), std::nullopt);
}

TEST(KillCounter, ThisProcessHasOne) {
  // Some counter is readable on any Linux: its cgroup's, else the system's.
  const auto kills = memory_kills_of(::getpid());
  ASSERT_TRUE(kills);
  // Compared with a reading taken just before, it reports no kills.
  EXPECT_FALSE(memory_kills_since(*kills)) << kills->file;
}

}  // namespace
}  // namespace engine
