// SPDX-License-Identifier: MIT
// The gpushim module: lets PyTorch models that need complex tensors run on
// DirectML, which has none. Only the hwpicker module imports it, when it maps
// the DirectML backend to a device.
#include "gpushim/gpushim.h"

PYBIND11_MODULE(gpushim, m) {
  m.doc() = "TRAKO KOVI worker: DirectML shims for PyTorch models.\n";
  // Every user of this module runs PyTorch models; the import is no extra cost.
  pybind11::module_::import("torch");
  gpushim::init_directml_tensors(m);
  gpushim::init_demucs_patch(m);
}
