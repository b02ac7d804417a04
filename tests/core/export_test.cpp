// SPDX-License-Identifier: MIT
// The exports through the command table, with small FFmpeg stand-ins (shell
// scripts that record their arguments and write what a case needs): the
// filter graphs, the refusals and their record in account.json, the output
// names, concurrent exports, failing FFmpeg runs, and the MP4 box rewrite on
// well-formed and malformed files. Real encodes are checked by the pytest
// suite in tests/exports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "account_fixture.h"
#include "account/account.h"
#include "job_fixtures.h"
#include "job_road.h"
#include "lib/command_table.h"
#include "lib/run_events.h"
#include "lib/stems_export.h"
#include "mix/audio_layout.h"
#include "mix/export_common.h"
#include "mix/ffmpeg_run.h"
#include "mix/mix_render.h"
#include "mix/mp4_stem_box.h"
#include "mix/mute_graph.h"
#include "mix/range_read.h"
#include "mix/stems_layout.h"
#include "util/child_process.h"
#include "util/folder_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::TempTree;
using testutil::tree_listing;
using testutil::write_job;
using util::OrderedJson;

const std::vector<std::string> kFour = {"vocals", "drums", "bass", "other"};

// --- the filter graphs --------------------------------------------------------

// A region's factor as the documented single product writes it.
const std::string kFactor10To12 = "*(1-clip(min((t-9.9900)/0.01,(12.0100-t)/0.01),0,1))";
// FLAC's frames at 44.1 kHz.
const double kFlacFrame = 4608.0 / 44100;

TEST(MixGraph, StemsWithoutRegionsAreTheDocumentedGraphWithTheLimitersLatency) {
  const std::vector<mix::PlannedStem> stems = {{"/j/a.wav", 1.0, {}, std::nullopt},
                                               {"/j/b.wav", 0.5, {}, kFlacFrame}};
  EXPECT_EQ(mix::mix_filter_graph(stems, mix::Span{5, 65}),
            "[0:a]volume=1.0000[a0];[1:a]volume=0.5000[a1];[a0][a1]amix=inputs=2:normalize=0:duration=longest,"
            "alimiter=limit=0.944:level=disabled:latency=1,atrim=start=5.0000:end=65.0000,asetpts=PTS-STARTPTS,"
            "afade=t=in:d=0.01,afade=t=out:st=59.9900:d=0.01[out]");
}

// Stems that end before what is asked: silence after the limiter, up to the
// range's end (the cut ends the pad) or, without a range, the song's end.
TEST(MixGraph, StemsEndingBeforeWhatIsAskedArePaddedWithSilence) {
  const std::vector<mix::PlannedStem> stems = {{"/j/a.wav", 1.0, {}, std::nullopt}};
  EXPECT_EQ(mix::mix_filter_graph(stems, mix::Span{14, 20}, std::nullopt, 20.0),
            "[0:a]volume=1.0000[a0];[a0]alimiter=limit=0.944:level=disabled:latency=1,apad,"
            "atrim=start=14.0000:end=20.0000,asetpts=PTS-STARTPTS,afade=t=in:d=0.01,afade=t=out:st=5.9900:d=0.01[out]");
  EXPECT_EQ(mix::mix_filter_graph(stems, std::nullopt, std::nullopt, 36.0),
            "[0:a]volume=1.0000[a0];[a0]alimiter=limit=0.944:level=disabled:latency=1,apad=whole_dur=36.0000[out]");
}

TEST(MixGraph, ARegionIsATreeOfSpansRunOnlyOnFramesThatReachItsRampsAndZeroOnFramesInside) {
  // 10-12 s: the factor leaves 1 at 9.99 and is 0 from 10.00 to 12.00 (with
  // a millisecond to spare: 10.001 to 11.999), back to 1 at 12.01. A span
  // remembers its end and factor, so the samples before that end skip the
  // tree: without ramps in ld(1) and ld(5) (the factor, 1 or 0), with one
  // region's ramps in ld(3) and, for the ramps' ends, ld(6) and ld(7) (the
  // min that clip takes twice kept in ld(2)).
  EXPECT_EQ(mix::mute_filters({{10, 12}}, kFlacFrame),
            ",aeval=exprs='if(lt(t,ld(1)),val(ch)*ld(5),"
            "if(lt(t,ld(3)),st(2,min((t-ld(6))/0.01,(ld(7)-t)/0.01));val(ch)*(1-clip(ld(2),0,1)),"
            "if(lt(t,10.0010),if(lt(t,9.9900),st(1,9.9900);st(5,1);val(ch),"
            "st(3,10.0010);st(6,9.9900);st(7,12.0100);val(ch)" + kFactor10To12 + "),"
            "if(lt(t,11.9990),st(1,11.9990);st(5,0);val(ch)*0,"
            "if(lt(t,12.0100),st(3,12.0100);st(6,9.9900);st(7,12.0100);val(ch)" + kFactor10To12 + ","
            "st(1,1e9);st(5,1);val(ch))))))':c=same"
            // Frames of 4,608 samples (0.1045 s) that start from 9.8845 s
            // to 10.001 s or from 11.8945 s to 12.011 s hold ramp samples;
            ":enable='if(lt(t,11.8945),between(t,9.8845,10.0010),between(t,11.8945,12.0110))'"
            // those that start from 10.001 s to 11.8945 s are wholly silent.
            ",volume=0:precision=double:enable='between(t,10.0010,11.8945)'");
}

TEST(MixGraph, RampsThatOverlapMultiplyInRegionOrderAndAnUnknownFrameLengthRunsEveryFrame) {
  // 1-2 s and 2.005-3 s: from 1.995 to 2.01 both factors apply, in order.
  const std::string both = mix::region_factor({1, 2}) + mix::region_factor({2.005, 3});
  EXPECT_EQ(both,
            "*(1-clip(min((t-0.9900)/0.01,(2.0100-t)/0.01),0,1))*(1-clip(min((t-1.9950)/0.01,(3.0100-t)/0.01),0,1))");
  const std::string filters = mix::mute_filters({{1, 2}, {2.005, 3}}, std::nullopt);
  EXPECT_NE(filters.find("val(ch)" + both), std::string::npos);
  EXPECT_EQ(filters.find("enable"), std::string::npos);
  EXPECT_EQ(filters.find("volume"), std::string::npos);
  // A region too short to be wholly silent on any frame has no volume.
  EXPECT_EQ(mix::mute_filters({{1, 1.05}}, kFlacFrame).find("volume"), std::string::npos);
  EXPECT_TRUE(mix::mute_filters({}, kFlacFrame).empty());
}

TEST(MixGraph, RegionsMergeInAnyOrderAndOneFromZeroStartsItsRampAtZero) {
  // 1-2, 2-3 and 2.5-4 touch or overlap: one region 1-4, ramps from 0.99 to 4.01.
  const auto merged = mix::merge_regions({{2.5, 4}, {1, 2}, {2, 3}});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].start, 1);
  EXPECT_EQ(merged[0].end, 4);
  EXPECT_EQ(mix::merge_regions({{2, 3}, {2.5, 4}, {1, 2}}).size(), 1u);
  EXPECT_EQ(mix::region_factor({0, 0.5}), "*(1-clip(min((t-0.0000)/0.01,(0.5100-t)/0.01),0,1))");
}

TEST(MixGraph, RegionsOutsideTheSamplesThatCountAreLeftOut) {
  // Samples from 9.5 s to 20 s count: of the first stem's regions only 10-12
  // and 20.005-21 reach in (the latter's ramp starts at 19.995); 1-2 and
  // 30-31 are 1 there. The second stem's one region lies outside: its
  // samples still go to double precision, so the graph's sample formats do
  // not change.
  const std::vector<mix::PlannedStem> stems = {
      {"/j/a.wav", 1.0, {{1, 2}, {10, 12}, {20.005, 21}, {30, 31}}, kFlacFrame}, {"/j/b.wav", 0.5, {{40, 41}}, 0.01}};
  const std::string graph = mix::mix_filter_graph(stems, mix::Span{10.5, 14}, mix::Span{9.5, 20});
  EXPECT_EQ(graph, "[0:a]volume=1.0000" + mix::mute_filters({{10, 12}, {20.005, 21}}, kFlacFrame) +
                       "[a0];[1:a]volume=0.5000,aformat=sample_fmts=dblp[a1];[a0][a1]amix=inputs=2:normalize=0:"
                       "duration=longest,alimiter=limit=0.944:level=disabled:latency=1,atrim=start=10.5000:end="
                       "14.0000,asetpts=PTS-STARTPTS,afade=t=in:d=0.01,afade=t=out:st=3.4900:d=0.01[out]");
  // Without a window every region is in.
  EXPECT_NE(mix::mix_filter_graph(stems, mix::Span{10.5, 14}).find("(t-0.9900)"), std::string::npos);
}

// --- reading only the range of a trimmed export ---------------------------------

mix::AudioLayout flac_at(int rate) { return {mix::Container::flac, rate, 3600LL * rate, 1, 4608}; }
mix::AudioLayout wav_at(int rate, std::int64_t packet) {
  return {mix::Container::wav, rate, 3600LL * rate, packet, packet};
}
mix::AudioLayout mp3_at(int rate) { return {mix::Container::mp3, rate, 3600LL * rate, 1, 1152}; }

