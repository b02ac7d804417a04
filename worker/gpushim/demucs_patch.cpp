// SPDX-License-Identifier: MIT
// Lets Demucs's hybrid transformer run on DirectML, which has no complex
// tensors: the spectrogram, the complex mask and the inverse spectrogram run on
// the CPU, the network stays on the card. A DirectML device never sees a
// complex tensor.
#include "gpushim/gpushim.h"

namespace gpushim {
namespace {

PyObject* g_module = nullptr;  // borrowed: the module lives until the process ends

py::object module_attr(const char* name) { return py::handle(g_module).attr(name); }

bool on_directml(const py::object& tensor) { return py::cast<bool>(module_attr("is_directml")(tensor)); }

void enable_directml_demucs() {
  if (py::cast<bool>(module_attr("_PATCHED"))) return;
  py::object cls = py::module_::import("demucs.htdemucs").attr("HTDemucs");
  py::object kept_spec = cls.attr("_spec");
  py::object kept_mask = cls.attr("_mask");
  py::object kept_ispec = cls.attr("_ispec");

  py::cpp_function spectrogram(
      [kept_spec](py::object self, py::object x) {
        return on_directml(x) ? kept_spec(self, x.attr("cpu")()) : kept_spec(self, x);
      },
      py::is_method(cls), py::arg("x"));
  py::cpp_function mask(
      [kept_mask](py::object self, py::object z, py::object m) {
        if (on_directml(m)) {
          py::setattr(self, "_directml_device", m.attr("device"));
          return kept_mask(self, z, m.attr("cpu")());
        }
        py::setattr(self, "_directml_device", py::none());
        return kept_mask(self, z, m);
      },
      py::is_method(cls), py::arg("z"), py::arg("m"));
  py::cpp_function ispec(
      [kept_ispec](py::object self, py::object z, py::object length, py::object scale) {
        py::object out = kept_ispec(self, z, length, scale);
        py::object device = py::getattr(self, "_directml_device", py::none());
        return device.is_none() ? out : out.attr("to")(device);
      },
      py::is_method(cls), py::arg("z"), py::arg("length") = py::none(), py::arg("scale") = 0);

  py::setattr(cls, "_spec", spectrogram);
  py::setattr(cls, "_mask", mask);
  py::setattr(cls, "_ispec", ispec);
  py::handle(g_module).attr("_PATCHED") = true;
}

}  // namespace

void init_demucs_patch(py::module_& m) {
  g_module = m.ptr();
  m.attr("_PATCHED") = false;
  m.def("enable_directml_demucs", &enable_directml_demucs,
        "Move Demucs's spectrogram steps to the CPU for models on DirectML (once per process).");
}

}  // namespace gpushim
