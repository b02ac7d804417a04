// SPDX-License-Identifier: MIT
// A FAT32 stick as the app meets one: first the tests' own FAT driver
// (tests/fixtures/fat), which the USB stick suites stand on, against what
// the kernel's vfat does (one name whatever the case of its ASCII letters,
// long names of 255 UTF-16 units, 8.3 aliases, files of at most 4 GiB - 1,
// a volume fsck.vfat finds clean); then the exports that FAT32's 4 GiB
// limit refuses before anything is written, on stems of hours that cost
// no disk (allocated on a sparse image, never written).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>

#include "account_fixture.h"
#include "account/account.h"
#include "job_road.h"
#include "lib/command_table.h"
#include "mix/output_file.h"
#include "mix/running_exports.h"
#include "private_mounts.h"
#include "temp_tree.h"
#include "usb_stick.h"
#include "util/json_read.h"
#include "util/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using testutil::slurp;
using testutil::Stick;
using testutil::TempTree;
using util::OrderedJson;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// The errno of making `path` new (O_CREAT|O_EXCL), 0 when it was made.
int make_new(const fs::path& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  return fd ? 0 : errno;
}

// A little-endian integer of `n` bytes.
std::string le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The 44-byte header of a PCM WAV of `frames` frames.
std::string wav_header(std::uint64_t frames, int channels, int rate, int bits) {
  const std::uint64_t block = static_cast<std::uint64_t>(channels) * bits / 8;
  const std::uint64_t bytes = frames * block;
  return "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(channels, 2) + le(rate, 4) +
         le(rate * block, 4) + le(block, 2) + le(bits, 2) + "data" + le(bytes, 4);
}

class FatStick : public testing::Test {
 protected:
  // The work is done by the run in a mount namespace of its own.
  void TearDown() override {
    if (testutil::in_private_mounts_run() && stick.mounted()) {
      EXPECT_EQ(stick.unmount_and_check(), "");
    }
  }

  bool mount(unsigned mib = 64, unsigned cluster_kib = 0) {
    skipped = stick.make(Stick::fat32, t.mkdir("usb"), mib, false, cluster_kib);
    return skipped.empty();
  }

  TempTree t;
  testutil::UsbStick stick;
  std::string skipped;
};

#define MOUNT_FAT(...)                                     \
  do {                                                     \
    if (!mount(__VA_ARGS__)) GTEST_SKIP() << skipped;      \
  } while (false)

