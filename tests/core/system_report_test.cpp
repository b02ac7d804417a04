// SPDX-License-Identifier: MIT
#include "system_report/system_report.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "engine/preflight.h"
#include "system_report/linux_sources.h"
#include "temp_tree.h"
#include "util/child_process.h"

namespace system_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::slurp;
using testutil::TempTree;
using util::Json;
using Clock = std::chrono::steady_clock;

// --- Key readers -----------------------------------------------------------------

TEST(FindKey, TextTakesTheFirstMatchingLine) {
  // Values are trimmed of the blanks around them, so the tab after the first colon and the
  // trailing spaces after the version are dropped. The first BuildVersion line has nothing after
  // its colon, so that key reads as absent even though a later line holds a value.
  const std::string text = "ProductName:\tmacOS\nProductVersion:  14.5 \nBuildVersion:\nBuildVersion: 23F79\n";
  EXPECT_EQ(find_key_text(text, "ProductName"), "macOS");
  EXPECT_EQ(find_key_text(text, "ProductVersion"), "14.5");
  EXPECT_FALSE(find_key_text(text, "BuildVersion")) << "the first match is empty; later lines are not looked at";
  // "Product" is only the start of two keys, so a key has to match the whole name before the
  // colon.
  EXPECT_FALSE(find_key_text(text, "Product"));
  // Blanks before the key and a tab before the colon are allowed, as in cpuinfo-style lines.
  EXPECT_EQ(find_key_text("  model name\t: AMD EPYC 7B13 \n", "model name"), "AMD EPYC 7B13");
  // Only the first colon splits the key from the value. Later colons stay in the value.
  EXPECT_EQ(find_key_text("a: b: c", "a"), "b: c");
}

// One input text, and the number that find_key_number should read from it under the key "Pages
// free", or nullopt when it should read none.
struct NumberCase {
  const char* text;
  std::optional<std::uint64_t> value;
};

class FindKeyNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(FindKeyNumber, ReadsTheFirstLineThatHoldsANumber) {
  // The text is streamed as the failure message so that a failing row shows which case it was.
  EXPECT_EQ(find_key_number(GetParam().text, "Pages free"), GetParam().value) << GetParam().text;
}

// A trailing period or dots are allowed and one leading plus is allowed. A negative or non-numeric
// line is skipped for the next line with the key, so "-7" then "8" gives 8. The value
// 18446744073709551615 is the largest that fits in 64 bits, so one more gives nullopt. Two
// numbers, a doubled sign or a different key also give nullopt.
INSTANTIATE_TEST_SUITE_P(Lines, FindKeyNumber,
                         testing::Values(NumberCase{"Pages free:     1234.", 1234},
                                         NumberCase{"Pages free: +7...", 7},
                                         NumberCase{"Pages free: -7\nPages free: 8", 8},
                                         NumberCase{"Pages free: many\nPages free: 9.", 9},
                                         NumberCase{"Pages free: 18446744073709551615", 18446744073709551615ull},
                                         NumberCase{"Pages free: 18446744073709551616", std::nullopt},
                                         NumberCase{"Pages free: 1 2", std::nullopt},
                                         NumberCase{"Pages free: ++1", std::nullopt},
                                         NumberCase{"Pages active: 5", std::nullopt}));

// --- Linux sources ---------------------------------------------------------------

using namespace linux_sources;

// Three quoting styles are tested: unquoted, single-quoted with its inner double quotes kept
// literally, and double-quoted with backslash escapes resolved. An empty value counts as absent.
TEST(LinuxSources, OsReleaseValuesWithShellQuoting) {
  const std::string text =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
      "ID=debian\nQUOTED='single \"q\"'\nESCAPED=\"a \\\"b\\\" \\\\c\"\nEMPTY=\"\"\n";
  // NAME must not match the PRETTY_NAME line, whose key ends with the same letters.
  EXPECT_EQ(os_release_value(text, "NAME"), "Debian GNU/Linux");
  EXPECT_EQ(os_release_value(text, "VERSION_ID"), "12");
  EXPECT_EQ(os_release_value(text, "ID"), "debian");
  EXPECT_EQ(os_release_value(text, "QUOTED"), "single \"q\"");
  EXPECT_EQ(os_release_value(text, "ESCAPED"), "a \"b\" \\c");
  EXPECT_FALSE(os_release_value(text, "EMPTY"));
  // VERSION is only a prefix of VERSION_ID, so an exact key match yields nothing.
  EXPECT_FALSE(os_release_value(text, "VERSION"));
}

