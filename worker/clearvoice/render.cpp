// SPDX-License-Identifier: MIT
// render_pair: runs the vocal model over a whole song in overlapping chunks of
// its native context, streams vocals and instrumental to 32-bit float WAV files
// beside the song, and scales both by one shared gain when either would clip.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "clearvoice/clearvoice.h"
#include "clearvoice/overlap_add.h"
#include "common/wav_container.h"

namespace clearvoice {
namespace {

using namespace pybind11::literals;
// Float samples in row-major order; a model output in another layout or dtype
// is converted, one already in it is used in place.
using Samples = py::array_t<float, py::array::c_style | py::array::forcecast>;

constexpr const char* kContextError = "RoFormer context must be divisible by the Premium overlap";
constexpr const char* kInputError = "Premium expects non-empty stereo audio at 44100 Hz";
constexpr const char* kShapeError = "Unexpected RoFormer vocal shape: ";
constexpr const char* kNonFiniteError = "RoFormer produced non-finite samples";
constexpr const char* kProgressMessage = "Separando voz e instrumental \u00b7 Premium";
constexpr int64_t kSampleRateHz = 44100;      // what the driver decodes every song to
constexpr int64_t kGainBlockFrames = 65536;  // the gain pass rewrites each file in blocks of this size

// As the interpreter writes a tuple of integers: "(2, 44100)", "(44100,)".
std::string shape_text(const py::tuple& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += py::str(shape[i]).cast<std::string>();
  }
  if (shape.size() == 1) text += ",";
  return text + ")";
}

bool is_shape(const py::tuple& shape, int64_t channels, int64_t samples) {
  return shape.size() == 2 && shape[0].cast<int64_t>() == channels && shape[1].cast<int64_t>() == samples;
}

void emit_progress(const py::object& emit, int pct) {
  py::dict event;
  event["stage"] = "separate";
  event["pct"] = pct;
  event["message"] = kProgressMessage;
  emit(event);
}

// Rewrites a finished stem file in place, every sample times `gain`.
void scale_file(const py::module_& soundfile, const py::object& path, double gain) {
  Entered file(soundfile.attr("SoundFile")(path, "r+"));
  const py::object& f = file.value();
  const auto frames = f.attr("frames").cast<int64_t>();
  for (int64_t offset = 0; offset < frames; offset += kGainBlockFrames) {
    f.attr("seek")(offset);
    auto block = f.attr("read")(kGainBlockFrames, "dtype"_a = "float32", "always_2d"_a = true).cast<Samples>();
    float* samples = block.mutable_data();
    const auto count = static_cast<size_t>(block.size());
    {
      py::gil_scoped_release nogil;
      apply_gain(samples, count, gain);
    }
    f.attr("seek")(offset);
    f.attr("write")(block);
  }
  file.close();
}

py::tuple render_pair(py::object model, const py::object& wav_path, const std::string& device, int64_t chunk_size,
                      const py::object& emit) {
  const int64_t step = hop_for(chunk_size);
  if (step < 1) throw std::runtime_error(kContextError);

  import("numpy");
  const py::module_ soundfile = import("soundfile");
  const py::module_ torch = import("torch");

  model = model.attr("to")(device).attr("float")().attr("eval")();

  OverlapAdd overlap(chunk_size);
  const py::object folder = import("pathlib").attr("Path")(wav_path).attr("parent");
  py::dict paths;
  paths["vocals"] = folder.attr("joinpath")("premium-vocals.wav");
  paths["instrumental"] = folder.attr("joinpath")("premium-instrumental.wav");
  double peak = 0.0;

  // Exited innermost first (reverse order of declaration), on success and on failure.
  Entered input(soundfile.attr("SoundFile")(wav_path));
  const py::object& song = input.value();
  const py::object rate = song.attr("samplerate");
  // Each stem holds the song's frames in two float channels: as RF64 past
  // what a RIFF header can count.
  const auto song_frames = static_cast<std::uint64_t>(std::max<int64_t>(song.attr("frames").cast<int64_t>(), 0));
  const char* container = worker::wav_container(song_frames * 2 * sizeof(float),
                                                op("RIFF_LARGEST_DATA").cast<std::uint64_t>());
  Entered vocals_file(soundfile.attr("SoundFile")(paths["vocals"], "w", "samplerate"_a = rate, "channels"_a = 2,
                                                  "subtype"_a = "FLOAT", "format"_a = container));
  Entered instrumental_file(soundfile.attr("SoundFile")(paths["instrumental"], "w", "samplerate"_a = rate,
                                                        "channels"_a = 2, "subtype"_a = "FLOAT",
                                                        "format"_a = container));
  Entered inference(torch.attr("inference_mode")());

  if (song.attr("channels").cast<int64_t>() != 2 || rate.cast<int64_t>() != kSampleRateHz ||
      song.attr("frames").cast<int64_t>() < 1) {
    throw std::runtime_error(kInputError);
  }
  const auto frames = song.attr("frames").cast<int64_t>();
  int last_pct = -1;

  // The model's input (planar), and one hop of each output (interleaved, as
  // soundfile writes it).
  SlidingChunk song_chunk(chunk_size);
  Samples batch({int64_t{2}, chunk_size});
  Samples vocals_out({step, int64_t{2}});
  Samples instrumental_out({step, int64_t{2}});
  float* batch_data = batch.mutable_data();
  float* vocals_data = vocals_out.mutable_data();
  float* instrumental_data = instrumental_out.mutable_data();

  const bool half = device == "cuda" || device == "mps";
  const char* autocast_device = device == "mps" ? "mps" : "cuda";
  const py::object float16 = torch.attr("float16");
  const py::object autocast = torch.attr("autocast");
  const py::object from_numpy = torch.attr("from_numpy");
  const py::object seek = song.attr("seek");
  const py::object read = song.attr("read");
  const py::object write_vocals = vocals_file.value().attr("write");
  const py::object write_instrumental = instrumental_file.value().attr("write");

  // With OVERLAP 4 the first three chunks start before the song, so its first
  // samples are covered by four windows too. Each chunk shares all but its
  // last hop with the one before, so only that hop is read from the file.
  for (int64_t start = step - chunk_size; start < frames; start += step) {
    const int64_t newest = start + chunk_size - step;
    const int64_t fresh = std::clamp<int64_t>(frames - newest, 0, step);
    std::optional<Samples> rows;
    if (fresh > 0) {
      seek(newest);
      rows = read(fresh, "dtype"_a = "float32", "always_2d"_a = true).cast<Samples>();
    }
    const float* rows_data = rows ? rows->data() : nullptr;
    const int64_t got = rows ? std::min<int64_t>(rows->shape(0), fresh) : 0;  // a short read leaves silence
    {
      py::gil_scoped_release nogil;
      song_chunk.push(rows_data, got);
      song_chunk.copy_to(batch_data);
    }

    const py::object tensor = from_numpy(batch).attr("unsqueeze")(0).attr("to")(device);
    py::object prediction;
    {
      Entered precision(autocast("device_type"_a = autocast_device, "dtype"_a = float16, "enabled"_a = half));
      prediction = model(tensor)[py::int_(0)];
      precision.close();
    }

    py::object predicted = prediction.attr("float")();
    py::tuple shape(predicted.attr("shape"));
    if (shape.size() == 3 && shape[0].cast<int64_t>() == 1) {
      predicted = predicted[py::int_(0)];
      shape = py::tuple(predicted.attr("shape"));
    }
    if (!is_shape(shape, 2, chunk_size)) throw std::runtime_error(kShapeError + shape_text(shape));
    const auto vocal = predicted.attr("cpu")().attr("numpy")().cast<Samples>();
    const float* vocal_data = vocal.data();

    const int64_t count = start >= 0 ? std::min(frames - start, step) : 0;
    bool finite = false;
    float chunk_peak = 0.0F;
    {
      py::gil_scoped_release nogil;
      finite = overlap.accumulate(vocal_data);
      if (finite && count > 0) {
        chunk_peak = overlap.finish(song_chunk.oldest(), step, count, vocals_data, instrumental_data);
      }
      overlap.advance();
    }
    if (!finite) throw std::runtime_error(kNonFiniteError);

    if (count > 0) {
      const py::slice written(0, count, 1);
      write_vocals(vocals_out[written]);
      write_instrumental(instrumental_out[written]);
      peak = std::max(peak, static_cast<double>(chunk_peak));
      const int pct = render_pct(std::min(start + count, frames), frames);
      if (pct != last_pct) {
        emit_progress(emit, pct);
        last_pct = pct;
      }
    }
  }

  inference.close();
  instrumental_file.close();
  vocals_file.close();
  input.close();

  const double gain = shared_gain(peak);
  if (gain < 1.0) {
    scale_file(soundfile, paths["vocals"], gain);
    scale_file(soundfile, paths["instrumental"], gain);
  }
  return py::make_tuple(paths, gain);
}

}  // namespace

void init_render(py::module_& m) {
  m.def("render_pair", &render_pair, py::arg("model"), py::arg("wav_path"), py::arg("device"), py::arg("chunk_size"),
        py::arg("emit"),
        R"(Render vocals and instrumental of the stereo 44.1 kHz WAV `wav_path` with the
vocal `model` (called on (1, 2, chunk_size) batches on `device`: "cuda", "mps" or
"cpu"), by Hamming-weighted overlap-add of OVERLAP windows per sample.

Writes premium-vocals.wav and premium-instrumental.wav (32-bit float) beside
`wav_path`, reports "separate" progress from 30 to 80 through `emit`, and scales
both files by one gain when their peak exceeds 0.999.
Returns ({"vocals": path, "instrumental": path}, gain).)");
}

}  // namespace clearvoice