TEST_F(FatStick, NamesAreOneWhateverTheCaseOfTheirAsciiLetters) {
  IN_PRIVATE_MOUNTS();
  MOUNT_FAT();
  std::ofstream(stick / "Voz.wav", std::ios::binary) << "voz";
  EXPECT_EQ(make_new(stick / "voz.wav"), EEXIST);
  EXPECT_EQ(make_new(stick / "VOZ.WAV"), EEXIST);
  EXPECT_EQ(slurp(stick / "vOz.WaV"), "voz");
  ASSERT_EQ(::mkdir((stick / "Música").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((stick / "MÚSICA").c_str(), 0755), 0) << "non-ASCII letters keep their case, as in vfat";
  EXPECT_EQ(::mkdir((stick / "mÚsica").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  // A rename to another case of the same name changes only its case.
  ASSERT_EQ(::rename((stick / "Voz.wav").c_str(), (stick / "VOZ.wav").c_str()), 0);
  EXPECT_EQ(names_in(stick.root()), (std::set<std::string>{"MÚSICA", "Música", "VOZ.wav"}));
  // A rename onto another file's name in another case replaces that file.
  std::ofstream(stick / "Otra.wav", std::ios::binary) << "otra";
  ASSERT_EQ(::rename((stick / "Otra.wav").c_str(), (stick / "voz.WAV").c_str()), 0);
  EXPECT_EQ(names_in(stick.root()), (std::set<std::string>{"MÚSICA", "Música", "voz.WAV"}));
  EXPECT_EQ(slurp(stick / "VOZ.WAV"), "otra");
}

TEST_F(FatStick, LongNamesTakeUpTo255Utf16Units) {
  IN_PRIVATE_MOUNTS();
  MOUNT_FAT();
  const std::string ascii(246, 'a');  // 250 characters with ".wav"
  std::string accented;
  for (int i = 0; i < 255; ++i) accented += "é";  // 255 units, 510 bytes of UTF-8
  // U+1F3B5 is two UTF-16 units: 128 of them are 256 units.
  std::string notes;
  for (int i = 0; i < 128; ++i) notes += "\xF0\x9F\x8E\xB5";
  EXPECT_EQ(make_new(stick / (ascii + ".wav")), 0);
  EXPECT_EQ(make_new(stick / accented), 0);
  EXPECT_EQ(make_new(stick / (accented + "x")), ENAMETOOLONG);
  EXPECT_EQ(make_new(stick / notes), ENAMETOOLONG);
  EXPECT_EQ(make_new(stick / notes.substr(4)), 0);
  EXPECT_EQ(names_in(stick.root()), (std::set<std::string>{ascii + ".wav", accented, notes.substr(4)}));
}

// A name the stick has no place for (FAT refuses "?" and ":") is told in
// Spanish with the folder and the name, and nothing of the export is left.
TEST_F(FatStick, AnExportNameTheStickRefusesIsToldAndLeavesNothing) {
  IN_PRIVATE_MOUNTS();
  MOUNT_FAT();
  const fs::path folder = stick / "Stems";
  ASSERT_TRUE(fs::create_directory(folder));
  mix::RunningExports running;
  const auto r = mix::OutputReservation::reserve(folder, "en vivo: ¿otra?", "wav", "la mezcla", running);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, fmt::format(fmt::runtime(mix::kNameRefused), folder.string(), "en vivo: ¿otra?.wav",
                                           "la mezcla"));
  EXPECT_EQ(names_in(folder), std::set<std::string>{});
}

TEST_F(FatStick, EveryLongNameHasAnEightDotThreeAliasThatOpensIt) {
  IN_PRIVATE_MOUNTS();
  MOUNT_FAT();
  std::ofstream(stick / "Demo Song.wav", std::ios::binary) << "one";
  std::ofstream(stick / "Demo Songs.wav", std::ios::binary) << "two";
  std::ofstream(stick / "a+b.wav", std::ios::binary) << "plus";
  EXPECT_EQ(slurp(stick / "DEMOSO~1.WAV"), "one");
  EXPECT_EQ(slurp(stick / "demoso~2.wav"), "two");
  EXPECT_EQ(slurp(stick / "A_B~1.WAV"), "plus");
  EXPECT_EQ(make_new(stick / "Demoso~1.wav"), EEXIST);
  // A name that is an 8.3 name but for its case is its own alias.
  std::ofstream(stick / "voz.wav", std::ios::binary) << "voz";
  EXPECT_EQ(slurp(stick / "VOZ.WAV"), "voz");
}

TEST_F(FatStick, FilesStopOneByteShortOfFourGibibytes) {
  IN_PRIVATE_MOUNTS();
  MOUNT_FAT();
  const util::UniqueFd fd(::open((stick / "grande.wav").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  EXPECT_EQ(::ftruncate(fd.get(), off_t{1} << 32), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(::pwrite(fd.get(), "x", 1, off_t{1} << 32), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(::pwrite(fd.get(), "x", 1, 0xFFFFFFFF), -1) << "the byte at 4 GiB - 1 would make it 4 GiB long";
  EXPECT_EQ(errno, EFBIG);
}

TEST_F(FatStick, WhatTheAppDoesToFilesLeavesAVolumeFsckFindsClean) {
  IN_PRIVATE_MOUNTS();
  MOUNT_FAT();
  // A folder of long names that grows past several clusters and shrinks
  // again, files cut short and made longer, entries renamed across
  // folders: all the app's exports and separations do.
  ASSERT_EQ(::mkdir((stick / "Stems").c_str(), 0755), 0);
  for (int i = 0; i < 60; ++i) {
    const fs::path hidden = stick / fmt::format("Stems/.trako-export-{:016x}.part.wav", i);
    std::ofstream(hidden, std::ios::binary) << std::string(3000, 'r');
    ASSERT_EQ(::rename(hidden.c_str(), (stick / fmt::format("Stems/Mezcla número {}.wav", i)).c_str()), 0);
  }
  for (int i = 0; i < 60; i += 3) fs::remove(stick / fmt::format("Stems/Mezcla número {}.wav", i));
  ASSERT_EQ(::rename((stick / "Stems/Mezcla número 1.wav").c_str(), (stick / "Mezcla número 1.wav").c_str()), 0);
  {
    const util::UniqueFd fd(::open((stick / "Stems/Mezcla número 2.wav").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), 100), 0);
    EXPECT_EQ(::pwrite(fd.get(), "tail", 4, 20000), 4);
    EXPECT_EQ(::fsync(fd.get()), 0);
    EXPECT_EQ(::ftruncate(fd.get(), 0), 0);
  }
  EXPECT_EQ(fs::file_size(stick / "Stems/Mezcla número 2.wav"), 0u);
  for (int i = 4; i < 60; i += 3) fs::remove(stick / fmt::format("Stems/Mezcla número {}.wav", i));
  EXPECT_EQ(stick.unmount_and_check(), "");
}

// --- FAT32's 4 GiB limit, told before anything is written ------------------------

// An export's job on a stick, its stems allocated (never written) with
// the headers of `frames` frames of `channels` channels at `rate` Hz, in
// `bits` bits; FFmpeg a stand-in that says when it runs.
class FatLimit : public FatStick {
 protected:
  fs::path job_with_stems(const std::vector<std::string>& names, std::uint64_t frames, int channels, int rate,
                          int bits) {
    const fs::path job = stick / "Stems/Set largo-1700000000000000000";
    for (const std::string& name : names) {
      const std::string rel = fs::relative(job / "stems" / (name + ".wav"), stick.root()).string();
      const std::string header = wav_header(frames, channels, rate, bits);
      const auto made = stick.allocate(rel, header.size() + frames * channels * bits / 8);
      if (!made.empty()) {
        ADD_FAILURE() << made;
        return job;
      }
      const util::UniqueFd fd(::open((stick / rel).c_str(), O_WRONLY | O_CLOEXEC));
      EXPECT_TRUE(fd && ::pwrite(fd.get(), header.data(), header.size(), 0) == static_cast<ssize_t>(header.size()));
    }
    std::ofstream(job / "manifest.json") << R"({"input": "/music/Set largo.mp3", "format": "wav"})";
    return job;
  }

  void fake_ffmpeg() {
    const fs::path script = t.write("bin/ffmpeg", fmt::format("#!/bin/sh\necho ran > '{}'\nexit 1\n",
                                                              (t / "ffmpeg-ran").string()));
    ::chmod(script.c_str(), 0755);
    app->ffmpeg = script;
    app->jobs_dir = t.mkdir("jobs");
    state.manage(std::make_shared<lib::EngineManager>(t / "home", app));
    state.manage(app);
    auto f = testutil::this_device();
    state.manage(std::make_shared<account::Account>(t / "data" / "account.json", f));
  }

  lib::CommandResult run(std::string_view command, const OrderedJson& request) {
    return *lib::run_command(state, command, {{"request", request}});
  }

  std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();
  lib::ManagedState state;
};

TEST_F(FatLimit, AWavMixPastFourGigabytesIsRefusedBeforeAnythingIsWritten) {
  IN_PRIVATE_MOUNTS();
  // Two stems of 4.6 hours, 16-bit stereo at 44.1 kHz: 2.9 GB each, which
  // FAT32 holds; their mix in 24-bit WAV is 730,296,000 frames of 6 bytes
  // and its headers, 4.38 GB, which it does not.
  constexpr std::uint64_t kFrames = 16'560ull * 44'100;
  MOUNT_FAT(6'000, 32);
  fake_ffmpeg();
  const fs::path job = job_with_stems({"vocals", "drums"}, kFrames, 2, 44'100, 16);
  const auto before = names_in(job);
  OrderedJson stems = OrderedJson::array();
  for (const char* name : {"vocals", "drums"})
    stems.push_back({{"path", (job / "stems" / name).string() + ".wav"}, {"gain", 1.0}});
  const auto r = run("export_mix", {{"outputDir", job.string()}, {"stems", stems}, {"format", "wav"},
                                    {"label", "Set completo"}});
  ASSERT_FALSE(r.ok()) << r->dump();
  EXPECT_EQ(r.error().message,
            "La mezcla en WAV ocuparía 4,4 GB, y la unidad de la carpeta «" + job.string() +
                "» (FAT32) no admite archivos de más de 4 GB. Expórtala en FLAC o elige un tramo más corto; o "
                "copia el trabajo a un disco que admita archivos grandes (exFAT o NTFS).");
  EXPECT_FALSE(fs::exists(t / "ffmpeg-ran")) << "FFmpeg started";
  EXPECT_EQ(names_in(job), before);

  // A range of the same mix short enough to fit goes to FFmpeg.
  OrderedJson cut = {{"outputDir", job.string()}, {"stems", stems}, {"format", "wav"}, {"label", "Set completo"},
                     {"range", {{"start", 0}, {"end", 3600}}}};
  EXPECT_FALSE(run("export_mix", cut).ok());
  EXPECT_TRUE(fs::exists(t / "ffmpeg-ran")) << "the range that fits was refused";
}

TEST_F(FatLimit, AStemMp4PastFourGigabytesIsRefusedBeforeAnythingIsWritten) {
  IN_PRIVATE_MOUNTS();
  // Stems of 7.5 hours at 8 kHz in 8-bit mono (216 MB each): the .stem.mp4
  // of five AAC tracks at 256 kbit/s holds 27,000 s of 160,000 bytes, 4.32 GB.
  constexpr std::uint64_t kFrames = 27'000ull * 8'000;
  MOUNT_FAT(1'000, 32);
  fake_ffmpeg();
  const fs::path job = job_with_stems({"vocals", "drums"}, kFrames, 1, 8'000, 8);
  const auto before = names_in(job);
  OrderedJson by_name = {{"vocals", (job / "stems/vocals.wav").string()}, {"drums", (job / "stems/drums.wav").string()}};
  const auto r = run("export_ni_stems", {{"outputDir", job.string()}, {"stems", by_name}, {"label", "Set"}});
  ASSERT_FALSE(r.ok()) << r->dump();
  EXPECT_EQ(r.error().message, "El archivo de stems ocuparía 4,3 GB, y la unidad de la carpeta «" + job.string() +
                                   "» (FAT32) no admite archivos de más de 4 GB. Copia el trabajo a un disco que "
                                   "admita archivos grandes (exFAT o NTFS) y expórtalo allí.");
  EXPECT_FALSE(fs::exists(t / "ffmpeg-ran")) << "FFmpeg started";
  EXPECT_EQ(names_in(job), before);
}

}  // namespace