TEST(LinuxSources, OsFactsSayLinuxWithTheKernelAsBuild) {
  const std::string meminfo = "MemTotal:       24682196 kB\nMemFree:        13208972 kB\nMemAvailable:   19406816 kB\n";
  // The arguments are os-release text, the kernel name, the kernel release and meminfo text. The
  // expected fields are name, version, build (the kernel release), total MB and available MB.
  const OsFacts facts = os_facts("NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n", "Linux", "6.1.0-18-amd64", meminfo);
  // 24682196 KiB / 1024 = 24103.7 MB, rounded down; 19406816 / 1024 = 18951.96.
  EXPECT_EQ(facts, (OsFacts{"Debian GNU/Linux", "12 (bookworm)", "6.1.0-18-amd64", 24103, 18951}));
  // No os-release: the kernel's own name.
  EXPECT_EQ(os_facts("", "Linux", "6.1", "").name, "Linux");
  // A MemTotal given in MB is rejected as a whole, so total_mb stays empty.
  EXPECT_FALSE(os_facts("", "Linux", "6.1", "MemTotal: 12 MB\n").total_mb) << "only kB is understood";
  // meminfo_kib itself takes a bare number with no unit.
  EXPECT_EQ(meminfo_kib("MemTotal: 12\n", "MemTotal"), 12u);
}

TEST(LinuxSources, CpuCoresAreDistinctPackageAndCorePairs) {
  // Two packages of two cores with two threads each: eight processors.
  std::string cpuinfo;
  // Builds eight processor blocks. Each (physical id, core id) pair appears twice, once per
  // thread, so there are four distinct pairs.
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 2; ++c)
      for (int thread = 0; thread < 2; ++thread)
        cpuinfo += "processor\t: x\nmodel name\t: Test CPU 9000\nphysical id\t: " + std::to_string(p) +
                   "\ncore id\t\t: " + std::to_string(c) + "\n\n";
  // CpuFacts holds the model, the count of distinct package and core pairs, and the thread count,
  // which comes from the second argument and not from the text.
  EXPECT_EQ(cpu_facts(cpuinfo, 8), (CpuFacts{"Test CPU 9000", 4, 8}));
  // Without core ids (many ARM kernels) the count is unknown.
  EXPECT_EQ(cpu_facts("processor\t: 0\nBogoMIPS\t: 50\n\nprocessor\t: 1\n", 2), (CpuFacts{std::nullopt, std::nullopt, 2}));
  // Empty text and an unknown thread count give facts that are empty throughout.
  EXPECT_EQ(cpu_facts("", std::nullopt), CpuFacts{});
}

TEST(LinuxSources, PciSlotsGetTheirDomain) {
  // A slot with no domain gets "0000:" in front.
  EXPECT_EQ(normalise_pci_slot("01:00.0"), "0000:01:00.0");
  // An eight-digit domain is cut to four digits, and hex letters are lowercased ("0A" becomes
  // "0a").
  EXPECT_EQ(normalise_pci_slot("00000000:0A:00.1"), "0000:0a:00.1");
  EXPECT_EQ(normalise_pci_slot("0001:02:00.0"), "0001:02:00.0");
  // A non-PCI device name is rejected.
  EXPECT_FALSE(normalise_pci_slot("simple-framebuffer.0"));
  // One-digit bus and device fields do not form a slot.
  EXPECT_FALSE(normalise_pci_slot("1:0.0"));
}

