// SPDX-License-Identifier: MIT
#include "mix/ffmpeg_pipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "lib/pipe_drain.h"
#include "mix/ffmpeg_run.h"
#include "util/child_process.h"

namespace mix {
namespace {

// A larger pipe than Linux's 64 KiB lets each side run longer between
// waits for the other; a refusal (a limit set for the user) keeps the default.
constexpr int kPipeBytes = 1 << 20;

// FFmpeg's own words (they stay in English whatever the user's language)
// when what it writes into has no reader any more: here, the encoding
// FFmpeg had ended.
constexpr std::string_view kBrokenPipe = "Broken pipe";

}  // namespace

util::Result<void> run_ffmpeg_pipeline(const std::filesystem::path& ffmpeg, const std::vector<std::string>& decode_args,
                                       const std::vector<int>& decode_fds,
                                       const std::vector<std::string>& encode_args, OutputReservation& output,
                                       std::string_view what) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return ffmpeg_start_error(util::Error{util::ErrorCode::process, std::string("pipe: ") + std::strerror(errno)});
  util::UniqueFd read_end(ends[0]), write_end(ends[1]);
  ::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeBytes);

  std::vector<std::string> argv;
  argv.reserve(decode_args.size() + 1);
  argv.push_back(ffmpeg.string());
  argv.insert(argv.end(), decode_args.begin(), decode_args.end());
  util::SpawnOptions options;
  options.in = util::Stdio::null;
  options.out = util::Stdio::null;
  options.err = util::Stdio::pipe;
  options.pass_fds = decode_fds;
  options.pass_fds.push_back(write_end.get());
  // Like the encoding FFmpeg: out of reach of the terminal's signals, and
  // ended with this process.
  options.new_process_group = true;
  options.parent_death_signal = SIGKILL;
  auto decoder = util::Child::spawn(argv, options);
  if (!decoder) return ffmpeg_start_error(decoder.error());
  // The encoding FFmpeg sees the end of the samples once the decoding one
  // has closed the only write end left.
  write_end.reset();
  std::string decode_errors;
  std::thread drain(
      [&decode_errors, fd = std::move(decoder->stderr_pipe())]() mutable {
        decode_errors = lib::read_fd_to_string(std::move(fd));
      });

  auto encoded = run_ffmpeg(ffmpeg, encode_args, output, what, {read_end.get()});
  // The encoding FFmpeg failed or was stopped (a quit, a lost display): the
  // decoding one, unless it has ended on its own, goes at once, even where
  // it would read a long while before its next write.
  bool killed = false;
  if (!encoded) {
    const auto ended = decoder->has_exited();
    if (ended && !*ended) killed = static_cast<bool>(decoder->signal_group(SIGKILL));
  }
  read_end.reset();
  drain.join();
  auto decoded = decoder->wait();

  if (!decoded) return util::Error{util::ErrorCode::process, std::string(kFfmpegFailedPrefix) + decoded.error().message};
  if (decoded->success()) return encoded;
  // It stopped because the encoding FFmpeg had ended: that one's error.
  if (!encoded && (killed || decode_errors.find(kBrokenPipe) != std::string::npos)) return encoded;
  return util::Error{util::ErrorCode::process, ffmpeg_failure_text(decode_errors, *decoded)};
}

}  // namespace mix
