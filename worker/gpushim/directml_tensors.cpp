// SPDX-License-Identifier: MIT
// Which tensors live on a DirectML device.
#include "gpushim/gpushim.h"

namespace gpushim {
namespace {

// torch-directml registers its devices as PyTorch's "privateuseone" type.
bool is_directml(const py::object& tensor) {
  py::object type = tensor.attr("device").attr("type");
  return type.equal(py::str("privateuseone"));
}

}  // namespace

void init_directml_tensors(py::module_& m) {
  m.def("is_directml", &is_directml, py::arg("tensor"), "Whether the tensor is on a DirectML device.");
}

}  // namespace gpushim