TEST(LinuxSources, LspciListsOnlyDisplayControllers) {
  // The lines are lspci's quoted-field form: the slot, then class, vendor and device, with an
  // optional trailing "[hex id]" on each field, then revision, programming-interface and subsystem
  // fields.
  const std::string text =
      R"(00:02.0 "VGA compatible controller [0300]" "Intel Corporation [8086]" "Alder Lake-P GT2 [Iris Xe Graphics] [46a6]" -r0c -p00 "Lenovo [17aa]" "Device [22e4]")"
      "\n"
      R"(00:1f.3 "Audio device [0403]" "Intel Corporation [8086]" "Alder Lake PCH-P High Definition Audio Controller [51c8]" -r01 "Lenovo [17aa]" "Device [22e4]")"
      "\n"
      R"(0001:02:00.0 "Display controller [0380]" "Advanced Micro Devices, Inc. [AMD/ATI] [1002]" "Navi 21 [Radeon RX 6800] [73bf]")"
      "\n"
      R"(03:00.0 "3D controller" "NVIDIA Corporation" "GA107M [GeForce RTX 3050 Mobile]")"
      "\n"
      R"(00:01.0 "Unassigned class [ffff]" "Red Hat, Inc. [1af4]" "Virtio 1.0 memory balloon [1045]" -r01 -p00)"
      "\n";
  // Only display classes survive: 0300, 0380 and a "3D controller" class named without a code. The
  // audio (0403) and unassigned (ffff) lines are dropped. Slots gain their domain. The trailing
  // four-digit id leaves each name and becomes the vendor id, while a bracket that is not such an
  // id stays in the name. A line with no ids has a nullopt vendor id.
  EXPECT_EQ(parse_lspci(text),
            (std::vector<PciDisplay>{
                {"0000:00:02.0", "Intel Corporation", 0x8086, "Alder Lake-P GT2 [Iris Xe Graphics]"},
                {"0001:02:00.0", "Advanced Micro Devices, Inc. [AMD/ATI]", 0x1002, "Navi 21 [Radeon RX 6800]"},
                {"0000:03:00.0", "NVIDIA Corporation", std::nullopt, "GA107M [GeForce RTX 3050 Mobile]"},
            }));
}

TEST(LinuxSources, NvidiaSmiLines) {
  // Each line holds a bus id, a name and memory in MB, separated by ", ". The bus id is normalised
  // like a PCI slot, "[N/A]" memory becomes nullopt, and a line without the three fields is
  // skipped.
  EXPECT_EQ(parse_nvidia_smi("00000000:01:00.0, NVIDIA GeForce RTX 3090, 24576\n00000000:02:00.0, Tesla T4, [N/A]\n"
                             "garbage\n"),
            (std::vector<NvidiaGpu>{{"0000:01:00.0", "NVIDIA GeForce RTX 3090", 24576},
                                    {"0000:02:00.0", "Tesla T4", std::nullopt}}));
}

TEST(LinuxSources, DrmCardsOfSysfs) {
  // Builds a miniature sysfs under a temporary root, using relative symlinks in the way the kernel
  // lays them out.
  TempTree t;
  // A PCI device with a vendor file and a VRAM total in bytes. Its driver is a symlink whose last
  // path part names the driver.
  const fs::path pci = t.mkdir("sys/devices/pci0000:00/0000:01:00.0");
  t.write("sys/devices/pci0000:00/0000:01:00.0/vendor", "0x1002\n");
  t.write("sys/devices/pci0000:00/0000:01:00.0/mem_info_vram_total", "17163091968\n");
  t.mkdir("sys/bus/pci/drivers/amdgpu");
  fs::create_symlink("../../../bus/pci/drivers/amdgpu", pci / "driver");
  // A platform device with a driver link but no vendor or VRAM file.
  const fs::path fb = t.mkdir("sys/devices/platform/simple-framebuffer.0");
  t.mkdir("sys/bus/platform/drivers/simpledrm");
  fs::create_symlink("../../../bus/platform/drivers/simpledrm", fb / "driver");
  // Of these, card0-DP-1 is a connector and renderD128 a render node. card10 is made without any
  // device link.
  for (const char* card : {"card1", "card0", "card0-DP-1", "renderD128", "card10"}) t.mkdir(std::string("sys/class/drm/") + card);
  fs::create_symlink("../../../devices/pci0000:00/0000:01:00.0", t / "sys/class/drm/card0/device");
  fs::create_symlink("../../../devices/platform/simple-framebuffer.0", t / "sys/class/drm/card1/device");
  // The cards come back in the order card0, card1, card10.
  const auto cards = drm_cards(t / "sys");
  ASSERT_EQ(cards.size(), 3u) << "card0, card1, card10; connectors and render nodes are not adapters";
  // The slot comes from the name of the folder the device link resolves to, and the vendor from
  // the hex in its vendor file.
  EXPECT_EQ(cards[0], (DrmCard{"0000:01:00.0", 0x1002, "amdgpu", 17163091968ull}));
  // A platform device name is not a PCI slot, so only the driver is known.
  EXPECT_EQ(cards[1], (DrmCard{std::nullopt, std::nullopt, "simpledrm", std::nullopt}));
  // card10 has no device link, so every field is empty.
  EXPECT_EQ(cards[2], DrmCard{});
  // A missing sysfs root yields no cards, not an error.
  EXPECT_TRUE(drm_cards(t / "nothing").empty());
}

