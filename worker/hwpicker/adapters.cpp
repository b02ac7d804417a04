// SPDX-License-Identifier: MIT
// DirectML adapters by name: normalising a marketing name, its class (NVIDIA,
// dedicated card, integrated graphics), the basic render driver, and the
// adapter that DirectML work runs on. The text rules use the interpreter's
// own str and re, so Unicode case, white space, digits and word boundaries
// behave exactly as the patterns mean them.
#include <string>

#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {

py::str normalize_adapter(const py::object& name) {
  py::module_ re = import("re");
  py::object text = name.attr("replace")(py::str(std::string(1, '\0')), " ").attr("lower")();
  text = re.attr("sub")(R"(\((tm|r)\))", " ", text);
  text = re.attr("sub")(R"(\s+)", " ", text);
  return text.attr("strip")();
}

py::object normalized_or_empty(const py::object& name) {
  if (!truthy(name)) return op("_normalize_adapter")(py::str(""));
  return op("_normalize_adapter")(name);
}

py::object classify_adapter(const py::object& name) {
  py::object normalized = normalized_or_empty(name);
  if (normalized.contains("nvidia")) return op("ADAPTER_NVIDIA");
  if (!op("_INTEGRATED_VEGA").attr("search")(normalized).is_none()) return op("ADAPTER_INTEGRATED");
  for (py::handle marker : op("_DEDICATED_MARKERS")) {
    if (normalized.contains(marker)) return op("ADAPTER_DEDICATED");
  }
  if (!op("_DEDICATED_ARC").attr("search")(normalized).is_none()) return op("ADAPTER_DEDICATED");
  return op("ADAPTER_INTEGRATED");
}

bool is_basic_adapter(const py::object& name) { return normalized_or_empty(name).contains("microsoft basic"); }

// The first dedicated card; an explicit request then takes the first adapter
// that is not the basic render driver, whatever its class.
py::object choose_directml_adapter(const py::object& names, bool explicit_request) {
  py::object classify = op("classify_adapter");
  py::object dedicated = op("ADAPTER_DEDICATED");
  long long index = 0;
  for (py::handle name : names) {
    if (classify(name).equal(dedicated)) return py::int_(index);
    ++index;
  }
  if (!explicit_request) return py::none();
  py::object is_basic = op("is_basic_adapter");
  index = 0;
  for (py::handle name : names) {
    if (!truthy(is_basic(name))) return py::int_(index);
    ++index;
  }
  return py::none();
}

}  // namespace

void init_adapters(py::module_& m) {
  m.def("_normalize_adapter", &normalize_adapter, py::arg("name"),
        "Lower-case adapter name without (tm)/(r) marks and with single blanks.");
  m.def("classify_adapter", &classify_adapter, py::arg("name").none(true),
        "ADAPTER_NVIDIA, ADAPTER_DEDICATED or ADAPTER_INTEGRATED for an adapter name.");
  m.def("is_basic_adapter", &is_basic_adapter, py::arg("name").none(true),
        "Whether the name is the Microsoft basic render driver.");
  m.def("choose_directml_adapter", &choose_directml_adapter, py::arg("names"), py::kw_only(), py::arg("explicit"),
        "Index of the DirectML adapter to use, or None: the first dedicated card; with explicit=True, else the "
        "first adapter that is not the basic render driver.");
}

}  // namespace hwpicker
