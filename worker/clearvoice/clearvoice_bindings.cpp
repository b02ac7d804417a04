// SPDX-License-Identifier: MIT
// The clearvoice module: its documentation, then its attributes in definition order.
#include "clearvoice/clearvoice.h"
#include "clearvoice/overlap_add.h"
#include "common/wav_container.h"

namespace clearvoice {
namespace {
PyObject* g_module = nullptr;  // borrowed: the module lives until the process ends
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object op(const char* name) { return module().attr(name); }

Entered::Entered(py::object manager) : manager_(std::move(manager)) { value_ = manager_.attr("__enter__")(); }

Entered::~Entered() {
  if (!manager_) return;
  try {
    manager_.attr("__exit__")(py::none(), py::none(), py::none());
  } catch (...) {  // NOLINT(bugprone-empty-catch): the error in flight wins
  }
}

void Entered::close() {
  const py::object manager = std::move(manager_);
  manager.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace clearvoice

PYBIND11_MODULE(clearvoice, m) {
  clearvoice::g_module = m.ptr();
  m.doc() =
      "Premium vocal/instrumental separation with the local BS-RoFormer checkpoint.\n"
      "\n"
      "- Memory stays bounded: the song is streamed one model chunk at a time, and\n"
      "  the intermediate files are lossless (32-bit float WAV).\n"
      "- The overlap-add is our own renderer, not audio-separator's: the installed\n"
      "  audio-separator versions disagree on whether `overlap` counts seconds or\n"
      "  windows. The model keeps its native context length and 4 overlapping\n"
      "  windows cover every sample (more windows add time, not audible quality).\n"
      "- On CUDA and Apple MPS the model runs under float16 autocast (float32 does\n"
      "  not fit the MPS memory limit of a 16 GB Mac); the overlap-add, the stem\n"
      "  files and the later 24-bit export stay float32.\n";
  m.attr("OVERLAP") = clearvoice::kOverlap;
  // The most sample bytes a stem file holds as a plain WAV; past it, RF64.
  m.attr("RIFF_LARGEST_DATA") = worker::kRiffLargestData;
  clearvoice::init_render(m);
  clearvoice::init_separate(m);
}