TEST(LinuxSources, AdaptersMergeTheThreeSources) {
  // Four cards: one matched in the PCI list, one matched in the GPU list, one known only by its
  // driver, and one with nothing.
  const std::vector<DrmCard> cards = {{"0000:01:00.0", 0x1002, "amdgpu", 17163091968ull},
                                      {"0000:02:00.0", 0x10de, "nvidia", std::nullopt},
                                      {std::nullopt, std::nullopt, "simpledrm", std::nullopt},
                                      {std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  const std::vector<PciDisplay> pci = {{"0000:01:00.0", "AMD", 0x1002, "Navi 21 [Radeon RX 6800]"},
                                       {"0000:02:00.0", "NVIDIA Corporation", 0x10de, "GA102"},
                                       {"0000:05:00.0", "Matrox", 0x102b, "G200eR2"}};
  const std::vector<NvidiaGpu> nvidia = {{"0000:02:00.0", "NVIDIA GeForce RTX 3090", 24576},
                                         {"0000:09:00.0", "Tesla T4", 15360}};
  // Cards come first, in their order. A card whose slot is in the PCI list is named "vendor
  // device" and gets its VRAM from the card. A card whose slot is in the GPU list takes that name
  // and memory instead. A card with only a driver is named after it, and a card with nothing is
  // dropped. PCI entries that no card covers follow (slot 05:00.0), and then GPU-list entries that
  // no card covers (slot 09:00.0), with vendor 0x10de.
  EXPECT_EQ(merge_adapters(cards, pci, nvidia),
            (std::vector<GpuAdapter>{
                // 17163091968 bytes / 1048576 = 16368 MB.
                {"AMD Navi 21 [Radeon RX 6800]", 16368, std::nullopt, 0x1002},
                {"NVIDIA GeForce RTX 3090", 24576, std::nullopt, 0x10de},
                {"simpledrm", std::nullopt, std::nullopt, std::nullopt},
                {"Matrox G200eR2", std::nullopt, std::nullopt, 0x102b},
                {"Tesla T4", 15360, std::nullopt, 0x10de},
            }));
}

// --- The report ------------------------------------------------------------------

account::RecentJob job(std::uint64_t at, std::size_t stages = 0) {
  // A finished, successful job at time `at`. Each of its `stages` stages has a name of more than
  // 46 characters, which makes a job with sixty stages large enough to test trimming.
  account::RecentJob j;
  j.at = at;
  j.kind = "separation";
  j.duration_ms = 10;
  j.ok = true;
  for (std::size_t i = 0; i < stages; ++i) j.stages.push_back({"stage-" + std::string(40, 's') + std::to_string(i), i});
  return j;
}

// Fixes the app version to "0.2.2", generated_at to 1700000000, error_reports to true and
// help_improve to false. The install record and the account default to null.
Json report(const SystemFacts& facts, const std::vector<account::RecentJob>& recent = {},
            const Json& install = nullptr, const Json& account = nullptr) {
  return report_json(facts, "0.2.2", 1700000000, true, false, install, account, recent);
}

TEST(ReportJson, KeysInByteOrderAndNullsForWhatIsMissing) {
  // With empty facts every value is null and every list is empty, but os.arch is the compile-time
  // kArch. Keys sort bytewise, so "app" precedes "app_version" and "v" comes last. runtime is null
  // because there is neither a snapshot nor an install record.
  EXPECT_EQ(report(SystemFacts{}).dump(),
            std::string(R"({"app":"trako","app_version":"0.2.2","cpu":{"cores":null,"model":null,"threads":null},)") +
                R"("disk":{"app_free_mb":null,"output_free_mb":null},"generated_at":1700000000,"gpus":[],)" +
                R"("memory":{"available_mb":null,"total_mb":null},"os":{"arch":")" + std::string(kArch) +
                R"(","build":null,"name":null,"version":null},"recent":[],"runtime":null,)" +
                R"("settings":{"error_reports":true,"help_improve":false},"v":1})");
}

