// SPDX-License-Identifier: MIT
#include "mix/ffmpeg_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <chrono>
#include <deque>

#include "lib/pipe_drain.h"
#include "mix/file_limit.h"
#include "util/child_process.h"
#include "util/disk_error.h"
#include "util/drive_watch.h"
#include "util/fs.h"
#include "util/text.h"

namespace mix {
namespace {

util::Error fail(std::string text) { return util::Error{util::ErrorCode::process, std::move(text)}; }

// The system's text of a wrapper error ("spawn ffmpeg: No such file or
// directory" gives "No such file or directory").
std::string system_part(const std::string& message) {
  const auto colon = message.rfind(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

// FFmpeg's own words (in English whatever the user's language) when the
// last bytes of its output or its closing fail. It still ends with status 0
// then (a full disk under a FLAC written through its descriptor leaves a
// cut file "written"), so these make the run a failure.
constexpr std::array<std::string_view, 2> kOutputNotFinished = {"Error writing trailer of ", "Error closing file "};

bool output_not_finished(std::string_view errors) {
  return std::any_of(kOutputNotFinished.begin(), kOutputNotFinished.end(),
                     [&](std::string_view words) { return errors.find(words) != std::string_view::npos; });
}

// The errno of the output folder's drive when it went away while FFmpeg
// ran (a stick taken away, its files still open: the folder's path now
// leads elsewhere, and FFmpeg says only that a path leads nowhere), or
// stopped answering; none while it is there.
std::optional<int> drive_gone_under(const OutputReservation& output) {
  const auto held = util::held_folder(output.temp_fd());
  if (!held) return util::is_drive_gone(errno) ? std::optional<int>(errno) : std::nullopt;
  const util::DriveLook look = util::look_at_drive(output.temp_fd(), *held, output.final_path().parent_path());
  if (look.state == util::DriveLook::State::moved) return ENODEV;
  if (look.state == util::DriveLook::State::fails && util::is_drive_gone(look.errnum)) return look.errnum;
  return std::nullopt;
}

}  // namespace

std::string last_lines(std::string_view text, std::size_t count) {
  std::deque<std::string_view> kept;
  for (const std::string_view line : util::split_lines(text)) {
    const std::string_view t = util::trim_unicode_space(line);
    if (t.empty()) continue;
    kept.push_back(t);
    if (kept.size() > count) kept.pop_front();
  }
  std::string out;
  for (const std::string_view line : kept) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The user asked for the final name and never sees the hidden one: every
// mention of it, as a path or a bare name, becomes the final one.
std::string with_final_name(std::string text, const OutputReservation& output) {
  const auto replace_all = [&text](const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  replace_all(output.temp_path().string(), output.final_path().string());
  replace_all(output.temp_path().filename().string(), output.name());
  replace_all(output.ffmpeg_output_args().back(), output.final_path().string());
  return text;
}

util::Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                              OutputReservation& output, std::string_view what, const std::vector<int>& pass_fds) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(ffmpeg.string());
  argv.insert(argv.end(), args.begin(), args.end());

  util::SpawnOptions options;
  options.in = util::Stdio::null;
  // The output goes to a file; nothing on standard output is used.
  options.out = util::Stdio::null;
  options.err = util::Stdio::pipe;
  options.pass_fds = pass_fds;
  auto child = output.spawn_ffmpeg(argv, options);
  if (!child) return fail(std::string(kFfmpegStartPrefix) + system_part(child.error().message));

  // The only pipe, so it is drained on this thread to its end; then the
  // end of FFmpeg, which is reaped only once the exit can no longer signal it.
  const std::string errors = lib::read_fd_to_string(std::move(child->stderr_pipe()));
  for (;;) {
    auto ended = child->wait_exited_for(std::chrono::hours(1));
    if (!ended || *ended) break;
  }
  output.ffmpeg_ended();
  auto status = child->wait();
  if (!status) return fail(std::string(kFfmpegFailedPrefix) + system_part(status.error().message));
  if (!status->success() || output_not_finished(errors)) {
    const std::string tail = last_lines(with_final_name(errors, output), kErrorTailLines);
    const std::string text = tail.empty() ? std::string(kFfmpegFailedOpen) + util::describe_exit(*status) + ")."
                                          : std::string(kFfmpegFailedPrefix) + tail;
    // FFmpeg's own words for a full disk, as it writes them whatever the
    // user's language, become the sentence that names the folder.
    if (const auto full = util::disk_full_in_output(errors))
      if (auto e = util::folder_write_error(*full, output.final_path().parent_path(), text)) return std::move(*e);
    // Its words for a file that reached the largest the file system holds.
    if (util::output_names_errno(errors, EFBIG)) {
      const auto folder = output.final_path().parent_path();
      if (const auto limit = folder_file_limit(folder)) return reached_file_limit(*limit, folder, what, text);
    }
    if (const auto gone = drive_gone_under(output))
      if (auto e = util::folder_write_error(*gone, output.final_path().parent_path(), text)) return std::move(*e);
    return fail(text);
  }
  struct stat written {};
  if (::fstat(output.temp_fd(), &written) != 0 || written.st_size == 0)
    return fail(std::string(kNoOutputPrefix) + std::string(what) + ".");
  return {};
}

}  // namespace mix
