// SPDX-License-Identifier: MIT
// FFmpeg as a child process: finding it, keeping its inputs local, running it
// quietly, and extracting any audio or video input into a 44.1 kHz stereo WAV.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

py::object which_or_none(const py::object& name) { return import("shutil").attr("which")(name); }

// TRAKO_FFMPEG when it names an existing file by an absolute path, else the
// search path. Looked up again for every run.
py::object ffmpeg_path() {
  py::module_ os = import("os");
  py::object path = os.attr("path");
  py::object value = os.attr("environ").attr("get")(op("FFMPEG_ENV"), "").attr("strip")();
  if (py::len(value) > 0 && py::cast<bool>(path.attr("isabs")(value)) &&
      py::cast<bool>(path.attr("isfile")(value))) {
    return value;
  }
  return op("which_or_none")("ffmpeg");
}

// Every input may only be a local file or a pipe: FFmpeg applies an input
// option to the next -i, so each input gets its own whitelist.
py::list local_inputs_only(const py::iterable& args) {
  const py::str input_option("-i");
  py::list out;
  for (py::handle item : args) {
    if (!py::isinstance<py::str>(item)) {
      throw py::type_error("FFmpeg arguments must be text, not " +
                           py::cast<std::string>(py::type::handle_of(item).attr("__name__")));
    }
    if (item.equal(input_option)) {
      out.append("-protocol_whitelist");
      out.append("file,pipe");
    }
    out.append(item);
  }
  return out;
}

void run_ffmpeg(const py::object& args) {
  py::object exe = op("ffmpeg_path")();
  if (exe.is_none() || !truthy(exe)) throw std::runtime_error("ffmpeg not found in PATH");

  py::list command;
  command.append(exe);
  for (const char* fixed : {"-y", "-hide_banner", "-loglevel", "error"}) command.append(fixed);
  for (py::handle item : py::list(op("local_inputs_only")(args))) command.append(item);

  // No shell; standard input is the null device, so FFmpeg can neither wait
  // for input nor swallow the worker's. subprocess waits without the GIL.
  py::module_ subprocess = import("subprocess");
  py::object done = subprocess.attr("run")(command, py::arg("stdin") = subprocess.attr("DEVNULL"),
                                           py::arg("capture_output") = true, py::arg("encoding") = "utf-8",
                                           py::arg("errors") = "replace");
  if (py::cast<int>(done.attr("returncode")) == 0) return;

  py::object text = done.attr("stderr");
  if (text.is_none() || py::len(text) == 0) text = done.attr("stdout");
  if (text.is_none()) text = py::str("");
  std::string message = py::cast<std::string>(text.attr("strip")());
  throw std::runtime_error(message.empty() ? "ffmpeg failed" : message);
}

std::uint32_t little_endian(const unsigned char* b, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// Whether the WAV file that FFmpeg wrote holds at least one frame: its data
// chunk has the bytes of one block (every channel's sample) or more. A file
// that is not RIFF is left to the stages to judge.
bool wav_has_frames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char head[12];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return true;
  const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0;
  if (!riff || std::memcmp(head + 8, "WAVE", 4) != 0) return true;
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<std::uint64_t>(in.tellg());
  std::uint64_t at = sizeof head;
  std::uint32_t block = 1;
  unsigned char chunk[8];
  while (at + sizeof chunk <= file_size) {
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(chunk), sizeof chunk)) return false;
    const std::uint64_t size = little_endian(chunk + 4, 4);
    const std::uint64_t body = at + sizeof chunk;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 14) {
      unsigned char fmt[14];
      if (!in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) return false;
      block = std::max<std::uint32_t>(1, little_endian(fmt + 12, 2));
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // RF64 and streamed files leave the size at its largest: count what is there.
      const std::uint64_t present = std::min(size, file_size - body);
      return present >= block;
    }
    at = body + size + (size & 1);
  }
  return false;
}

void extract_audio_to_wav(const py::object& input_path, const py::object& wav_path, const py::object& premium) {
  // 32-bit float for the premium two-stem profile, 16-bit PCM for the others.
  const char* codec = truthy(premium) ? "pcm_f32le" : "pcm_s16le";
  py::list args;
  args.append("-i");
  args.append(py::str(input_path));
  // Past 4 GiB (3.4 hours of float samples) the WAV is RF64, never a RIFF
  // whose sizes overflowed.
  for (const char* item : {"-vn", "-ac", "2", "-ar", "44100", "-c:a", codec, "-rf64", "auto"}) args.append(item);
  args.append(py::str(wav_path));
  op("run_ffmpeg")(args);

  py::object path = import("os").attr("path");
  if (!py::cast<bool>(path.attr("isfile")(wav_path)) || py::cast<long long>(path.attr("getsize")(wav_path)) == 0) {
    throw std::runtime_error("No audio track could be extracted from the input file");
  }
  // An audio track of zero length gives a WAV header and nothing else; every
  // stage after this one would fail on it without saying why.
  if (!wav_has_frames(py::cast<std::string>(py::bytes(import("os").attr("fsencode")(wav_path))))) {
    throw std::runtime_error("The input file holds no audio samples");
  }
}

}  // namespace

void init_ffmpeg_tools(py::module_& m) {
  m.def("which_or_none", &which_or_none, py::arg("name"),
        "Path of the first executable called `name` on PATH, or None.");
  m.attr("FFMPEG_ENV") = "TRAKO_FFMPEG";
  m.def("ffmpeg_path", &ffmpeg_path,
        "The FFmpeg to run: TRAKO_FFMPEG when it is an absolute path to an existing file, else the one on PATH, or "
        "None.");
  m.def("local_inputs_only", &local_inputs_only, py::arg("args"),
        "A copy of `args` with \"-protocol_whitelist\" \"file,pipe\" in front of every \"-i\".");
  m.def("run_ffmpeg", &run_ffmpeg, py::arg("args"),
        "Run FFmpeg quietly on `args` (inputs restricted to local files); raises RuntimeError with FFmpeg's own\n"
        "message when it fails.");
  m.def("extract_audio_to_wav", &extract_audio_to_wav, py::arg("input_path"), py::arg("wav_path"), py::kw_only(),
        py::arg("premium") = false,
        "Extract the audio of any audio or video file into a 44.1 kHz stereo WAV: 16-bit PCM, or 32-bit float\n"
        "when `premium` is true.");
}

}  // namespace unmixer