TEST(ReportJson, CarriesTheNewestTenJobsNewestFirstWithTheirDetailCleaned) {
  std::vector<account::RecentJob> recent;
  // Twelve jobs at times 1 to 12. Only the newest ten, 12 down to 3, are expected, so jobs 1 and 2
  // drop out.
  for (std::uint64_t at = 1; at <= 12; ++at) recent.push_back(job(at));
  // The newest job gets a path in its error detail and a single stage, to check both on the first
  // entry.
  recent.back().error_detail = "fallo en /Users/ana/Música/canción.mp3";
  recent.back().stages = {{"decode", 5}};
  const Json r = report(SystemFacts{}, recent);
  ASSERT_EQ(r["recent"].size(), 10u);
  EXPECT_EQ(r["recent"][0]["at"], 12);
  EXPECT_EQ(r["recent"][9]["at"], 3);
  EXPECT_EQ(r["recent"][0]["error_detail"], "fallo en <ruta>");
  // Stage objects serialise with sorted keys, so "ms" comes before "name".
  EXPECT_EQ(r["recent"][0]["stages"].dump(), R"([{"ms":5,"name":"decode"}])");
  // A job without error detail carries an explicit null.
  EXPECT_TRUE(r["recent"][1]["error_detail"].is_null());
}

TEST(ReportJson, RuntimeHoldsTheSnapshotAndTheInstallRecord) {
  SystemFacts facts;
  const Json install{{"engine_variant", "cpu"}, {"packages", Json::array()}};
  // Four combinations are checked: neither part gives null, only the install record gives
  // {"install": ...}, only the snapshot gives it unchanged, and both give the snapshot with an
  // "install" key added.
  EXPECT_TRUE(report(facts)["runtime"].is_null()) << "no snapshot, no install record";
  EXPECT_EQ(report(facts, {}, install)["runtime"], Json({{"install", install}}));
  facts.runtime = Json{{"device", "cpu"}, {"ffmpeg", true}};
  EXPECT_EQ(report(facts)["runtime"], *facts.runtime);
  EXPECT_EQ(report(facts, {}, install, Json{{"signed_in", false}})["runtime"],
            Json({{"device", "cpu"}, {"ffmpeg", true}, {"install", install}}));
  // The account object goes under settings.account, never into runtime.
  EXPECT_EQ(report(facts, {}, install, Json{{"signed_in", false}})["settings"]["account"], Json({{"signed_in", false}}));
}

TEST(ReportJson, DropsTheOldestJobsUntilTheTextFits) {
  std::vector<account::RecentJob> recent;
  // Ten jobs, far more than the size cap allows together.
  for (std::uint64_t at = 1; at <= 10; ++at) recent.push_back(job(at, 60));  // about 4 KB each
  const Json r = report(SystemFacts{}, recent);
  EXPECT_LE(json_size(r), kMaxReportBytes);
  // Trimming drops jobs oldest first, so the survivors are the newest `kept` ones.
  const auto kept = r["recent"].size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 10u);
  EXPECT_EQ(r["recent"][0]["at"], 10) << "the newest stays";
  // One job more would not fit: only as many as needed were dropped.
  Json one_more = r;
  // The next-older job is at time 10 - kept. For example, with kept = 4, jobs 10 to 7 remain and
  // job 6 is added. Adding its entry must push the text over the cap.
  one_more["recent"].push_back(report(SystemFacts{}, {job(10 - kept, 60)})["recent"][0]);
  EXPECT_GT(json_size(one_more), kMaxReportBytes);
}

// Trimming order: recent jobs first, then adapters from the end of the list, then the runtime.
TEST(ReportJson, ThenTheLastAdaptersThenTheRuntime) {
  SystemFacts facts;
  // A hundred adapters with names of over 200 characters each; alone they are too big for the cap.
  for (int i = 0; i < 100; ++i) facts.gpus.push_back({"GPU " + std::to_string(i) + std::string(200, 'g'), 1, {}, {}});
  Json r = report(facts, {job(1, 60)});
  EXPECT_LE(json_size(r), kMaxReportBytes);
  EXPECT_TRUE(r["recent"].empty()) << "jobs go first";
  EXPECT_LT(r["gpus"].size(), 100u);
  // Adapters are dropped from the back, so GPU 0 remains.
  EXPECT_TRUE(r["gpus"][0]["name"].get<std::string>().starts_with("GPU 0")) << "the first adapters stay";

  facts.gpus.resize(1);
  // One adapter and a 20000-character install record. Emptying the adapter list is not enough, so
  // the runtime goes as well.
  const Json huge{{"engine_variant", std::string(20000, 'v')}};
  r = report(facts, {}, huge);
  EXPECT_TRUE(r["runtime"].is_null());
  EXPECT_TRUE(r["gpus"].empty());
  EXPECT_LE(json_size(r), kMaxReportBytes);
}

