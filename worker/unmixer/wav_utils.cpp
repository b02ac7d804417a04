// SPDX-License-Identifier: MIT
// WAV utilities of the composite pipelines: stems built by summing or
// subtracting other stems, the separated sources as WAV, and the sing-along
// mix through FFmpeg. Files are read and written with torchaudio (past 4 GiB
// written as RF64 through soundfile); the sample arithmetic is wav_math's.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/wav_container.h"
#include "unmixer/unmixer.h"
#include "unmixer/wav_math.h"

namespace unmixer {
namespace {

struct Loaded {
  py::object path;
  py::object tensor;  // float32, contiguous, on the CPU, (channels, samples)
  py::object rate;
};

Loaded load_wav(const py::handle& path) {
  py::tuple loaded = import("torchaudio").attr("load")(py::str(path));
  py::object tensor = loaded[0].attr("to")(import("torch").attr("float32")).attr("contiguous")();
  if (py::cast<int64_t>(tensor.attr("dim")()) != 2) {
    throw std::runtime_error("Expected (channels, samples) audio from " + py::cast<std::string>(py::str(path)));
  }
  return {py::reinterpret_borrow<py::object>(path), tensor, loaded[1]};
}

int64_t dim(const py::object& tensor, int index) { return py::cast<int64_t>(tensor.attr("shape")[py::int_(index)]); }

template <typename Block, typename Pointer>
Block block_of(const py::object& tensor) {
  auto address = py::cast<std::uintptr_t>(tensor.attr("data_ptr")());
  return Block{reinterpret_cast<Pointer>(address), dim(tensor, 0), dim(tensor, 1)};
}

// Summing samples of different rates index by index would play them at the
// wrong speed, so such inputs are refused.
void require_same_rate(const char* what, const Loaded& first, const Loaded& other) {
  if (!first.rate.equal(other.rate)) {
    throw std::runtime_error(std::string("Cannot ") + what + " WAV files of different sample rates: " +
                             py::cast<std::string>(py::str(other.path)) + " is " +
                             py::cast<std::string>(py::str(other.rate)) + " Hz, " +
                             py::cast<std::string>(py::str(first.path)) + " is " +
                             py::cast<std::string>(py::str(first.rate)) + " Hz");
  }
}

// Adds sign * every source into `result`, without the GIL; the tensors' memory
// stays owned by the Python objects held in `sources` and by the caller.
void accumulate(const py::object& result, const std::vector<Loaded>& sources, float sign) {
  auto dst = block_of<PlanarBlock, float*>(result);
  std::vector<ConstPlanarBlock> blocks;
  for (const Loaded& source : sources) blocks.push_back(block_of<ConstPlanarBlock, const float*>(source.tensor));
  py::gil_scoped_release unlocked;
  for (const ConstPlanarBlock& block : blocks) add_aligned(dst, block, sign);
}

// Whether `bytes` of samples are past what a RIFF header counts (the
// module's RIFF_LARGEST_DATA).
bool needs_rf64(int64_t bytes) {
  const auto largest = py::cast<std::uint64_t>(op("RIFF_LARGEST_DATA"));
  return std::string_view(worker::wav_container(static_cast<std::uint64_t>(std::max<int64_t>(bytes, 0)), largest)) ==
         "RF64";
}

// `tensor` (channels, samples) written by soundfile as RF64 with `subtype`.
void save_rf64(const py::object& dest, const py::object& tensor, const py::object& rate, const char* subtype) {
  py::object frames = tensor.attr("t")().attr("contiguous")().attr("numpy")();
  import("soundfile").attr("write")(py::str(dest), frames, rate, py::arg("subtype") = subtype,
                                    py::arg("format") = "RF64");
}

// torchaudio's defaults vary with its backend (the FFmpeg one writes 16-bit
// PCM); sums beyond [-1, 1] must survive, so the float encoding is asked for.
// torchaudio writes no RF64: a sum past 4 GiB goes through soundfile.
void save_float_wav(const py::object& dest, const py::object& tensor, const py::object& rate) {
  if (needs_rf64(dim(tensor, 0) * dim(tensor, 1) * static_cast<int64_t>(sizeof(float)))) {
    save_rf64(dest, tensor, rate, "FLOAT");
    return;
  }
  import("torchaudio").attr("save")(py::str(dest), tensor, rate, py::arg("encoding") = "PCM_F",
                                    py::arg("bits_per_sample") = 32);
}

py::object align_channels_length(const py::object& tensor, int64_t channels, int64_t length) {
  py::module_ torch = import("torch");
  py::object out = torch.attr("zeros")(py::make_tuple(channels, length), py::arg("dtype") = tensor.attr("dtype"));
  const int64_t c = std::min(channels, dim(tensor, 0));
  const int64_t n = std::min(length, py::cast<int64_t>(tensor.attr("shape")[py::int_(-1)]));
  if (c > 0 && n > 0) {
    py::tuple region = py::make_tuple(py::slice(0, c, 1), py::slice(0, n, 1));
    out.attr("__setitem__")(region, tensor.attr("__getitem__")(region));
  }
  return out;
}

py::object merge_wavs(const py::object& paths, const py::object& dest) {
  py::list files(paths);
  if (files.empty()) throw py::value_error("merge_wavs needs at least one WAV file");

  std::vector<Loaded> loaded;
  for (py::handle path : files) loaded.push_back(load_wav(path));
  int64_t channels = 0;
  int64_t length = 0;
  for (const Loaded& file : loaded) {
    require_same_rate("merge", loaded.front(), file);
    channels = std::max(channels, dim(file.tensor, 0));
    length = std::max(length, dim(file.tensor, 1));
  }

  py::module_ torch = import("torch");
  py::object sum = torch.attr("zeros")(py::make_tuple(channels, length), py::arg("dtype") = torch.attr("float32"));
  accumulate(sum, loaded, 1.0F);
  save_float_wav(dest, sum, loaded.front().rate);
  return dest;
}

py::object subtract_wavs(const py::object& base, const py::object& subs, const py::object& dest) {
  Loaded first = load_wav(base);
  py::object result = first.tensor.attr("clone")();
  std::vector<Loaded> loaded;
  for (py::handle path : subs) {
    loaded.push_back(load_wav(path));
    require_same_rate("subtract", first, loaded.back());
  }
  accumulate(result, loaded, -1.0F);
  save_float_wav(dest, result, first.rate);
  return dest;
}

py::object save_source_wav(const py::object& source, const py::object& dest, const py::object& rate) {
  const int64_t bytes = dim(source, 0) * dim(source, -1) * static_cast<int64_t>(sizeof(int16_t));
  if (!needs_rf64(bytes)) {
    import_from("demucs.api", "save_audio")(source, py::str(dest), py::arg("samplerate") = rate);
    return dest;
  }
  // demucs's writer counts its sizes in 32 bits and refuses more: the same
  // samples (its clipping rescale, then scaled by 32767 and cut toward zero)
  // as RF64.
  py::module_ torch = import("torch");
  py::object wav = import_from("demucs.audio", "prevent_clip")(source, py::arg("mode") = "rescale");
  py::object ints = wav.attr("clamp")(-1, 1).attr("mul")(32767).attr("to")(torch.attr("int16"));
  save_rf64(dest, ints, rate, "PCM_16");
  return dest;
}

py::object mix_sing_track(const py::object& instrumental, const py::object& backing, const py::object& dest) {
  // Both tracks at their own level, as long as the longer one, peaks limited.
  // The limiter looks ahead by its attack time; latency=1 takes that delay
  // back out, so the track stays sample-aligned with the stems.
  py::str filter = py::str("[0:a][1:a]amix=inputs=2:normalize=0:duration=longest,alimiter=limit=") +
                   py::str(op("SING_TRACK_LIMIT")) + py::str(":level=disabled:latency=1[out]");
  py::list args;
  args.append("-i");
  args.append(py::str(instrumental));
  args.append("-i");
  args.append(py::str(backing));
  args.append("-filter_complex");
  args.append(filter);
  for (const char* item : {"-map", "[out]", "-codec:a", "pcm_s24le", "-rf64", "auto"}) args.append(item);
  args.append(py::str(dest));
  op("run_ffmpeg")(args);
  return dest;
}

}  // namespace

void init_wav_utils(py::module_& m) {
  m.def("_align_channels_length", &align_channels_length, py::arg("tensor"), py::arg("channels"),
        py::arg("length"),
        "A new zero tensor of shape (channels, length) and `tensor`'s dtype, holding the part of `tensor` that fits.");
  m.def("merge_wavs", &merge_wavs, py::arg("paths"), py::arg("dest"),
        "Write the sample-aligned sum of the WAV files `paths` (same sample rate) to `dest` as float WAV; returns\n"
        "`dest`.");
  m.def("subtract_wavs", &subtract_wavs, py::arg("base"), py::arg("subs"), py::arg("dest"),
        "Write `base` minus every file of `subs` (same sample rate) to `dest` as float WAV, with the base's shape;\n"
        "returns `dest`.");
  m.def("save_source_wav", &save_source_wav, py::arg("source"), py::arg("dest"), py::arg("rate"),
        "Write a separated source tensor (channels, samples) to `dest` as demucs.api.save_audio writes it (16-bit\n"
        "WAV, peaks rescaled), as RF64 past what a RIFF header counts; returns `dest`.");
  m.def("mix_sing_track", &mix_sing_track, py::arg("instrumental"), py::arg("backing"), py::arg("dest"),
        "Mix the instrumental and the backing voices into the sing-along track (24-bit WAV); returns `dest`.");
}

}  // namespace unmixer
