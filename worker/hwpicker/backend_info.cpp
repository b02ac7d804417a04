// SPDX-License-Identifier: MIT
// The BackendInfo record as Python sees it: fields in order, read-only, equal
// and hashed by value, true in a truth test.
#include "hwpicker/backend_info.h"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "hwpicker/hwpicker.h"

namespace hwpicker {
namespace {

// Copies the adapter names into a new Python tuple of str on each call. The adapters property
// therefore cannot be changed from Python, and the field tuple stays hashable.
py::tuple adapters_tuple(const BackendInfo& info) {
  py::tuple t(info.adapters.size());
  for (size_t i = 0; i < info.adapters.size(); ++i) t[i] = py::str(info.adapters[i]);
  return t;
}

// Returns all eight fields as one tuple, in declaration order. __hash__ hashes this tuple, so
// records that compare equal also hash equal, because the defaulted operator== compares every
// member.
py::tuple fields(const BackendInfo& info) {
  return py::make_tuple(info.id, info.ok, info.label, info.detail, info.name, info.adapter_index, info.dedicated,
                        adapters_tuple(info));
}

// Must name the same fields in the same order as fields(), since repr pairs names and values by
// position.
constexpr const char* kFieldNames[] = {"id", "ok", "label", "detail", "name", "adapter_index", "dedicated", "adapters"};

// Joins name=repr(value) pairs, so empty optionals show as None and the adapters as a tuple, e.g.
// BackendInfo(id='cpu', ok=True, label='CPU', detail=None, name=None, adapter_index=None,
// dedicated=False, adapters=()).
py::str repr(const BackendInfo& info) {
  py::tuple values = fields(info);
  std::string text = "BackendInfo(";
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (i > 0) text += ", ";
    text += kFieldNames[i];
    text += "=";
    text += py::cast<std::string>(py::repr(values[i]));
  }
  return py::str(text + ")");
}

}  // namespace

void init_backend_info(py::module_& m) {
  py::class_<BackendInfo>(m, "BackendInfo", "One probed compute backend (immutable).")
      .def(py::init([](std::string id, bool ok, std::string label, std::optional<std::string> detail,
                       std::optional<std::string> name, std::optional<int64_t> adapter_index, bool dedicated,
                       std::vector<std::string> adapters) {
             // Members are set in declaration order. When omitted, detail, name and adapter_index
             // arrive as None and stay empty optionals.
             return BackendInfo{std::move(id), ok,           std::move(label), std::move(detail),
                                std::move(name), adapter_index, dedicated,     std::move(adapters)};
           }),
           py::arg("id"), py::arg("ok"), py::arg("label"), py::arg("detail") = py::none(),
           py::arg("name") = py::none(), py::arg("adapter_index") = py::none(), py::arg("dedicated") = false,
           py::arg("adapters") = py::tuple())
      .def_readonly("id", &BackendInfo::id)
      .def_readonly("ok", &BackendInfo::ok)
      .def_readonly("label", &BackendInfo::label)
      .def_readonly("detail", &BackendInfo::detail)
      .def_readonly("name", &BackendInfo::name)
      .def_readonly("adapter_index", &BackendInfo::adapter_index)
      .def_readonly("dedicated", &BackendInfo::dedicated)
      .def_property_readonly("adapters", &adapters_tuple)
      .def(py::self == py::self)
      .def(py::self != py::self)
      .def("__hash__", [](const BackendInfo& info) { return py::hash(fields(info)); })
      .def("__repr__", &repr);
}

}  // namespace hwpicker
