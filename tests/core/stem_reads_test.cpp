// SPDX-License-Identifier: MIT
// Stems on a drive that fails reads (a worn stick, a share that drops): the
// decoded sound the Studio plays tells a read the drive failed as such,
// never as the end of the stem's sound, and reads on from where it stood
// once the drive answers; a file that holds no sound is refused as such,
// apart from one the drive cannot read now. The drive is the flaky folder
// (tests/fixtures/flaky) in a mount namespace of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "flaky_folder.h"
#include "lib/pcm_streams.h"
#include "private_mounts.h"
#include "temp_tree.h"
#include "util/child_process.h"
#include "util/unique_fd.h"

namespace lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kSongSeconds = 20;
constexpr std::int64_t kChunkFrames = kRate / 2;

std::optional<fs::path> ffmpeg() { return fs::path(TRAKO_TEST_FFMPEG); }

class StemDrive : public testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::in_private_mounts_run()) return;
    const fs::path source = t.mkdir("source");
    // Noise: no stem's file is small enough to be read whole ahead of its sound.
    for (const char* name : {"noise.wav", "noise.flac", "noise.mp3"}) {
      const std::vector<std::string> argv{TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin",
                                          "-f", "lavfi", "-i", fmt::format("anoisesrc=r=44100:d={}:seed=7:a=0.3", kSongSeconds),
                                          "-ac", "2", "-ar", "44100", (source / name).string()};
      auto made = util::run_captured(argv, {}, 60s);
      ASSERT_TRUE(made.ok() && made->status.success()) << name;
    }
    // Bytes that are no sound (another file's text), named as a stem.
    std::ofstream text(source / "text.mp3");
    for (int i = 0; i < 4000; ++i) text << "Esto no es sonido: son los bytes de otro archivo.\n";
    text.close();
    why_ = drive_.mount(source, t / "drive", t / "flaky.log");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    page_ = util::UniqueFd(pair[0]);
    peer_ = util::UniqueFd(pair[1]);
  }

  util::UniqueFd open_file(const std::string& name) {
    return util::UniqueFd(::open((t / "drive" / name).c_str(), O_RDONLY | O_CLOEXEC));
  }

  // A stream of `name` from `from` seconds; its id.
  std::string open_stream(const std::string& name, double from) {
    auto fd = open_file(name);
    EXPECT_TRUE(fd);
    auto id = streams_.open(std::move(fd), t / "drive" / name, from, kRate);
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error().message);
    return id ? *id : std::string();
  }

  util::Result<PcmChunk> next(const std::string& name, const std::string& id) {
    return streams_.read(id, t / "drive" / name, kChunkFrames, peer_.get());
  }

  testutil::TempTree t;
  testutil::FlakyFolder drive_;
  std::string why_;
  PcmStreams streams_{ffmpeg};
  util::UniqueFd page_, peer_;
};

class StemReads : public StemDrive, public testing::WithParamInterface<const char*> {};

// Playing from 2 s, the drive fails every read for 3 s: the stream says a
// read failed (the drive's EIO), never that the stem's sound ended, though
// FFmpeg ends such a decode as it ends a file. Once the drive answers, a
// stream from where the sound stopped gives the rest of it, to its end.
TEST_P(StemReads, AReadTheDriveFailedIsNoEndAndTheSoundGoesOnOnceItAnswers) {
  IN_PRIVATE_MOUNTS();
  if (!why_.empty()) GTEST_SKIP() << why_;
  const std::string name = GetParam();
  std::string id = open_stream(name, 2);
  std::int64_t frames = 0;
  for (int i = 0; i < 2; ++i) {
    auto chunk = next(name, id);
    ASSERT_TRUE(chunk.ok()) << chunk.error().message;
    ASSERT_FALSE(chunk->end);
    frames += static_cast<std::int64_t>(chunk->bytes.size() / 8);
  }
  const auto healed = Clock::now() + 3s;
  drive_.fail_reads(3s);
  std::optional<util::Error> failed;
  while (!failed) {
    auto chunk = next(name, id);
    if (!chunk) {
      failed = chunk.error();
      break;
    }
    ASSERT_FALSE(chunk->end) << "the sound told ended at " << 2 + static_cast<double>(frames) / kRate << " s";
    frames += static_cast<std::int64_t>(chunk->bytes.size() / 8);
  }
  ASSERT_LT(Clock::now(), healed) << "the read failed only once the drive answered again";
  EXPECT_EQ(failed->code, util::ErrorCode::io) << failed->message;
  EXPECT_EQ(failed->errnum, EIO) << failed->message << ": " << failed->detail;
  EXPECT_EQ(streams_.count(), 0u) << "a failed stream ends";

  std::this_thread::sleep_until(healed + 200ms);
  const double stood = 2 + static_cast<double>(frames) / kRate;
  id = open_stream(name, stood);
  std::int64_t rest = 0;
  for (bool end = false; !end;) {
    auto chunk = next(name, id);
    ASSERT_TRUE(chunk.ok()) << chunk.error().message << ": " << chunk.error().detail;
    rest += static_cast<std::int64_t>(chunk->bytes.size() / 8);
    end = chunk->end;
    ASSERT_LE(rest, kSongSeconds * kRate);
  }
  // To the stem's end (an MP3's encoder padding may add a few frames).
  EXPECT_NEAR(static_cast<double>(rest) / kRate, kSongSeconds - stood, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Formats, StemReads, testing::Values("noise.wav", "noise.flac", "noise.mp3"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(6);
                         });

struct Refusal {
  const char* what;
  const char* name;
  bool failing;
  // stem_info's failure, and a stream's first read's errno (0: refused, no read failed).
  util::ErrorCode info_code;
  int errnum;
};

// What the Studio tells apart: bytes that are no sound (refused, whatever
// is tried again) and a stem the drive cannot read now (the drive's errno:
// the Studio waits and tries again).
TEST_F(StemDrive, NoSoundIsRefusedAndAFailingDriveIsNot) {
  IN_PRIVATE_MOUNTS();
  if (!why_.empty()) GTEST_SKIP() << why_;
  for (const Refusal& r : {Refusal{"no sound", "text.mp3", false, util::ErrorCode::invalid_input, 0},
                           Refusal{"a drive that fails reads", "noise.flac", true, util::ErrorCode::io, EIO}}) {
    SCOPED_TRACE(r.what);
    if (r.failing) drive_.fail_reads(30s);
    auto fd = open_file(r.name);
    ASSERT_TRUE(fd);
    auto info = stem_info(fd.get(), ffmpeg());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().code, r.info_code) << info.error().message;
    EXPECT_EQ(info.error().errnum, r.errnum) << info.error().message;
    const std::string id = open_stream(r.name, 1);
    auto chunk = next(r.name, id);
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().code, util::ErrorCode::io) << chunk.error().message;
    EXPECT_EQ(chunk.error().errnum, r.errnum) << chunk.error().message << ": " << chunk.error().detail;
  }
}

}  // namespace
}  // namespace lib