// --- Commands with a deadline ----------------------------------------------------

// Puts fake programs first on PATH for one test.
class FakePrograms {
 public:
  // dir_ is declared before old_, so the temporary folder exists when the initialiser and body use
  // it. An unset PATH is taken as empty.
  FakePrograms() : old_(getenv("PATH") ? getenv("PATH") : "") {
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_).c_str(), 1);
  }
  // Restores PATH as it was found, so later tests see the real programs.
  ~FakePrograms() { ::setenv("PATH", old_.c_str(), 1); }
  void add(const std::string& name, const std::string& script) {
    // Scripts are run by /bin/sh. Owner read, write and execute permission lets them be started
    // directly.
    const fs::path p = dir_.write("bin/" + name, "#!/bin/sh\n" + script + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }

 private:
  TempTree dir_;
  std::string old_;
};

// Processes whose command line has this argument, once a killed one has
// had a moment to go (SIGKILL takes effect when the process next runs).
int processes_with_argument(const std::string& argument) {
  int count = 0;
  // Polls /proc every 20 ms for up to one second and stops as soon as no process matches.
  for (const auto until = Clock::now() + 1s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    count = 0;
    std::error_code ec;
    // The error_code overload means an unreadable /proc gives an empty listing instead of
    // throwing.
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string cmdline = slurp(e.path() / "cmdline");
      // cmdline holds NUL-separated arguments. Requiring a NUL on both sides matches a whole
      // argument, never a part of one, and never argv[0], which has no NUL before it.
      if (cmdline.find(std::string(1, '\0') + argument + '\0') != std::string::npos) ++count;
    }
    if (count == 0) break;
  }
  return count;
}

TEST(RunWithDeadline, GivesTheOutputOfASuccessfulRunOnly) {
  FakePrograms fake;
  // The script prints a byte that does not form valid UTF-8.
  fake.add("latin1", "printf 'caf\\351\\n'");
  // The program's standard output is returned as it is, trailing newline included.
  EXPECT_EQ(run_with_deadline("echo", {"a", "b"}), "a b\n");
  // A nonzero exit gives nothing, even if there was output.
  EXPECT_FALSE(run_with_deadline("false", {}));
  EXPECT_FALSE(run_with_deadline("no-such-program-here", {}));
  EXPECT_FALSE(run_with_deadline("latin1", {})) << "output that is not UTF-8";
}

// Ten seconds and a little, told apart from another run's at the same time.
std::string ten_seconds_of_this_run(int n) { return fmt::format("10.{}{}", ::getpid(), n); }

TEST(RunWithDeadline, KillsTheProgramAndWhatItStartedAtFiveSeconds) {
  FakePrograms fake;
  // The sleep argument is unique to this process and call, so the count below only sees this
  // test's sleep.
  const std::string seconds = ten_seconds_of_this_run(1);
  // The shell starts sleep as its own child, so killing only the shell would leave sleep running.
  fake.add("slow", "sleep " + seconds + "; echo late");
  const auto start = Clock::now();
  EXPECT_FALSE(run_with_deadline("slow", {}));
  const auto took = Clock::now() - start;
  // The deadline is five seconds. The margins allow for scheduling, and the upper bound shows the
  // ten-second sleep was not waited out.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6000ms);
  EXPECT_EQ(processes_with_argument(seconds), 0) << "the shell's sleep was killed with it";
}

// --- Collecting ------------------------------------------------------------------

std::uint64_t meminfo_total_kib() {
  const std::string text = slurp("/proc/meminfo");
  // Dereferenced without a check, because the test machine's /proc/meminfo is expected to have
  // MemTotal.
  return *meminfo_kib(text, "MemTotal");
}

// df's available 1024-byte blocks for the folder.
std::uint64_t df_available_kib(const fs::path& folder) {
  util::SpawnOptions o;
  // -k gives 1024-byte blocks, and -P gives the POSIX layout with one line per filesystem, so a
  // long device name cannot wrap onto a second line.
  auto r = util::run_captured(std::vector<std::string>{"df", "-k", "-P", folder.string()}, o, 20s);
  EXPECT_TRUE(r && r->status.success());
  // Skips the header line. The data line follows it.
  const std::string line = r->out.substr(r->out.find('\n') + 1);
  std::istringstream words(line);
  std::string field;
  // In the POSIX layout the fields are filesystem, 1024-blocks, used and available, so the fourth
  // word read is the free space.
  for (int i = 0; i < 4; ++i) words >> field;
  // stoull throws if the field is not a number, which fails the test.
  return std::stoull(field);
}

