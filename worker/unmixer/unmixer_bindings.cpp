// SPDX-License-Identifier: MIT
// The unmixer module: its documentation, then its attributes in definition order.
#include "unmixer/unmixer.h"

namespace unmixer {
namespace {
PyObject* g_module = nullptr;  // borrowed: the module lives until the process ends
}

// Valid only after PYBIND11_MODULE has stored the pointer, which it does before any init_*
// function runs; each call returns a new reference to the same module.
py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object op(const char* name) { return module().attr(name); }

void emit(const py::dict& event) { op("emit")(event); }

py::str failure_detail(const py::error_already_set& e) {
  // The type's name and the value's text are joined, then stripped as a whole; e.g. a ValueError
  // with text "bad\n" gives "ValueError: bad".
  py::object text = py::str("{}: {}").format(e.type().attr("__name__"), e.value()).attr("strip")();
  // The cap counts characters after stripping; shorter text passes unchanged.
  return py::str(text[py::slice(0, 300, 1)]);
}

}  // namespace unmixer

PYBIND11_MODULE(unmixer, m) {
  unmixer::g_module = m.ptr();
  m.doc() =
      "TRAKO KOVI worker: offline stem separation (Demucs + BS-RoFormer).\n"
      "\n"
      "Emits one JSON object per line on stdout for progress reporting.\n"
      "100% local \u2014 no cloud APIs.\n";
  // init_tables comes first, so OMP_DYNAMIC is in the environment before any later step can import
  // PyTorch.
  unmixer::init_tables(m);
  unmixer::init_progress(m);
  unmixer::init_heartbeat(m);
  unmixer::init_ffmpeg_tools(m);
  unmixer::init_demucs_runtime(m);
  unmixer::init_model_checks(m);
  unmixer::init_stem_export(m);
  unmixer::init_onnx_demucs(m);
  unmixer::init_demucs_stage(m);
  unmixer::init_demucs_pipeline(m);
  unmixer::init_separator_stage(m);
  unmixer::init_roformer_stage(m);
  unmixer::init_premium_pipeline(m);
  unmixer::init_hybrid_pipelines(m);
  unmixer::init_drumsep_stage(m);
  unmixer::init_wav_utils(m);
  unmixer::init_kit_sing_pipelines(m);
  unmixer::init_driver(m);
  unmixer::init_device(m);
  unmixer::init_preflight(m);
  unmixer::init_entry(m);
  unmixer::init_job_output(m);
}