struct RangeCase {
  const char* name;
  std::vector<std::optional<mix::AudioLayout>> stems;
  mix::Span range;
  std::optional<std::int64_t> seek_frame;  // none: read from the start
  std::string seek, length;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangePlans : public testing::TestWithParam<RangeCase> {};

TEST_P(RangePlans, SeekALittleBeforeTheRangeOnlyWhereTheSamplesStayTheSame) {
  const RangeCase& c = GetParam();
  const auto read = mix::plan_range_read(c.stems, c.range);
  ASSERT_EQ(read.has_value(), c.seek_frame.has_value());
  if (!read) return;
  EXPECT_EQ(read->seek_frame, *c.seek_frame);
  EXPECT_EQ(read->seek, c.seek);
  EXPECT_EQ(read->length, c.length);
  EXPECT_DOUBLE_EQ(read->window.start, static_cast<double>(*c.seek_frame) / c.stems[0]->sample_rate);
  EXPECT_DOUBLE_EQ(read->window.end, c.range.end + mix::kTailSeconds);
}

std::optional<mix::AudioLayout> short_flac() {
  mix::AudioLayout l = flac_at(44100);
  l.frames_at_least = 10 * 44100;
  return l;
}

INSTANTIATE_TEST_SUITE_P(
    Stems, RangePlans,
    testing::Values(
        // 900 s is frame 39,690,000; the lead-in is 44,100 frames and a FLAC
        // frame (4,608): 39,641,292, which is 898.895510 s; then 904.1 s less
        // that is 5.204490 s to read (rounded up).
        RangeCase{"flac", {flac_at(44100), flac_at(44100), flac_at(44100), flac_at(44100)}, {900, 904},
                  39'641'292, "898.895510", "5.204490"},
        // 24-bit stereo WAV: 682-frame packets. 900.0123 s is frame
        // 39,690,542; less 44,782 is 39,645,760, down to 58,131 packets.
        RangeCase{"wav_24_bit", {wav_at(44100, 682), wav_at(44100, 682)}, {900.0123, 904}, 58'131 * 682,
                  "898.987347", "5.112654"},
        // 682- and 512-frame packets: a multiple of both (174,592).
        RangeCase{"wav_of_two_sizes", {wav_at(44100, 682), wav_at(44100, 512)}, {900.0123, 904}, 227 * 174'592,
                  "898.693515", "5.406486"},
        // At 48 kHz: 61.25 s is frame 2,940,000, less 48,000 and an MP3 frame.
        RangeCase{"mp3_48k", {mp3_at(48000), mp3_at(48000)}, {61.25, 65.5}, 2'890'848, "60.226000", "5.374000"},
        RangeCase{"a_range_within_the_lead_in", {flac_at(44100)}, {0.5, 4.5}, 0, "0.000000", "4.600000"},
        // A later stem that ends early just stops adding to the mix.
        RangeCase{"a_later_stem_that_ends_before_the_range", {flac_at(44100), short_flac()}, {20, 24},
                  20 * 44100 - 48'708, "18.895510", "5.204490"},
        // The mix's clock is its first input's: that one must be there.
        RangeCase{"a_first_stem_that_ends_before_the_range", {short_flac(), flac_at(44100)}, {20, 24}, std::nullopt,
                  "", ""},
        // The mix would resample one of them, with a phase counted from the start.
        RangeCase{"sample_rates_that_differ", {flac_at(44100), flac_at(48000)}, {900, 904}, std::nullopt, "", ""},
        RangeCase{"a_file_of_another_kind", {flac_at(44100), std::nullopt}, {900, 904}, std::nullopt, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Files that FFmpeg writes, as the worker's stems are written.
struct LayoutCase {
  const char* name;
  std::vector<std::string> codec;  // output arguments besides the file
  const char* ext;
  std::optional<mix::AudioLayout> layout;  // for 2 s of audio; MP3's length is checked apart
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class AudioLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(AudioLayouts, AreReadFromTheHeadersOfTheFilesFfmpegReads) {
  const LayoutCase& c = GetParam();
  TempTree t;
  const fs::path file = t / (std::string("stem.") + c.ext);
  std::vector<std::string> argv = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=2:sample_rate=44100"};
  argv.insert(argv.end(), c.codec.begin(), c.codec.end());
  argv.push_back(file.string());
  auto made = util::run_captured(argv, {}, std::chrono::minutes(1));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message);

  const auto layout = mix::read_audio_layout(file);
  ASSERT_EQ(layout.has_value(), c.layout.has_value());
  if (!layout) return;
  EXPECT_EQ(layout->container, c.layout->container);
  EXPECT_EQ(layout->sample_rate, c.layout->sample_rate);
  EXPECT_EQ(layout->packet_frames, c.layout->packet_frames);
  EXPECT_EQ(layout->longest_frame, c.layout->longest_frame);
  if (layout->container == mix::Container::mp3) {
    EXPECT_LE(layout->frames_at_least, c.layout->frames_at_least);  // checked closely by Mp3Lengths
  } else {
    EXPECT_EQ(layout->frames_at_least, c.layout->frames_at_least);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AudioLayouts,
    testing::Values(
        // 4,096-byte packets: 1,024 frames of 4 bytes, 682 of 6, 512 of 8.
        LayoutCase{"wav_16_bit", {"-ac", "2", "-codec:a", "pcm_s16le"}, "wav",
                   mix::AudioLayout{mix::Container::wav, 44100, 88200, 1024, 1024}},
        // Written as WAVE_FORMAT_EXTENSIBLE, with a LIST chunk before the data.
        LayoutCase{"wav_24_bit_with_tags", {"-ac", "2", "-codec:a", "pcm_s24le", "-metadata", "title=Voz"}, "wav",
                   mix::AudioLayout{mix::Container::wav, 44100, 88200, 682, 682}},
        LayoutCase{"wav_float", {"-ac", "2", "-codec:a", "pcm_f32le"}, "wav",
                   mix::AudioLayout{mix::Container::wav, 44100, 88200, 512, 512}},
        // RF64, the form of a WAV past 4 GiB, with its data length in "ds64";
        // below that "auto" writes a WAV that keeps the room in a "JUNK".
        LayoutCase{"wav_rf64", {"-ac", "2", "-codec:a", "pcm_s16le", "-rf64", "always"}, "wav",
                   mix::AudioLayout{mix::Container::wav, 44100, 88200, 1024, 1024}},
        LayoutCase{"wav_rf64_auto", {"-ac", "2", "-codec:a", "pcm_s24le", "-rf64", "auto"}, "wav",
                   mix::AudioLayout{mix::Container::wav, 44100, 88200, 682, 682}},
        LayoutCase{"wav_48k_mono", {"-ar", "48000", "-codec:a", "pcm_s16le"}, "wav",
                   mix::AudioLayout{mix::Container::wav, 48000, 96000, 2048, 2048}},
        LayoutCase{"flac", {"-ac", "2", "-codec:a", "flac"}, "flac",
                   mix::AudioLayout{mix::Container::flac, 44100, 88200, 1, 4608}},
        // An ID3v2 tag before the first frame.
        LayoutCase{"mp3_with_a_tag", {"-ac", "2", "-codec:a", "libmp3lame", "-b:a", "320k", "-metadata", "title=Voz"},
                   "mp3", mix::AudioLayout{mix::Container::mp3, 44100, 88200, 1, 1152}},
        // MPEG-2 Layer III: 576 samples a frame.
        LayoutCase{"mp3_22k", {"-ar", "22050", "-codec:a", "libmp3lame"}, "mp3",
                   mix::AudioLayout{mix::Container::mp3, 22050, 44100, 1, 576}},
        // Kinds whose samples or times a seek does not give exactly.
        LayoutCase{"wav_adpcm", {"-codec:a", "adpcm_ms"}, "wav", std::nullopt},
        LayoutCase{"ogg_vorbis", {"-codec:a", "libvorbis"}, "ogg", std::nullopt},
        LayoutCase{"m4a", {"-codec:a", "aac"}, "m4a", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// MP3s of 20 s as encoders leave them: how long each is from its headers
// against what FFmpeg decodes, whatever the bit rate.
struct Mp3Case {
  const char* name;
  std::vector<std::string> codec;
  bool streamed;   // written to a pipe: no Xing/Info tag
  double kept;     // the part of the file left, cut at the end
  std::uint32_t tag_frames = 0;  // written into the Xing/Info tag as its frame count, when given
};
void PrintTo(const Mp3Case& c, std::ostream* os) { *os << c.name; }

class Mp3Lengths : public testing::TestWithParam<Mp3Case> {};

TEST_P(Mp3Lengths, AreKnownFromTheTagOrTheFramesWhateverTheBitRate) {
  const Mp3Case& c = GetParam();
  TempTree t;
  const fs::path file = t / "stem.mp3";
  std::vector<std::string> argv = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=20", "-f", "lavfi", "-i", "anoisesrc=d=20:a=0.3",
                                   "-filter_complex", "amix=inputs=2", "-ac", "2"};
  argv.insert(argv.end(), c.codec.begin(), c.codec.end());
  argv.insert(argv.end(), {"-f", "mp3", c.streamed ? "pipe:1" : file.string()});
  auto made = util::run_captured(argv, {}, std::chrono::minutes(1), 16u << 20);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message);
  if (c.streamed) t.write("stem.mp3", made->out);
  if (c.kept < 1) fs::resize_file(file, static_cast<std::uintmax_t>(fs::file_size(file) * c.kept));
  if (c.tag_frames > 0) {
    // The tag's frame count overstated, its byte count true.
    std::string bytes = testutil::slurp(file);
    const auto at = bytes.find("Xing") != std::string::npos ? bytes.find("Xing") : bytes.find("Info");
    ASSERT_NE(at, std::string::npos);
    for (int i = 0; i < 4; ++i) bytes[at + 8 + i] = static_cast<char>((c.tag_frames >> (24 - 8 * i)) & 0xff);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }

  const std::vector<std::string> decode = {TRAKO_TEST_FFMPEG, "-hide_banner", "-loglevel", "error", "-i",
                                           file.string(), "-ac", "1", "-f", "s16le", "pipe:1"};
  auto decoded = util::run_captured(decode, {}, std::chrono::minutes(1), 16u << 20);
  ASSERT_TRUE(decoded && decoded->status.success());
  const auto samples = static_cast<std::int64_t>(decoded->out.size() / 2);
  ASSERT_GT(samples, c.kept * 18 * std::stoi(c.codec[1]));  // "-ar" and the rate come first

  const auto layout = mix::read_audio_layout(file);
  ASSERT_TRUE(layout);
  const std::int64_t frame = layout->longest_frame;
  // Never more than FFmpeg decodes, and short of it by no more than an
  // encoder's delay and padding, the decoder's delay and a frame.
  EXPECT_LE(layout->frames_at_least, samples);
  EXPECT_GE(layout->frames_at_least, samples - (4095 + 4095 + 529) - frame);
  // Frames that run to the file's end tell how much it holds at most (a
  // cut file mostly ends in the middle of one).
  if (c.kept == 1) {
    ASSERT_TRUE(layout->frames_at_most);
  }
  if (layout->frames_at_most) {
    EXPECT_GE(*layout->frames_at_most, samples);
    EXPECT_LE(*layout->frames_at_most, samples + (4095 + 529) + 2 * frame);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Mp3Lengths,
    testing::Values(Mp3Case{"cbr_128k", {"-ar", "44100", "-codec:a", "libmp3lame", "-b:a", "128k"}, false, 1},
                    Mp3Case{"vbr", {"-ar", "44100", "-codec:a", "libmp3lame", "-q:a", "4"}, false, 1},
                    Mp3Case{"vbr_streamed", {"-ar", "44100", "-codec:a", "libmp3lame", "-q:a", "4"}, true, 1},
                    Mp3Case{"cbr_streamed", {"-ar", "44100", "-codec:a", "libmp3lame", "-b:a", "96k"}, true, 1},
                    // The tag names more than the file holds.
                    Mp3Case{"vbr_cut", {"-ar", "44100", "-codec:a", "libmp3lame", "-q:a", "4"}, false, 0.6},
                    Mp3Case{"mpeg2_vbr", {"-ar", "22050", "-codec:a", "libmp3lame", "-q:a", "6"}, false, 1},
                    // The tag names three times the frames the file holds.
                    Mp3Case{"cbr_overstated", {"-ar", "44100", "-codec:a", "libmp3lame", "-b:a", "320k"}, false, 1,
                            3 * 20 * 44100 / 1152},
                    Mp3Case{"vbr_overstated", {"-ar", "44100", "-codec:a", "libmp3lame", "-q:a", "4"}, false, 1,
                            3 * 20 * 44100 / 1152}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioLayouts, TextAndCutHeadersHaveNone) {
  TempTree t;
  EXPECT_FALSE(mix::read_audio_layout(t.write("a.wav", "RIFFvocals")));
  EXPECT_FALSE(mix::read_audio_layout(t.write("b.flac", "fLaC")));
  EXPECT_FALSE(mix::read_audio_layout(t.write("c.mp3", "ID3\x04")));
  EXPECT_FALSE(mix::read_audio_layout(t / "missing.wav"));
  EXPECT_FALSE(mix::read_audio_layout(t.mkdir("folder.wav")));
}

TEST(StemsGraph, FourStemsGoOneToAGroupInTheLayoutsOrder) {
  std::map<std::string, std::string> stems;
  for (const auto& s : kFour) stems[s] = "/j/" + s + ".wav";
  const auto plan = mix::plan_stems(stems);
  EXPECT_EQ(plan.used, (std::vector<std::string>{"bass", "drums", "other", "vocals"}));
  const std::string m = "amix=inputs=1:normalize=0:duration=longest,alimiter=limit=0.944:level=disabled:latency=1";
  EXPECT_EQ(mix::stems_filter_graph(plan),
            "[1:a]" + m + ",asplit=2[g0][m0];[0:a]" + m + ",asplit=2[g1][m1];[2:a]" + m + ",asplit=2[g2][m2];[3:a]" +
                m +
                ",asplit=2[g3][m3];[m0][m1][m2][m3]amix=inputs=4:normalize=0:duration=longest,alimiter=limit=0.944:"
                "level=disabled:latency=1[master]");
}

struct PlanCase {
  const char* name;
  std::vector<std::string> stems;
  std::vector<std::string> used;  // FFmpeg's inputs in order
  std::array<std::vector<std::size_t>, 4> groups;
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class StemsPlans : public testing::TestWithParam<PlanCase> {};

TEST_P(StemsPlans, SortTheJobsStemsIntoTheFourGroups) {
  const PlanCase& c = GetParam();
  std::map<std::string, std::string> stems;
  for (const auto& s : c.stems) stems[s] = "/j/" + s + ".wav";
  const auto plan = mix::plan_stems(stems);
  EXPECT_EQ(plan.used, c.used);
  EXPECT_EQ(plan.groups, c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, StemsPlans,
    testing::Values(
        // Map order: bass, drums, guitar, other, piano, vocals.
        PlanCase{"six", {"vocals", "drums", "bass", "guitar", "piano", "other"},
                 {"bass", "drums", "guitar", "other", "piano", "vocals"}, {{{1}, {0}, {2, 3, 4}, {5}}}},
        // Drums takes drums_rest, kick, snare in map order; lead and backing stay out beside vocals.
        PlanCase{"ziz_uz", {"vocals", "lead", "backing", "bass", "kick", "snare", "drums_rest", "other"},
                 {"bass", "drums_rest", "kick", "other", "snare", "vocals"}, {{{1, 2, 4}, {0}, {3}, {5}}}},
        // No vocals: backing then lead (map order) make the Vocals group.
        PlanCase{"sing", {"lead", "backing", "instrumental"}, {"backing", "instrumental", "lead"},
                 {{{}, {}, {1}, {0, 2}}}},
        PlanCase{"two", {"vocals", "instrumental"}, {"instrumental", "vocals"}, {{{}, {}, {0}, {1}}}},
        PlanCase{"no_group", {"voice"}, {}, {{{}, {}, {}, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StemsGraph, EmptyGroupsAreSilentCopiesOfTheFirstInput) {
  const auto plan = mix::plan_stems({{"vocals", "/j/v.wav"}, {"instrumental", "/j/i.wav"}});
  const std::string graph = mix::stems_filter_graph(plan);
  EXPECT_TRUE(graph.starts_with("[0:a]volume=0,asplit=2[g0][m0];[0:a]volume=0,asplit=2[g1][m1];[0:a]amix=inputs=1"))
      << graph;
}

TEST(StemsMetadata, IsTheLayoutsOneLineOfJson) {
  EXPECT_EQ(mix::stem_metadata(),
            R"({"mastering_dsp":{"compressor":{"enabled":false,"ratio":3,"output_gain":0.5,"release":0.3,)"
            R"("attack":0.003,"input_gain":0.5,"threshold":0,"hp_cutoff":300,"dry_wet":50},"limiter":{"enabled":)"
            R"(false,"release":0.05,"threshold":0,"ceiling":-0.35}},"version":1,"stems":[{"color":"#009E73","name":)"
            R"("Drums"},{"color":"#D55E00","name":"Bass"},{"color":"#CC79A7","name":"Melody"},{"color":"#56B4E9",)"
            R"("name":"Vocals"}]})");
}

// --- names --------------------------------------------------------------------

TEST(LabelSlug, KeepsAsciiRunsLoweredAndJoined) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mi mezcla #2", "mi-mezcla-2"},
      {"Batería recortada", "bater-a-recortada"},  // the accented letter splits the word
      {"Mi canción", "mi-canci-n"},
      {"  --Hola--  ", "hola"},
      {"", "personalizada"},
      {"¡¿!", "personalizada"},
  };
  for (const auto& [label, slug] : cases) EXPECT_EQ(mix::label_slug(label), slug) << label;
  EXPECT_FALSE(mix::has_slug_text("¡Ñú!"));
  EXPECT_TRUE(mix::has_slug_text("ñ1"));
}

TEST(FfmpegErrors, KeepTheLastFourNonBlankLinesTrimmed) {
  EXPECT_EQ(mix::last_lines("a\n\n  b  \r\nc\n \nd\ne\n", 4), "b\nc\nd\ne");
  EXPECT_EQ(mix::last_lines(" \n\n", 4), "");
}

// --- the commands, with FFmpeg stand-ins ------------------------------------

// An application's managed state around a jobs folder and an account file
// of the test's, and one job whose folder and label carry the user's names.
class Exports : public testing::Test {
 protected:
  Exports() {
    app->jobs_dir = t.mkdir("jobs");
    state.manage(std::make_shared<lib::EngineManager>(t / "home", app));
    state.manage(app);
    auto f = testutil::this_device();
    account = std::make_shared<account::Account>(t / "data" / "account.json", f);
    state.manage(account);
    job = write_job(t, "jobs/Canción de Ana-1700000000", kFour);
  }

  // FFmpeg replaced by a script that writes its arguments, one a line, to
  // args.txt and the file its last argument leads to (the export's hidden
  // file, reached through its descriptor) to written.txt, and then runs
  // `action` with $out set to its last argument.
  void fake_ffmpeg(const std::string& action) {
    const fs::path script = t.write("bin/ffmpeg", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\n"
                                                              "for out; do :; done\nreadlink -f \"$out\" > '{}'\n{}\n",
                                                              (t / "args.txt").string(),
                                                              (t / "written.txt").string(), action));
    ::chmod(script.c_str(), 0755);
    app->ffmpeg = script;
  }
  fs::path written_file() const {
    std::string text = testutil::slurp(t / "written.txt");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::vector<std::string> ffmpeg_args() const {
    std::vector<std::string> lines;
    std::istringstream in(testutil::slurp(t / "args.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  lib::CommandResult run(std::string_view command, const OrderedJson& request) {
    return *lib::run_command(state, command, {{"request", request}});
  }

  std::string stem(const std::string& name) const { return (job / "stems" / (name + ".wav")).string(); }

  OrderedJson mix_request(const std::string& label = "Mi mezcla", const std::string& format = "wav") const {
    OrderedJson stems = OrderedJson::array();
    for (const auto& s : kFour) stems.push_back({{"path", stem(s)}, {"gain", 1.0}});
    return {{"outputDir", job.string()}, {"stems", stems}, {"format", format}, {"label", label}};
  }
  OrderedJson stems_request(const std::string& label = "Mi canción") const {
    OrderedJson stems = OrderedJson::object();
    for (const auto& s : kFour) stems[s] = stem(s);
    return {{"outputDir", job.string()}, {"stems", stems}, {"label", label}};
  }

  account::AccountFile saved() const { return account::Account::load(t / "data").account->snapshot(); }

  // Entries of the job folder other than what write_job put there.
  std::set<std::string> new_entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(job)) {
      const std::string name = e.path().filename().string();
      if (name != "stems" && name != "manifest.json" && !name.ends_with("-original.wav")) out.insert(name);
    }
    return out;
  }

  TempTree t;
  std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();
  std::shared_ptr<account::Account> account;
  lib::ManagedState state;
  fs::path job;
};

const std::string kWriteOutput = "printf 'audio' > \"$out\"";

TEST_F(Exports, MixArgumentsAreTheLeadingOnesTheInputsTheGraphAndTheCodec) {
  fake_ffmpeg(kWriteOutput);
  OrderedJson request = mix_request("Batería recortada", " MP3 ");
  request["kind"] = "stem";
  request["stems"] = OrderedJson::array({{{"path", stem("drums")}, {"gain", 1.7}, {"silences", nullptr}}});
  request["range"] = {{"start", 0}, {"end", 86400}};
  auto r = run("export_mix", request);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (job / "pista-bater-a-recortada.mp3").string());
  EXPECT_EQ(testutil::slurp(job / "pista-bater-a-recortada.mp3"), "audio");

  const auto args = ffmpeg_args();
  // A single stem is decoded on one thread and not mixed.
  ASSERT_EQ(args.size(), 22u);
  const std::vector<std::string> head(args.begin(), args.begin() + 15);
  EXPECT_EQ(head, (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                            "-protocol_whitelist", "file,pipe", "-threads", "1", "-i", stem("drums"),
                                            "-filter_complex",
                                            "[0:a]volume=1.0000[a0];[a0]"
                                            "alimiter=limit=0.944:level=disabled:latency=1,atrim=start=0.0000:end="
                                            "86400.0000,asetpts=PTS-STARTPTS,afade=t=in:d=0.01,afade=t=out:st="
                                            "86399.9900:d=0.01[out]",
                                            "-map", "[out]"}));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 15, args.begin() + 19),
            (std::vector<std::string>{"-codec:a", "libmp3lame", "-b:a", "320k"}));
  // FFmpeg writes, through its descriptor, a hidden sibling with the same
  // extension that the export made, renamed when done.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 19, args.begin() + 21), (std::vector<std::string>{"-f", "mp3"}));
  EXPECT_TRUE(args.back().starts_with("/dev/fd/")) << args.back();
  const fs::path written = written_file();
  EXPECT_EQ(written.parent_path(), job);
  EXPECT_TRUE(written.filename().string().starts_with("."));
  EXPECT_EQ(written.extension(), ".mp3");
  EXPECT_EQ(new_entries(), (std::set<std::string>{"pista-bater-a-recortada.mp3"}));
}

// A 24-bit stereo WAV header at 44.1 kHz and `seconds` of silence that take
// no disk (a sparse file).
void write_wav(const fs::path& file, double seconds) {
  const auto bytes = static_cast<std::uint32_t>(std::llround(seconds * 44100)) * 6;
  const auto le = [](std::uint32_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "RIFF" << le(36 + bytes, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(2, 2) << le(44100, 4)
      << le(44100 * 6, 4) << le(6, 2) << le(24, 2) << "data" << le(bytes, 4);
  fs::resize_file(file, 44 + bytes);
}
void write_sparse_wav(const fs::path& file, int minutes) { write_wav(file, minutes * 60.0); }

TEST_F(Exports, ATrimmedMixSeeksItsInputsAndKeepsTheSongsTimes) {
  fake_ffmpeg(kWriteOutput);
  for (const char* s : {"vocals", "drums"}) write_sparse_wav(stem(s), 20);
  OrderedJson request = mix_request();
  const OrderedJson silences = {{{"start", 30}, {"end", 31}}, {{"start", 601}, {"end", 602}}};
  request["stems"] = OrderedJson::array(
      {{{"path", stem("vocals")}, {"gain", 1}, {"silences", silences}}, {{"path", stem("drums")}, {"gain", 0.5}}});
  request["range"] = {{"start", 600.5}, {"end", 604.25}};
  auto r = run("export_mix", request);
  ASSERT_TRUE(r.ok()) << r.error().message;

  // 600.5 s is frame 26,482,050; less a second and a packet (44,782) and
  // down to whole 682-frame packets: 26,437,048, which is 599.479546 s.
  // From there to 604.35 s (the range's end and 0.1 s) is 4.870454 s.
  std::vector<std::string> expected = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-copyts",
                                       "-start_at_zero"};
  for (const char* s : {"vocals", "drums"})
    expected.insert(expected.end(), {"-protocol_whitelist", "file,pipe", "-ss", "599.479546", "-t", "4.870454", "-i",
                                     fs::canonical(stem(s)).string()});
  // The region at 30 s is never read: left out. The other is muted on
  // frames of one 682-frame packet, with no volume of 1 before it (24-bit
  // samples are exact floats).
  expected.insert(expected.end(),
                  {"-filter_complex",
                   "[0:a]" + mix::mute_filters({{601, 602}}, 682.0 / 44100).substr(1) +
                       "[a0];[1:a]volume=0.5000[a1];[a0][a1]amix=inputs=2:normalize=0:duration=longest,"
                       "alimiter=limit=0.944:level=disabled:latency=1,atrim=start=600.5000:end=604.2500,asetpts=PTS-"
                       "STARTPTS,afade=t=in:d=0.01,afade=t=out:st=3.7400:d=0.01[out]",
                   "-map", "[out]", "-codec:a", "pcm_s24le", "-rf64", "auto", "-f", "wav"});
  auto args = ffmpeg_args();
  ASSERT_FALSE(args.empty());
  args.pop_back();  // the hidden output file
  EXPECT_EQ(args, expected);

  // The whole song is read as it always was.
  request.erase("range");
  ASSERT_TRUE(run("export_mix", request).ok());
  args = ffmpeg_args();
  EXPECT_EQ(std::count(args.begin(), args.end(), "-copyts"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-ss"), 0);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-t"), 0);
}

TEST_F(Exports, ARangeAHairShortOfATenthOfASecondIsAccepted) {
  fake_ffmpeg(kWriteOutput);
  OrderedJson request = mix_request("corte");
  // 0.3 - 0.2 is 0.09999999999999998 in binary floating point.
  request["range"] = {{"start", 0.2}, {"end", 0.3}};
  auto r = run("export_mix", request);
  ASSERT_TRUE(r.ok()) << r.error().message;
  request["range"] = {{"start", 0.2}, {"end", 0.2999}};
  auto short_one = run("export_mix", request);
  ASSERT_FALSE(short_one.ok());
  EXPECT_EQ(short_one.error().message, "El recorte de exportación no es válido.");
}

TEST_F(Exports, TakenNamesAreSkippedAndNeverOverwritten) {
  fake_ffmpeg(kWriteOutput);
  // A dangling link under the first name and a folder under the second.
  fs::create_symlink(t / "nowhere.wav", job / "mezcla-personalizada.wav");
  fs::create_directory(job / "mezcla-personalizada-2.wav");
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i) {
    auto r = run("export_mix", mix_request(""));
    ASSERT_TRUE(r.ok()) << r.error().message;
    written.push_back(fs::path(r->get<std::string>()).filename());
    EXPECT_EQ(ffmpeg_args().at(4), "-y");
  }
  EXPECT_EQ(written, (std::vector<std::string>{"mezcla-personalizada-3.wav", "mezcla-personalizada-4.wav",
                                               "mezcla-personalizada-5.wav"}));
  EXPECT_TRUE(fs::is_symlink(job / "mezcla-personalizada.wav"));
  EXPECT_FALSE(fs::exists(t / "nowhere.wav")) << "the link was not followed";
  EXPECT_TRUE(fs::is_directory(job / "mezcla-personalizada-2.wav"));
}

TEST_F(Exports, ThreeMixesWithOneLabelAndThreeStemFilesGetNumberedNames) {
  fake_ffmpeg(kWriteOutput);
  std::vector<std::string> mixes, stems;
  for (int i = 0; i < 3; ++i) {
    auto m = run("export_mix", mix_request("Mi mezcla #2"));
    ASSERT_TRUE(m.ok()) << m.error().message;
    mixes.push_back(fs::path(m->get<std::string>()).filename());
  }
  // The stand-in writes no MP4, so the box rewrite is skipped here by
  // writing one that only needs the stem box: mdat, then moov.
  const std::string mp4 = std::string("\0\0\0\x10mdat12345678\0\0\0\x08moov", 24);
  t.write("good.mp4", mp4);
  fake_ffmpeg("cp '" + (t / "good.mp4").string() + "' \"$out\"");
  for (int i = 0; i < 3; ++i) {
    auto s = run("export_ni_stems", stems_request());
    ASSERT_TRUE(s.ok()) << s.error().message;
    stems.push_back(fs::path(s->get<std::string>()).filename());
  }
  EXPECT_EQ(mixes, (std::vector<std::string>{"mezcla-mi-mezcla-2.wav", "mezcla-mi-mezcla-2-2.wav",
                                             "mezcla-mi-mezcla-2-3.wav"}));
  EXPECT_EQ(stems, (std::vector<std::string>{"mi-canci-n.stem.mp4", "mi-canci-n-2.stem.mp4",
                                             "mi-canci-n-3.stem.mp4"}));
}

TEST_F(Exports, ConcurrentExportsOfOneJobNeverPickTheSameName) {
  // Each run takes a while, so that all of them overlap.
  fake_ffmpeg("sleep 0.3; printf \"$$\" > \"$out\"");
  constexpr int kRuns = 8;
  std::vector<std::string> paths(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      auto r = run("export_mix", mix_request("a la vez"));
      paths[i] = r.ok() ? r->get<std::string>() : "error: " + r.error().message;
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> contents;
  for (const auto& p : paths) {
    ASSERT_FALSE(p.starts_with("error")) << p;
    contents.insert(testutil::slurp(p));
  }
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<std::size_t>(kRuns));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kRuns)) << "each file holds its own run's output";
  EXPECT_EQ(new_entries().size(), static_cast<std::size_t>(kRuns)) << "no placeholder or hidden file is left";
}

// --- the hidden file FFmpeg writes ----------------------------------------------

// A stand-in MP4 that only needs the stem box: mdat, then moov.
const std::string kBareMp4 = std::string("\0\0\0\x10mdat12345678\0\0\0\x08moov", 24);

TEST_F(Exports, TheHiddenFileHasOneLengthWhateverTheFinalName) {
  fake_ffmpeg(kWriteOutput);
  std::set<std::size_t> lengths;
  // "mezcla-" + slug + ".wav" is 11 bytes more than the slug: 255 at most.
  for (const std::size_t n : {1u, 120u, 229u, 244u}) {
    auto r = run("export_mix", mix_request(std::string(n, 'a')));
    ASSERT_TRUE(r.ok()) << n << ": " << r.error().message;
    EXPECT_EQ(fs::path(r->get<std::string>()).filename().string().size(), 11 + n);
    const fs::path hidden = written_file();
    EXPECT_EQ(hidden.parent_path(), job);
    EXPECT_EQ(hidden.extension(), ".wav");
    lengths.insert(hidden.filename().string().size());
  }
  EXPECT_EQ(lengths.size(), 1u) << "one length for every final name";
  EXPECT_LE(*lengths.begin(), 70u) << "far below the 255 bytes a name may have";

  // slug + ".stem.mp4": 246 + 9 = 255 bytes.
  t.write("good.mp4", kBareMp4);
  fake_ffmpeg("cp '" + (t / "good.mp4").string() + "' \"$out\"");
  auto s = run("export_ni_stems", stems_request(std::string(246, 'b')));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(fs::path(s->get<std::string>()).filename().string().size(), 255u);
  EXPECT_EQ(written_file().extension(), ".mp4");
}

// --- names at the file system's limit of 255 bytes ------------------------------------

struct LongNameCase {
  const char* name;
  const char* command;
  std::string label;
  std::string format;              // export_mix only
  std::vector<std::string> names;  // of three exports in a row
};
void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }

std::string times(std::size_t n, std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<LongNameCase> long_name_cases() {
  const std::string a242(242, 'a'), b242(242, 'b'), s244(244, 's');
  return {
      // "mezcla-" (7) + 244 + ".wav" (4) = 255; "-2" takes 2 more from the stem.
      {"a_255_byte_name", "export_mix", std::string(244, 'a'), "wav",
       {"mezcla-" + std::string(244, 'a') + ".wav", "mezcla-" + a242 + "-2.wav", "mezcla-" + a242 + "-3.wav"}},
      // 7 + 243 + 4 = 254; the stem of the second is cut by one.
      {"a_254_byte_name", "export_mix", std::string(243, 'a'), "wav",
       {"mezcla-" + std::string(243, 'a') + ".wav", "mezcla-" + a242 + "-2.wav", "mezcla-" + a242 + "-3.wav"}},
      {"a_label_of_300_bytes", "export_mix", std::string(300, 'b'), "mp3",
       {"mezcla-" + std::string(244, 'b') + ".mp3", "mezcla-" + b242 + "-2.mp3", "mezcla-" + b242 + "-3.mp3"}},
      // The slug "ab-ab-...-ab" (299 bytes): 250 bytes left before ".flac"
      // end in "ab-", whose "-" goes (254 bytes in all); 248 before "-2.flac"
      // end in "ab-a".
      {"a_cut_after_a_separator", "export_mix", times(100, "ab "), "flac",
       {"mezcla-" + times(80, "ab-") + "ab.flac", "mezcla-" + times(80, "ab-") + "a-2.flac",
        "mezcla-" + times(80, "ab-") + "a-3.flac"}},
      // The Studio's label for a song file named with 250 letters; ".stem.mp4" is 9 bytes.
      {"a_song_of_250_letters_as_stem_mp4", "export_ni_stems", std::string(250, 's'), "",
       {std::string(246, 's') + ".stem.mp4", s244 + "-2.stem.mp4", s244 + "-3.stem.mp4"}},
  };
}

class LongNames : public Exports, public testing::WithParamInterface<LongNameCase> {};

TEST_P(LongNames, AreCutToFitTheFolder) {
  const LongNameCase& c = GetParam();
  const bool stems = std::string(c.command) == "export_ni_stems";
  t.write("good.mp4", kBareMp4);
  fake_ffmpeg(stems ? "cp '" + (t / "good.mp4").string() + "' \"$out\"" : kWriteOutput);
  std::vector<std::string> written;
  for (int i = 0; i < 3; ++i) {
    auto r = stems ? run(c.command, stems_request(c.label)) : run(c.command, mix_request(c.label, c.format));
    ASSERT_TRUE(r.ok()) << r.error().message;
    written.push_back(fs::path(r->get<std::string>()).filename());
  }
  EXPECT_EQ(written, c.names);
  EXPECT_EQ(new_entries(), std::set<std::string>(c.names.begin(), c.names.end())) << "nothing else left";
}

INSTANTIATE_TEST_SUITE_P(Exports, LongNames, testing::ValuesIn(long_name_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A NUL in a path would be read cut short by the system: "<job>\0/x" would
// write into the job folder, a stem "<stem>\0.x" would be read.
TEST_F(Exports, APathWithANulIsRefusedBeforeAnythingRuns) {
  fake_ffmpeg(kWriteOutput);
  const std::string nul("\0/x", 3);
  OrderedJson mix_dir = mix_request();
  mix_dir["outputDir"] = job.string() + nul;
  OrderedJson mix_stem = mix_request();
  mix_stem["stems"][0]["path"] = stem("vocals") + nul;
  OrderedJson stems_dir = stems_request();
  stems_dir["outputDir"] = job.string() + nul;
  OrderedJson stems_stem = stems_request();
  stems_stem["stems"]["vocals"] = stem("vocals") + nul;
  for (const auto& [command, request] : {std::pair{"export_mix", mix_dir}, std::pair{"export_mix", mix_stem},
                                         std::pair{"export_ni_stems", stems_dir},
                                         std::pair{"export_ni_stems", stems_stem}}) {
    auto r = run(command, request);
    ASSERT_FALSE(r.ok()) << command << " " << request.dump();
    EXPECT_EQ(r.error().message, fmt::format("invalid args `request` for command `{}`: invalid value: a path with a "
                                             "NUL character", command));
  }
  EXPECT_TRUE(new_entries().empty());
  EXPECT_FALSE(fs::exists(t / "args.txt")) << "FFmpeg never ran";
}

// The hidden file's name swapped for a link to a file of the user's while
// FFmpeg runs (as anyone who may write in a shared folder could): FFmpeg
// writes the file the export made, through its descriptor; the user's file
// stays as it was, and the link is neither renamed into place nor removed.
TEST_F(Exports, AHiddenFileSwappedForALinkIsNeverWrittenThroughNorGivenTheName) {
  const fs::path users = t.write("fuera/mi-set.txt", "mi set");
  fake_ffmpeg("w=$(readlink -f \"$out\"); rm \"$w\"; ln -s '" + users.string() + "' \"$w\"; printf 'audio' > \"$out\"");
  auto r = run("export_mix", mix_request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(testutil::slurp(users), "mi set");
  EXPECT_FALSE(fs::exists(job / "mezcla-mi-mezcla.wav"));
  // Only the link put there is left.
  const auto left = new_entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->starts_with(".trako-export-"));
  EXPECT_TRUE(fs::is_symlink(job / *left.begin()));
}

TEST_F(Exports, AnFfmpegErrorNamesTheFinalFileNeverTheHiddenOne) {
  fake_ffmpeg("w=$(readlink -f \"$out\"); printf '%s: Input/output error\\nError closing %s\\n' \"$out\" \"${w##*/}\" >&2; "
              "exit 1");
  auto r = run("export_mix", mix_request());
  ASSERT_FALSE(r.ok());
  const std::string final_path = (fs::canonical(job) / "mezcla-mi-mezcla.wav").string();
  EXPECT_EQ(r.error().message, "FFmpeg terminó con un error: " + final_path +
                                   ": Input/output error\nError closing mezcla-mi-mezcla.wav");
  EXPECT_TRUE(new_entries().empty());
}

// --- quitting the application during an export ------------------------------------

struct ExitCase {
  const char* name;
  std::string action;  // the stand-in's body: writes part of the file and its pid, then runs on
};
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitDuringExport : public Exports, public testing::WithParamInterface<ExitCase> {};

TEST_P(ExitDuringExport, StopsFfmpegAndLeavesNeitherTheNameNorTheHiddenFile) {
  const fs::path pid_file = t / "ffmpeg.pid";
  fake_ffmpeg(GetParam().action + "; printf 'partial' > \"$out\"; echo $$ > '" + pid_file.string() +
              ".tmp'; mv '" + pid_file.string() + ".tmp' '" + pid_file.string() + "'; exec sleep 30");
  lib::CommandResult result = util::Error{util::ErrorCode::io, "not run"};
  std::thread exporting([&] { result = run("export_mix", mix_request()); });
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t ffmpeg = std::stoi(testutil::slurp(pid_file));
  EXPECT_EQ(new_entries().size(), 3u) << "the claimed name, the hidden file and the lock record";
  // A running export's files are no leftovers.
  (void)lib::run_command(state, "list_jobs", {{"extraDirs", OrderedJson::array()}});
  EXPECT_EQ(new_entries().size(), 3u);

  lib::on_exit(state);
  // on_exit waited for FFmpeg's end; the export then ends on its own.
  exporting.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(new_entries().empty());
  EXPECT_TRUE(::kill(ffmpeg, 0) != 0 && errno == ESRCH) << "FFmpeg ended and was reaped";
  EXPECT_TRUE(saved().recent_errors.empty()) << "a stopped export is no failure to record";

  // Nothing new starts while the application quits.
  auto later = run("export_mix", mix_request());
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "No se pudo crear el archivo de la mezcla: la aplicación se está cerrando.");
  // A cut stem speaks of the track.
  OrderedJson one_stem = mix_request();
  one_stem["stems"] = OrderedJson::array({{{"path", stem("vocals")}, {"gain", 1.0}}});
  one_stem["kind"] = "stem";
  auto later_stem = run("export_mix", one_stem);
  ASSERT_FALSE(later_stem.ok());
  EXPECT_EQ(later_stem.error().message, "No se pudo crear el archivo de la pista: la aplicación se está cerrando.");
  EXPECT_TRUE(new_entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, ExitDuringExport,
    testing::Values(ExitCase{"ends_on_sigterm", ":"},
                    // Ignored signals stay ignored across exec: sleep too
                    // outlives SIGTERM, and SIGKILL ends it after the grace.
                    ExitCase{"ignores_sigterm", "trap '' TERM"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- leftovers of an export that crashed ---------------------------------------------

// The user's own files beside the job's, with their contents, which look
// like an export's but are none that crashed here: an empty file of an
// export's name, a hidden file and two lock records of the exports' own
// patterns that no record of an export names (one names the empty file),
// and a hidden name of another pattern.
const std::map<std::string, std::string> kUsersFiles = {
    {"mezcla-7.wav", ""},
    {".trako-export-0123456789abcdef.part.wav", "a user's own file"},
    {".trako-export-fedcba9876543210.lock", ""},
    {".trako-export-00112233445566ff.lock", "trako-export-lock 1\nnot an export's\nmezcla-7.wav\n"},
    {".mezcla-mi-mezcla.wav.0123456789abcdef.part.wav", "mine"}};

// What a crashed export left: its claimed name, its lock record and the
// file its FFmpeg writes (empty when FFmpeg got no further).
struct Leftovers {
  fs::path placeholder, record, hidden;
};

class CrashedExports : public Exports {
 protected:
  // export_mix of mix_request() in the test-only runner on its own engine
  // folder, whose FFmpeg stand-in does `before`, SIGKILLs the runner (no
  // clean-up runs there) and then does `after`.
  Leftovers crash_an_export(const std::string& before, const std::string& after = "") {
    t.write("engine/worker/separate.py");
    t.write("engine/worker/.venv/bin/python");
    const fs::path pid_file = t / "ffmpeg.pid";
    const fs::path ffmpeg = t.write("engine/tools/ffmpeg/bin/ffmpeg",
                                    "#!/bin/sh\nfor out; do :; done\n" + before + "\necho $$ > '" +
                                        pid_file.string() + "'\nkill -9 $PPID\n" + after + "\n");
    ::chmod(ffmpeg.c_str(), 0755);
    util::SpawnOptions options;
    options.env = std::vector<std::string>{"HOME=" + (t / "home").string(), "PATH=/usr/bin:/bin",
                                           "TRAKO_KOVI_HOME=" + (t / "engine").string()};
    const OrderedJson args = {{"request", mix_request()}};
    const std::vector<std::string> argv = {TRAKO_INVOKE_EXE, "export_mix", args.dump()};
    auto ran = util::run_captured(argv, options, 60s);
    EXPECT_TRUE(ran.ok() && ran->status.signal == SIGKILL) << (ran ? ran->out + ran->err : ran.error().message);
    // The kernel kills FFmpeg with its application, whatever FFmpeg does.
    EXPECT_TRUE(testutil::wait_ended(std::stoi(testutil::slurp(pid_file)), 5s)) << "FFmpeg outlived the runner";

    Leftovers left;
    for (const auto& name : new_entries()) {
      if (kUsersFiles.contains(name)) continue;
      fs::path& slot = name.ends_with(".lock") ? left.record : name.starts_with(".") ? left.hidden : left.placeholder;
      EXPECT_TRUE(slot.empty()) << name;
      slot = job / name;
    }
    EXPECT_EQ(left.placeholder.filename(), "mezcla-mi-mezcla.wav");
    EXPECT_FALSE(left.record.empty());
    // ".trako-export-<token>.lock" and ".trako-export-<token>.part.wav".
    const std::string record = left.record.filename().string();
    EXPECT_EQ(left.hidden.filename().string(), record.substr(0, record.size() - 5) + ".part.wav");
    return left;
  }
};

struct LeftoverCase {
  const char* name;
  bool ffmpeg_wrote;  // the stand-in wrote part of the file before the crash
  // What the user did to the leftovers after the crash.
  std::function<void(const Leftovers&)> change;
  const char* command;         // the one that looks for leftovers
  std::set<std::string> kept;  // "placeholder", "hidden"
};
void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class CrashLeftovers : public CrashedExports, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(CrashLeftovers, AreRemovedOnlyWhenCertainlyOursAndStale) {
  const LeftoverCase& c = GetParam();
  for (const auto& [name, text] : kUsersFiles) std::ofstream(job / name) << text;
  const Leftovers left = crash_an_export(c.ffmpeg_wrote ? "printf 'partial' > \"$out\"" : ":");
  ASSERT_EQ(fs::file_size(left.placeholder), 0u);
  // Made new by the export before FFmpeg started, written by FFmpeg or not.
  ASSERT_EQ(fs::file_size(left.hidden), c.ffmpeg_wrote ? 7u : 0u);
  if (c.change) c.change(left);

  fake_ffmpeg(kWriteOutput);
  const std::string command = c.command;
  if (command == "export_mix") (void)run("export_mix", mix_request());
  else if (command == "open_job") (void)lib::run_command(state, "open_job", {{"dir", job.string()}});
  else (void)lib::run_command(state, "list_jobs", {{"extraDirs", OrderedJson::array()}});

  std::set<std::string> expected;
  for (const auto& [name, text] : kUsersFiles) expected.insert(name);
  // The same label again: its own name once the crashed export's is free.
  if (command == "export_mix")
    expected.insert(c.kept.contains("placeholder") ? "mezcla-mi-mezcla-2.wav" : "mezcla-mi-mezcla.wav");
  if (c.kept.contains("placeholder")) expected.insert(left.placeholder.filename());
  if (c.kept.contains("hidden")) expected.insert(left.hidden.filename());
  EXPECT_EQ(new_entries(), expected);
  for (const auto& [name, text] : kUsersFiles) EXPECT_EQ(testutil::slurp(job / name), text) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashLeftovers,
    testing::Values(
        LeftoverCase{"killed_before_ffmpeg_wrote", false, nullptr, "export_mix", {}},
        LeftoverCase{"next_export", true, nullptr, "export_mix", {}},
        LeftoverCase{"opening_the_job", true, nullptr, "open_job", {}},
        LeftoverCase{"listing_the_jobs", false, nullptr, "list_jobs", {}},
        LeftoverCase{"placeholder_deleted_by_the_user", true,
                     [](const Leftovers& l) { fs::remove(l.placeholder); }, "open_job", {}},
        // A new mode keeps the empty file the export made.
        LeftoverCase{"placeholder_chmod_by_the_user", true,
                     [](const Leftovers& l) { ::chmod(l.placeholder.c_str(), 0600); }, "open_job", {}},
        LeftoverCase{"placeholder_written_by_the_user", true,
                     [](const Leftovers& l) { std::ofstream(l.placeholder) << "mine"; }, "open_job",
                     {"placeholder"}},
        LeftoverCase{"placeholder_replaced_by_an_empty_file", false,
                     [](const Leftovers& l) {
                       const fs::path mine = l.placeholder.parent_path() / "mine.tmp";
                       std::ofstream{mine};
                       fs::rename(mine, l.placeholder);
                     },
                     "open_job", {"placeholder"}},
        LeftoverCase{"placeholder_touched_by_the_user", false,
                     [](const Leftovers& l) {
                       const timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
                       ::utimensat(AT_FDCWD, l.placeholder.c_str(), times, 0);
                     },
                     "open_job", {"placeholder"}},
        LeftoverCase{"hidden_name_now_a_link", true,
                     [](const Leftovers& l) {
                       fs::remove(l.hidden);
                       fs::create_symlink(l.placeholder, l.hidden);
                     },
                     "open_job", {"hidden"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A power cut before the record named what the export made. The export
// makes the placeholder under the hidden name of its token first, with the
// token's stamp as its time, then claims a name in the record (on the disk)
// and moves the placeholder there, never over another entry; the record
// names both files' identities before FFmpeg writes. What carries the stamp
// and is still empty goes, and so does the record; a file the user wrote
// there, or another program's empty file that took the name, stays.
enum class Made { none, stamped, unstamped, linked };
struct ClaimCase {
  const char* name;
  std::string record;       // after the heading line; none: an empty record
  Made placeholder, part;   // under the claimed name and the hidden one, empty
  const char* users_bytes;  // written into the placeholder by the user, or none
  std::set<std::string> kept;
};
void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

class PowerCutExports : public Exports, public testing::WithParamInterface<ClaimCase> {};

TEST_P(PowerCutExports, LeaveNoEmptyFileUnderTheClaimedName) {
  const ClaimCase& c = GetParam();
  const std::string token = "0f1e2d3c4b5a6978";
  const std::int64_t stamp = util::maker_stamp(0x0f1e2d3c4b5a6978u);
  const fs::path placeholder = job / "mezcla-mi-mezcla.wav";
  const fs::path part = job / (".trako-export-" + token + ".part.wav");
  std::ofstream record(job / (".trako-export-" + token + ".lock"));
  if (!c.record.empty()) record << "trako-export-lock 3\n" << c.record;
  record.close();
  const auto make = [&](Made made, const fs::path& at, const char* bytes) {
    if (made == Made::none || made == Made::linked) return;
    std::ofstream(at) << (bytes ? bytes : "");
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    if (made == Made::stamped) ASSERT_EQ(::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  make(c.part, part, nullptr);
  make(c.placeholder, placeholder, c.users_bytes);
  // Cut as the placeholder took the name by a link: one file, both names.
  if (c.placeholder == Made::linked) fs::create_hard_link(part, placeholder);
  (void)lib::run_command(state, "open_job", {{"dir", job.string()}});
  EXPECT_EQ(new_entries(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerCutExports,
    testing::Values(
        ClaimCase{"cut_before_the_claim", "", Made::none, Made::stamped, nullptr, {}},
        ClaimCase{"cut_before_the_placeholder_took_the_name", "mezcla-mi-mezcla.wav\n", Made::none, Made::stamped,
                  nullptr, {}},
        ClaimCase{"cut_as_it_took_the_name_by_a_link", "mezcla-mi-mezcla.wav\n", Made::linked, Made::stamped,
                  nullptr, {}},
        ClaimCase{"cut_after_the_placeholder", "mezcla-mi-mezcla.wav\n", Made::stamped, Made::none, nullptr, {}},
        ClaimCase{"cut_after_both_files", "mezcla-mi-mezcla.wav\n", Made::stamped, Made::stamped, nullptr, {}},
        ClaimCase{"cut_as_the_identities_were_written", "mezcla-mi-mezcla.wav\n123 45", Made::stamped,
                  Made::stamped, nullptr, {}},
        ClaimCase{"the_user_wrote_into_the_placeholder", "mezcla-mi-mezcla.wav\n", Made::stamped, Made::stamped,
                  "mine", {"mezcla-mi-mezcla.wav"}},
        // The name was taken between the look and the move (or after the
        // cut) by another program's empty file: only the export's own go.
        ClaimCase{"another_programs_empty_file_took_the_name", "mezcla-mi-mezcla.wav\n", Made::unstamped,
                  Made::stamped, nullptr, {"mezcla-mi-mezcla.wav"}},
        ClaimCase{"another_programs_empty_file_and_nothing_of_the_export", "mezcla-mi-mezcla.wav\n",
                  Made::unstamped, Made::none, nullptr, {"mezcla-mi-mezcla.wav"}},
        // An empty file of the hidden pattern without the stamp is nobody's
        // the record proves: with it, the record stays too.
        ClaimCase{"an_empty_record_beside_an_unstamped_file", "", Made::none, Made::unstamped, nullptr,
                  {".trako-export-0f1e2d3c4b5a6978.lock", ".trako-export-0f1e2d3c4b5a6978.part.wav"}},
        // A name cut short names nothing: record and file stay.
        ClaimCase{"the_name_cut_short", "mezcla-mi-mez", Made::unstamped, Made::none, nullptr,
                  {".trako-export-0f1e2d3c4b5a6978.lock", "mezcla-mi-mezcla.wav"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Its file would be thrown away: FFmpeg must not write on for as long as
// the export takes once the application has crashed.
TEST_F(CrashedExports, AnFfmpegThatWouldRunOnEndsWithTheApplication) {
  const Leftovers left = crash_an_export("printf 'partial' > \"$out\"", "trap '' TERM; exec sleep 30");
  EXPECT_TRUE(fs::exists(left.hidden));
  (void)lib::run_command(state, "open_job", {{"dir", job.string()}});
  EXPECT_TRUE(new_entries().empty());
}

// --- refusals, each recorded in account.json without the user's names ------

struct RefusalCase {
  const char* name;
  const char* command;
  // Changes the good request of the command.
  std::function<void(OrderedJson& request, const fs::path& job, const TempTree& t)> change;
  std::string text;      // the reply's text; "{root}" and "{job}" expanded
  bool recorded = true;  // in the account's recent errors
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::string kBadFolder = "La carpeta del trabajo no es válida.";
const std::string kOutside = "La pista no pertenece a la carpeta de este trabajo.";

std::vector<RefusalCase> refusal_cases() {
  const auto stem_at = [](std::size_t i, const char* key, OrderedJson value) {
    return [=](OrderedJson& r, const fs::path&, const TempTree&) { r["stems"][i][key] = value; };
  };
  const auto regions = [](std::size_t n, double start, double end) {
    OrderedJson spans = OrderedJson::array();
    for (std::size_t i = 0; i < n; ++i) spans.push_back({{"start", start + 2.0 * i}, {"end", end + 2.0 * i}});
    return spans;
  };
  return {
      {"mix_relative_folder", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r["outputDir"] = "jobs/Canción de Ana-1700000000"; },
       kBadFolder},
      {"mix_folder_without_manifest", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree& t) { r["outputDir"] = t.mkdir("jobs/empty").string(); },
       kBadFolder},
      {"mix_unknown_stem", "export_mix", stem_at(1, "path", "{job}/stems/nope.wav"),
       "No se encuentra la pista: {job}/stems/nope.wav"},
      {"mix_stem_of_another_folder", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree& t) {
         r["stems"][0]["path"] = t.write("elsewhere/drums.wav").string();
       },
       kOutside},
      {"mix_relative_stem", "export_mix", stem_at(0, "path", "stems/vocals.wav"), kOutside},
      {"mix_the_folder_as_a_stem", "export_mix", stem_at(0, "path", "{job}"), kOutside},
      {"mix_no_audible_stem", "export_mix",
       [=](OrderedJson& r, const fs::path&, const TempTree&) {
         // Left out without their regions being checked, even 100 bad ones.
         for (std::size_t i = 0; i < 4; ++i) r["stems"][i]["gain"] = i == 0 ? -1.0 : 0.0;
         r["stems"][1]["silences"] = regions(100, 5, 5.001);
       },
       "No hay ninguna pista audible para exportar."},
      {"mix_bad_folder_before_no_audible_stem", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) {
         for (auto& s : r["stems"]) s["gain"] = 0;
         r["outputDir"] = "/nonexistent/job";
       },
       kBadFolder},
      {"mix_sixty_five_regions", "export_mix", stem_at(2, "silences", regions(65, 1, 1.5)),
       "Hay demasiadas regiones silenciadas en una pista."},
      {"mix_region_too_short", "export_mix", stem_at(0, "silences", regions(1, 0.5, 0.505)),
       "Una región silenciada no es válida."},
      {"mix_region_past_a_day", "export_mix", stem_at(0, "silences", regions(1, 86399, 86400.5)),
       "Una región silenciada no es válida."},
      {"mix_range_too_short", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r["range"] = {{"start", 10}, {"end", 10.05}}; },
       "El recorte de exportación no es válido."},
      {"mix_range_before_zero", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r["range"] = {{"start", -1}, {"end", 10}}; },
       "El recorte de exportación no es válido."},
      // Stems of a minute, as their headers tell: nothing past it is read.
      {"mix_range_past_the_stems_end", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) {
         for (const auto& s : r["stems"]) write_wav(s["path"].get<std::string>(), 60);
         r["range"] = {{"start", 70}, {"end", 74}};
       },
       std::string(mix::kRangePastTheEnd)},
      {"mix_range_ending_past_the_stems_end", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) {
         for (const auto& s : r["stems"]) write_wav(s["path"].get<std::string>(), 60);
         r["range"] = {{"start", 55}, {"end", 61}};
       },
       std::string(mix::kRangePastTheEnd)},
      {"mix_ogg", "export_mix", [](OrderedJson& r, const fs::path&, const TempTree&) { r["format"] = " Ogg "; },
       "Formato de exportación no admitido:  Ogg "},
      {"mix_without_label", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r.erase("label"); },
       "invalid args `request` for command `export_mix`: missing field `label`", false},
      {"mix_gain_as_text", "export_mix", stem_at(0, "gain", "1"),
       "invalid args `request` for command `export_mix`: invalid type: string \"1\", expected f64", false},
      {"mix_unknown_kind", "export_mix",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r["kind"] = "both"; },
       "invalid args `request` for command `export_mix`: unknown variant `both`, expected `mix` or `stem`", false},
      {"stems_bad_folder", "export_ni_stems",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r["outputDir"] = "  "; }, kBadFolder},
      {"stems_unknown_stem", "export_ni_stems",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r["stems"]["piano"] = "{job}/stems/piano.wav"; },
       "No se encuentra la pista: {job}/stems/piano.wav"},
      {"stems_outside_stem_of_no_group", "export_ni_stems",
       [](OrderedJson& r, const fs::path&, const TempTree& t) {
         r["stems"]["voice"] = t.write("elsewhere/voice.wav").string();
       },
       kOutside},
      {"stems_no_group", "export_ni_stems",
       [](OrderedJson& r, const fs::path& job, const TempTree&) {
         r["stems"] = {{"voice", (job / "stems/vocals.wav").string()}};
       },
       "No hay pistas para exportar en formato Stems."},
      {"stems_path_as_number", "export_ni_stems",
       [](OrderedJson& r, const fs::path&, const TempTree&) { r["stems"]["bass"] = 3; },
       "invalid args `request` for command `export_ni_stems`: invalid type: integer `3`, expected a string", false},
  };
}

class Refusals : public Exports, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AnswerTheirTextTouchNothingAndAreRecordedWithoutTheUsersNames) {
  const RefusalCase& c = GetParam();
  fake_ffmpeg(kWriteOutput);
  OrderedJson request = std::string(c.command) == "export_mix" ? mix_request("Mi canción favorita")
                                                               : stems_request("Mi canción favorita");
  c.change(request, job, t);
  // "{job}" in the texts the case wrote into the request.
  const auto expand = [&](std::string text) {
    for (auto at = text.find("{job}"); at != std::string::npos; at = text.find("{job}"))
      text.replace(at, 5, job.string());
    return text;
  };
  request = OrderedJson::parse(expand(request.dump()));
  const auto before = tree_listing(t / "jobs");

  auto r = run(c.command, request);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, expand(c.text));
  EXPECT_EQ(tree_listing(t / "jobs"), before);
  EXPECT_FALSE(fs::exists(t / "args.txt")) << "FFmpeg never ran";

  const auto file = saved();
  if (!c.recorded) {
    EXPECT_TRUE(file.recent_errors.empty());
    return;
  }
  ASSERT_EQ(file.recent_errors.size(), 1u);
  const std::string& recorded = file.recent_errors[0];
  EXPECT_NE(recorded.find(std::string("] ") + c.command + ": "), std::string::npos) << recorded;
  for (const std::string& name : {job.string(), std::string("Canción de Ana-1700000000"),
                                 std::string("Mi canción favorita"), t.root().string()})
    EXPECT_EQ(recorded.find(name), std::string::npos) << recorded;
  ASSERT_EQ(file.recent_jobs.size(), 1u);
  EXPECT_EQ(file.recent_jobs[0].kind, c.command);
  EXPECT_EQ(file.recent_jobs[0].error_code, std::string(c.command) + "_failed");
  EXPECT_FALSE(file.recent_jobs[0].ok);
}

INSTANTIATE_TEST_SUITE_P(Requests, Refusals, testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exports, ARefusalsRecordNamesTheKindAndTheText) {
  OrderedJson request = mix_request();
  request["format"] = "ogg";
  fake_ffmpeg(kWriteOutput);
  ASSERT_FALSE(run("export_mix", request).ok());
  const auto file = saved();
  ASSERT_EQ(file.recent_errors.size(), 1u);
  const std::string& e = file.recent_errors[0];
  EXPECT_EQ(e.substr(e.find("] ") + 2), "export_mix: Formato de exportación no admitido: ogg");
}

TEST_F(Exports, WithoutFfmpegNothingIsTriedOrRecorded) {
  app->ffmpeg = t / "no-ffmpeg";
  const testutil::ScopedEnv no_path("PATH", (t / "empty").string());
  auto m = run("export_mix", mix_request());
  auto s = run("export_ni_stems", stems_request());
  ASSERT_FALSE(m.ok());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(m.error().message, "No se encuentra FFmpeg para exportar la mezcla.");
  EXPECT_EQ(s.error().message, "No se encuentra FFmpeg para exportar los stems.");
  EXPECT_TRUE(saved().recent_errors.empty());
}

// --- FFmpeg runs that fail ----------------------------------------------------

struct FailingRun {
  const char* name;
  std::string action;  // the stand-in's body
  std::string text;
};
void PrintTo(const FailingRun& c, std::ostream* os) { *os << c.name; }

class FailingRuns : public Exports, public testing::WithParamInterface<FailingRun> {};

TEST_P(FailingRuns, AnswerTheirTextAndLeaveNoFileBehind) {
  // A WAV file's header with no audio after it, as FFmpeg writes one for a
  // range where the stems have none.
  write_wav(t / "header-only.wav", 0);
  fake_ffmpeg(GetParam().action);
  auto r = run("export_mix", mix_request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, GetParam().text);
  EXPECT_TRUE(new_entries().empty()) << "neither the reserved name nor FFmpeg's partial file";
  ASSERT_EQ(saved().recent_errors.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ffmpeg, FailingRuns,
    testing::Values(
        FailingRun{"error_lines",
                   "printf 'partial' > \"$out\"; printf 'one\\n\\n  two  \\nthree\\nfour\\n \\nfive\\n' >&2; exit 1",
                   "FFmpeg terminó con un error: two\nthree\nfour\nfive"},
        // Far more than the pipe holds: the drain keeps FFmpeg from blocking.
        FailingRun{"chatty",
                   "i=0; while [ $i -lt 20000 ]; do echo \"line $i of a chatty run\" >&2; i=$((i+1)); done; exit 1",
                   "FFmpeg terminó con un error: line 19996 of a chatty run\nline 19997 of a chatty run\n"
                   "line 19998 of a chatty run\nline 19999 of a chatty run"},
        FailingRun{"silent_status", "exit 3", "FFmpeg terminó con un error (exit status: 3)."},
        FailingRun{"killed", "kill -9 $$", "FFmpeg terminó con un error (signal: 9 (SIGKILL))."},
        FailingRun{"no_output", "exit 0", "FFmpeg no generó el archivo de la mezcla."},
        FailingRun{"no_audio", "cat \"$(dirname \"$0\")/../header-only.wav\" > \"$out\"",
                   std::string(mix::kSilentRender)}),
    [](const auto& info) { return std::string(info.param.name); });

// The stems' lengths unknown (their headers say nothing): FFmpeg runs, and
// what it writes must hold the range.
TEST_F(Exports, AFileShorterThanItsRangeIsNoExportAndLeavesNothing) {
  for (const double seconds : {1.0, 3.96, 4.0}) write_wav(t / fmt::format("out-{}.wav", seconds), seconds);
  OrderedJson request = mix_request();
  request["range"] = {{"start", 1}, {"end", 5}};
  for (const double seconds : {1.0, 3.96, 4.0}) {
    SCOPED_TRACE(seconds);
    fake_ffmpeg(fmt::format("cat '{}' > \"$out\"", (t / fmt::format("out-{}.wav", seconds)).string()));
    auto r = run("export_mix", request);
    // Within the rounding of the times the page and the graph write, it holds the range.
    if (seconds >= 4.0 - mix::kLengthSlack) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(new_entries(), (std::set<std::string>{"mezcla-mi-mezcla.wav"}));
      fs::remove(*r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, mix::kShortRender);
    EXPECT_TRUE(new_entries().empty()) << "neither the reserved name nor FFmpeg's file";
  }
}

// Stems of a minute: a range that ends at their end, or within the
// rounding past it, is read; the stems' headers are what tells.
TEST_F(Exports, ARangeUpToTheStemsEndIsRead) {
  fake_ffmpeg(kWriteOutput);
  for (const auto& s : kFour) write_wav(stem(s), 60);
  OrderedJson request = mix_request();
  for (const double end : {60.0, 60.04}) {
    request["range"] = {{"start", 50}, {"end", end}};
    auto r = run("export_mix", request);
    ASSERT_TRUE(r.ok()) << end << ": " << r.error().message;
    EXPECT_TRUE(fs::exists(t / "args.txt"));
  }
}

// A 16-bit stereo WAV at 44.1 kHz of `frames` frames of silence that take
// no disk (a sparse file); false where the file system keeps no holes.
bool write_sparse_wav16(const fs::path& file, std::uint64_t frames) {
  const std::uint64_t bytes = frames * 4;
  const auto le = [](std::uint64_t v, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "RIFF" << le(36 + bytes, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(2, 2) << le(44100, 4)
      << le(44100 * 4, 4) << le(4, 2) << le(16, 2) << "data" << le(bytes, 4);
  fs::resize_file(file, 44 + bytes);
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_blocks) * 512 < (1u << 20);
}

// The mix that FAT32 refuses (fat_stick_test.cpp), on a disk that holds
// it: two stems of 4.6 hours, their 24-bit mix 4.38 GB, past what a RIFF
// header can say. It is written (as fast as FFmpeg writes 4.4 GB).
TEST_F(Exports, AWavMixPastFourGibibytesIsWrittenAsRf64ThatReadsWhole) {
  constexpr std::uint64_t kFrames = 16'560ull * 44'100;
  constexpr std::uint64_t kMixBytes = kFrames * 6;
  const fs::path ffprobe = fs::path(TRAKO_TEST_FFMPEG).parent_path() / "ffprobe";
  if (!fs::exists(ffprobe)) GTEST_SKIP() << "no ffprobe beside " << TRAKO_TEST_FFMPEG;
  const auto space = fs::space(t.root());
  if (space.available < kMixBytes + (1ull << 30))
    GTEST_SKIP() << fmt::format("the mix needs {} bytes on the disk of {} and {} are free", kMixBytes + (1ull << 30),
                                t.root().string(), space.available);
  for (const char* name : {"vocals", "drums"})
    if (!write_sparse_wav16(stem(name), kFrames)) GTEST_SKIP() << "the temporary folder's file system keeps no holes";
  app->ffmpeg = TRAKO_TEST_FFMPEG;
  OrderedJson request = mix_request("Set completo");
  request["stems"] = OrderedJson::array({{{"path", stem("vocals")}, {"gain", 1.0}}, {{"path", stem("drums")}, {"gain", 1.0}}});
  auto r = run("export_mix", request);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const fs::path mix = r->get<std::string>();
  EXPECT_EQ(mix, job / "mezcla-set-completo.wav");
  const std::string head = [&] {
    std::ifstream in(mix, std::ios::binary);
    std::string h(16, '\0');
    in.read(h.data(), 16);
    return h;
  }();
  EXPECT_EQ(head.substr(0, 4), "RF64");
  EXPECT_EQ(head.substr(8, 8), "WAVEds64");
  const auto layout = mix::read_audio_layout(mix);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->frames_at_least, static_cast<std::int64_t>(kFrames));
  const std::vector<std::string> probe = {ffprobe.string(), "-v", "error", "-show_entries", "format=duration",
                                          "-of", "default=noprint_wrappers=1:nokey=1", mix.string()};
  auto probed = util::run_captured(probe, {}, std::chrono::minutes(1));
  fs::remove(mix);
  ASSERT_TRUE(probed && probed->status.success()) << (probed ? probed->err : probed.error().message);
  EXPECT_EQ(probed->out, "16560.000000\n");
}

TEST_F(Exports, AnFfmpegThatCannotStartIsNamedWithTheSystemsText) {
  app->ffmpeg = t.write("bin/ffmpeg", "#!/bin/sh\n");  // not executable
  auto r = run("export_mix", mix_request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "No se pudo iniciar FFmpeg: Permission denied");
  EXPECT_TRUE(new_entries().empty());
}

// --- the MP4 box rewrite --------------------------------------------------------

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string box(std::string_view type, std::string_view payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}
std::string stem_box() { return box("stem", mix::stem_metadata()); }

const std::string kFtyp = box("ftyp", std::string("M4A \0\0\x02\0M4A mp42isom", 20));
const std::string kMdat = box("mdat", std::string(1000, '\x5a'));
const std::string kTrak = box("trak", box("tkhd", std::string(84, '\1')) + box("mdia", std::string(40, '\2')));

TEST(StemBox, GoesAtTheEndOfTheUdtaOfTheMoov) {
  const std::string udta = box("udta", box("meta", std::string(30, '\3')));
  const std::string moov = box("moov", box("mvhd", std::string(100, '\4')) + udta + kTrak);
  auto rebuilt = mix::rebuild_moov(moov, mix::stem_metadata());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  EXPECT_EQ(*rebuilt, box("moov", box("mvhd", std::string(100, '\4')) +
                                      box("udta", box("meta", std::string(30, '\3')) + stem_box()) + kTrak));
}

TEST(StemBox, MakesAUdtaAsTheLastChildWhenThereIsNone) {
  const std::string moov = box("moov", box("mvhd", std::string(100, '\4')) + kTrak);
  auto rebuilt = mix::rebuild_moov(moov, "{}");
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, box("moov", box("mvhd", std::string(100, '\4')) + kTrak + box("udta", box("stem", "{}"))));
}

TEST_F(Exports, TheStemBoxGrowsOnlyTheMoovAtTheEndOfTheFile) {
  const std::string head = kFtyp + box("free", "") + kMdat;
  const std::string moov = box("moov", box("mvhd", std::string(100, '\4')) + kTrak);
  t.write("ffmpeg-output.mp4", head + moov);
  fake_ffmpeg("cp '" + (t / "ffmpeg-output.mp4").string() + "' \"$out\"");
  auto r = run("export_ni_stems", stems_request("¡¿!"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, (job / "stems.stem.mp4").string());
  const std::string written = testutil::slurp(job / "stems.stem.mp4");
  // The new udta (8 bytes) holding the stem box (8 bytes and the JSON).
  EXPECT_EQ(written.size(), head.size() + moov.size() + 16 + mix::stem_metadata().size());
  EXPECT_EQ(written, head + *mix::rebuild_moov(moov, mix::stem_metadata()));
  EXPECT_EQ(new_entries(), (std::set<std::string>{"stems.stem.mp4"}));

  // The arguments after the four inputs.
  const auto args = ffmpeg_args();
  const std::vector<std::string> tail(args.begin() + 5 + 16 + 2, args.end());
  std::vector<std::string> expected;
  const std::vector<std::pair<std::string, std::string>> tracks = {
      {"[master]", "Master"}, {"[g0]", "Drums"}, {"[g1]", "Bass"}, {"[g2]", "Melody"}, {"[g3]", "Vocals"}};
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const auto n = std::to_string(k);
    expected.insert(expected.end(), {"-map", tracks[k].first, "-metadata:s:a:" + n, "title=" + tracks[k].second,
                                     "-metadata:s:a:" + n, "handler_name=" + tracks[k].second,
                                     "-disposition:a:" + n, k == 0 ? "default" : "0"});
  }
  expected.insert(expected.end(),
                  {"-codec:a", "aac", "-b:a", "256k", "-ar", "44100", "-ac", "2", "-f", "mp4", "-brand", "M4A "});
  expected.push_back(args.back());
  EXPECT_EQ(tail, expected);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 9),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-protocol_whitelist",
                                      "file,pipe", "-i", stem("bass")}));
}

struct MalformedMp4 {
  const char* name;
  std::function<void(const fs::path& file)> write;
};
void PrintTo(const MalformedMp4& c, std::ostream* os) { *os << c.name; }

void write_bytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

std::vector<MalformedMp4> malformed_mp4s() {
  const std::string moov = box("moov", box("mvhd", std::string(100, '\4')) + kTrak);
  const auto file_of = [](std::string bytes) {
    return [bytes](const fs::path& f) { write_bytes(f, bytes); };
  };
  return {
      {"truncated_box", file_of(kFtyp + kMdat + moov.substr(0, moov.size() - 5))},
      {"truncated_header", file_of(kFtyp + kMdat + moov + std::string(3, '\0'))},
      {"size_past_the_end", file_of(kFtyp + kMdat + be32(static_cast<std::uint32_t>(moov.size() + 1)) +
                                    moov.substr(4))},
      {"size_below_eight", file_of(kFtyp + be32(4) + "free" + kMdat + moov)},
      {"large_size_below_its_header", file_of(kFtyp + be32(1) + "mdat" + std::string("\0\0\0\0\0\0\0\x08", 8) + moov)},
      {"two_moov", file_of(kFtyp + kMdat + moov + moov)},
      {"moov_before_mdat", file_of(kFtyp + moov + kMdat)},
      {"moov_not_last", file_of(kFtyp + kMdat + moov + box("free", ""))},
      {"no_mdat", file_of(kFtyp + moov)},
      {"moov_to_the_end", file_of(kFtyp + kMdat + be32(0) + moov.substr(4))},
      {"two_udta", file_of(kFtyp + kMdat + box("moov", box("udta", "") + kTrak + box("udta", "")))},
      {"child_past_the_moov", file_of(kFtyp + kMdat + box("moov", be32(200) + "trak" + std::string(20, '\0')))},
      {"child_below_eight", file_of(kFtyp + kMdat + box("moov", be32(0) + "trak" + std::string(20, '\0')))},
      {"trailing_bytes_in_moov", file_of(kFtyp + kMdat + box("moov", kTrak + std::string(3, '\0')))},
      {"huge_moov",
       [](const fs::path& f) {
         // 64 MiB and one byte of moov, left sparse.
         write_bytes(f, kFtyp + kMdat + be32(67'108'865) + "moov" + box("mvhd", ""));
         fs::resize_file(f, kFtyp.size() + kMdat.size() + 67'108'865);
       }},
  };
}

class MalformedFiles : public Exports, public testing::WithParamInterface<MalformedMp4> {};

TEST_P(MalformedFiles, AreRefusedAndLeaveNoFile) {
  const fs::path source = t / "ffmpeg-output.mp4";
  GetParam().write(source);
  fake_ffmpeg("cp --sparse=always '" + source.string() + "' \"$out\"");
  auto r = run("export_ni_stems", stems_request());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "El archivo MP4 generado no tiene la estructura esperada.");
  EXPECT_TRUE(new_entries().empty());
  const auto errors = saved().recent_errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].substr(errors[0].find("] ") + 2),
            "export_ni_stems: El archivo MP4 generado no tiene la estructura esperada.");
}

INSTANTIATE_TEST_SUITE_P(Mp4, MalformedFiles, testing::ValuesIn(malformed_mp4s()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