lib::AppState state_in(const TempTree& t) {
  // Every path points inside the temporary tree at something that does not exist. The jobs folder
  // is not made, and no python or worker script is there.
  lib::AppState state;
  state.engine_home = t / "engine home";
  state.jobs_dir = t / "jobs" / "not yet made";
  state.python = t / "no-python";
  state.worker_script = t / "no-worker.py";
  state.python_override = true;
  return state;
}

TEST(Collect, ThisMachinesReport) {
  TempTree t;
  // df before and after: other suites running alongside write and delete files.
  const auto df_before = static_cast<std::int64_t>(df_available_kib(t.root()) / 1024);
  const auto start = Clock::now();
  // The first argument is the runtime snapshot, the second the app data folder, and the third the
  // app state.
  const SystemFacts facts = collect(Json{{"device", "cpu"}}, t.root(), state_in(t));
  // The probes are awaited 5.5 s at most; the rest is a loaded machine's slack.
  EXPECT_LT(Clock::now() - start, 6500ms);
  const auto df_after = static_cast<std::int64_t>(df_available_kib(t.root()) / 1024);
  const Json r = report_json(facts, "0.2.2", 1700000000, true, false,
                             Json{{"engine_variant", nullptr}, {"packages", Json::array()}}, Json{{"signed_in", false}},
                             {});
  // Printed so that the log shows this machine's actual report.
  std::cout << "report: " << r.dump() << "\n";

  // MemTotal is in KiB: KiB / 1024 is MB rounded down.
  EXPECT_EQ(r["memory"]["total_mb"], meminfo_total_kib() / 1024);
  EXPECT_TRUE(r["memory"]["available_mb"].is_number_unsigned());
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  // build is the kernel release, and arch is the machine name, both as uname gives them.
  EXPECT_EQ(r["os"]["build"], uts.release);
  EXPECT_EQ(r["os"]["arch"], uts.machine) << "the architecture this build runs on";
  EXPECT_TRUE(r["os"]["name"].is_string());
  // threads equals the count of online processors.
  EXPECT_EQ(r["cpu"]["threads"], ::sysconf(_SC_NPROCESSORS_ONLN));
  // Disks: the same volume as df says, between its two readings give or take
  // 64 MB (the MB are rounded down, df's blocks up).
  const auto low = std::min(df_before, df_after) - 64, high = std::max(df_before, df_after) + 64;
  // The output folder does not exist yet, but it lies inside the temporary tree and so on the same
  // volume as df measured.
  for (const char* key : {"app_free_mb", "output_free_mb"}) {
    const auto mb = r["disk"][key].get<std::int64_t>();
    EXPECT_TRUE(low <= mb && mb <= high) << key << " " << mb << " MB, df said " << df_before << " then " << df_after
                                         << " (output: measured on the nearest existing parent)";
  }
  // The snapshot passed in, with the install record added under "install".
  EXPECT_EQ(r["runtime"], Json({{"device", "cpu"}, {"install", {{"engine_variant", nullptr}, {"packages", Json::array()}}}}));
}

TEST(Collect, NoAppDataFolderLeavesItsDiskValueNull) {
  TempTree t;
  // With no app data folder, app_free_mb stays empty. The output folder is still measured.
  const SystemFacts facts = collect(Json::object(), std::nullopt, state_in(t));
  EXPECT_FALSE(facts.app_free_mb);
  EXPECT_TRUE(facts.output_free_mb);
}

TEST(Collect, GraphicsFromLspciAndNvidiaSmi) {
  FakePrograms fake;
  // A fake lspci and a fake nvidia-smi, placed first on PATH, report the same slot in their two
  // formats.
  fake.add("lspci", R"(echo '00:02.0 "VGA compatible controller [0300]" "NVIDIA Corporation [10de]" "TU104 [1eb8]"')");
  fake.add("nvidia-smi", "echo '00000000:00:02.0, Tesla T4, 15360'");
  TempTree t;
  const SystemFacts facts = collect(Json::object(), t.root(), state_in(t));
  // The single adapter takes its name and memory from the nvidia-smi line and its vendor id from
  // the lspci line.
  EXPECT_EQ(facts.gpus, (std::vector<GpuAdapter>{{"Tesla T4", 15360, std::nullopt, 0x10de}}));
}

