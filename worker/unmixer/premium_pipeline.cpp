// SPDX-License-Identifier: MIT
// The premium two-stem profile: vocals and instrumental from the premium
// renderer, exported losslessly at 24 bits where the format allows.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// Runs the premium renderer on the extracted WAV, records whether it fell back from the GPU, and
// writes both stems. It then hands everything to write_manifest_and_done, whose return value it
// passes on.
py::object separate_roformer_only(py::object wav_path, py::object out_dir, py::object device,
                                  py::object export_format, py::object input_path) {
  py::object separate_clearvoice = import("clearvoice").attr("separate_clearvoice");
  py::tuple result(separate_clearvoice(wav_path, op("MODELS_DIR"), op("ROFORMER_CKPT"), device, op("emit")));
  // Raises with the interpreter's own unpacking messages: three values give "too many values", one
  // gives "not enough values to unpack (expected 2, got 1)".
  if (py::len(result) != 2) {
    throw py::value_error(py::len(result) > 2 ? "too many values to unpack (expected 2)"
                                               : "not enough values to unpack (expected 2, got " +
                                                     std::to_string(py::len(result)) + ")");
  }
  py::dict parts = result[0];
  py::dict settings = result[1];

  // The render ran on the CPU although a GPU was asked for: after an Apple GPU
  // failure or a CUDA memory failure. DirectML always renders on the CPU.
  py::object rendered_on = settings["device"];
  // Only "mps" and "cuda" count as GPU requests here; a renderer device that differs from the
  // request marks the job as fallen back.
  const bool gpu = device.equal(py::str("mps")) || device.equal(py::str("cuda"));
  if (gpu && !rendered_on.equal(device)) py::dict(op("_JOB"))["device_fallback"] = true;

  // Only WAV and FLAC are lossless and get a 24-bit depth in the settings; MP3 records None.
  const bool lossless = export_format.equal(py::str("wav")) || export_format.equal(py::str("flac"));
  settings["lossless_output"] = lossless;
  settings["output_bit_depth"] = lossless ? py::object(py::int_(24)) : py::object(py::none());

  py::dict event;
  event["stage"] = "write";
  event["pct"] = 85;
  event["message"] = "Escribiendo voz e instrumental Premium";
  emit(event);

  py::object stems_dir = import("pathlib").attr("Path")(out_dir).attr("__truediv__")("stems");
  py::list stem_names;
  py::list exports;
  // stem_names and exports are filled in the same order, so the callback's index i names the stem
  // that was just written.
  for (const char* stem : {"vocals", "instrumental"}) {
    stem_names.append(stem);
    exports.append(py::make_tuple(parts[stem], stems_dir.attr("__truediv__")(stem)));
  }
  py::dict exported;
  export_stems(
      exports, export_format,
      [&](py::size_t i, const py::object& written) {
        // Records the written file's resolved path, which may differ from the asked name when that
        // name was taken.
        exported[stem_names[i]] = py::str(import("pathlib").attr("Path")(written).attr("resolve")());
      },
      /*premium=*/true);

  // The device the renderer actually used goes in as both device and device_used.
  return op("write_manifest_and_done")(
      py::arg("input_path") = input_path, py::arg("out_dir") = out_dir, py::arg("model") = "bs_roformer",
      py::arg("device") = rendered_on, py::arg("export_format") = export_format, py::arg("shifts") = 1,
      py::arg("exported") = exported, py::arg("stem_names") = stem_names, py::arg("engine") = "roformer",
      py::arg("quality_settings") = settings, py::arg("device_used") = rendered_on);
}

}  // namespace

void init_premium_pipeline(py::module_& m) {
  m.def("separate_roformer_only", &separate_roformer_only, py::arg("wav_path"), py::arg("out_dir"),
        py::arg("device"), py::arg("export_format"), py::arg("input_path"),
        "The premium two-stem pipeline: vocals and instrumental from the premium renderer.");
}

}  // namespace unmixer