TEST(Collect, ASlowLspciIsDroppedAtItsDeadlineAndLeavesNoProcess) {
  FakePrograms fake;
  // It would name an adapter, but only after ten seconds.
  const std::string seconds = ten_seconds_of_this_run(7);
  // The answer is printed only after a sleep far past the deadline.
  fake.add("lspci", "sleep " + seconds +
                        R"(; echo '00:02.0 "VGA compatible controller [0300]" "Intel [8086]" "UHD [3e92]"')");
  TempTree t;
  const auto start = Clock::now();
  const SystemFacts facts = collect(Json::object(), t.root(), state_in(t));
  const auto took = Clock::now() - start;
  // The fake lspci is killed at five seconds, so collect returns in well under its ten-second
  // sleep.
  EXPECT_LT(took, 5600ms) << "the probes are awaited 5.5 s at most";
  // The late adapter line is never read.
  EXPECT_TRUE(facts.gpus.empty());
  EXPECT_TRUE(facts.os.total_mb) << "the other probes answered";
  // lspci is killed with its whole group at 5 s; the probe answers right after.
  EXPECT_EQ(processes_with_argument(seconds), 0);
}

TEST(Collect, TakesTheCachedSnapshotWithoutStartingAWorker) {
  TempTree t;
  lib::AppState state = state_in(t);
  // A worker that would leave a mark if it were started.
  state.python = t.write("python", "#!/bin/sh\ntouch \"" + (t / "started").string() + "\"\n");
  fs::permissions(state.python, fs::perms::owner_all);
  // An empty worker script, which only has to exist.
  state.worker_script = t.write("separate.py");
  engine::ToolCheck cached;
  cached.device = "cuda";
  // The preflight cache is shared by the whole process, so a value stored here is seen by collect.
  engine::preflight_cache().with([&](std::optional<engine::ToolCheck>& slot) { slot = cached; });
  const auto start = Clock::now();
  // No snapshot is passed, so collect has to find one. It takes the cached check instead of
  // starting the fake worker.
  const SystemFacts facts = collect(std::nullopt, t.root(), state);
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(facts.runtime, engine::tools_snapshot_json(cached));
  EXPECT_FALSE(fs::exists(t / "started"));
  // Clears the shared cache so that later tests start without a snapshot.
  engine::preflight_cache().with([](std::optional<engine::ToolCheck>& slot) { slot.reset(); });
}

TEST(Collect, ASlowPreflightIsNotAwaitedButFillsTheCacheForTheNextReport) {
  TempTree t;
  lib::AppState state = state_in(t);
  // A worker that answers after 8 s.
  state.python = t.write("python", "#!/bin/sh\nsleep 8\necho '{\"stage\":\"preflight\",\"device\":\"cpu\",\"ffmpeg\":true}'\n");
  fs::permissions(state.python, fs::perms::owner_all);
  state.worker_script = t.write("separate.py");
  // Starts with an empty cache, so this collect has to start the worker.
  engine::preflight_cache().with([](std::optional<engine::ToolCheck>& slot) { slot.reset(); });
  const auto start = Clock::now();
  const SystemFacts first = collect(std::nullopt, t.root(), state);
  EXPECT_LT(Clock::now() - start, 11s) << "5 s for the snapshot, then 5.5 s at most for the probes";
  // The snapshot had not arrived in time, so runtime is empty.
  EXPECT_FALSE(first.runtime);
  const Json with_install = report(first, {}, Json{{"engine_variant", "cpu"}});
  // Without a snapshot, the report's runtime holds only the install record.
  EXPECT_EQ(with_install["runtime"], Json({{"install", {{"engine_variant", "cpu"}}}}));

  // The preflight goes on and stores its answer.
  const auto until = Clock::now() + 10s;
  // Polls every 100 ms for up to ten seconds while the preflight started by the first collect
  // finishes in the background.
  while (Clock::now() < until &&
         !engine::preflight_cache().with([](std::optional<engine::ToolCheck>& slot) { return slot.has_value(); }))
    std::this_thread::sleep_for(100ms);
  // The cache is now filled, so this collect takes the stored answer.
  const SystemFacts second = collect(std::nullopt, t.root(), state);
  ASSERT_TRUE(second.runtime);
  EXPECT_EQ((*second.runtime)["device"], "cpu");
}

}  // namespace
}  // namespace system_report
