// SPDX-License-Identifier: MIT
// The local model files that the Ziz UZ and sing-along profiles need and that
// are not shipped with the app: a job fails before any long work, naming every
// missing file.
#include <stdexcept>
#include <string>
#include <vector>

#include "unmixer/unmixer.h"

namespace unmixer {
namespace {

// Names of `required` missing from MODELS_DIR (read at the moment of the check),
// in order. A folder of that name does not count; a link to a file does.
py::list missing_files(const std::vector<py::object>& required) {
  py::object models_dir = op("MODELS_DIR");
  py::list missing;
  for (const py::object& name : required) {
    if (!truthy(models_dir.attr("__truediv__")(name).attr("is_file")())) missing.append(name);
  }
  return missing;
}

py::list kit_dj_missing_files() {
  return missing_files({op("KARAOKE_CKPT"), op("KARAOKE_YAML"), op("DRUMSEP_CKPT"), op("DRUMSEP_YAML")});
}

py::list sing_missing_files() {
  py::object roformer_yaml = import("pathlib").attr("Path")(op("ROFORMER_CKPT")).attr("with_suffix")(".yaml").attr("name");
  return missing_files({op("ROFORMER_CKPT"), roformer_yaml, op("KARAOKE_CKPT"), op("KARAOKE_YAML")});
}

void ensure(const py::list& missing, const char* opening, const char* closing) {
  if (missing.empty()) return;
  std::string names = py::cast<std::string>(py::str(", ").attr("join")(missing));
  throw std::runtime_error(opening + names + closing);
}

void ensure_kit_dj_models() {
  ensure(py::list(op("kit_dj_missing_files")()), "Ziz UZ necesita modelos locales que faltan: ",
         ". Copia esos archivos en worker/models/ (uso personal, NO se distribuyen con la app, igual que el ckpt de "
         "RoFormer).");
}

void ensure_sing_models() {
  ensure(py::list(op("sing_missing_files")()), "Para cantar necesita modelos locales que faltan: ",
         ". Copia esos archivos en worker/models/.");
}

}  // namespace

void init_model_checks(py::module_& m) {
  m.def("kit_dj_missing_files", &kit_dj_missing_files,
        "The karaoke and drum-kit model files missing from MODELS_DIR, in order.");
  m.def("ensure_kit_dj_models", &ensure_kit_dj_models,
        "Raise RuntimeError naming every missing Ziz UZ model file; return when all are present.");
  m.def("sing_missing_files", &sing_missing_files,
        "The BS-RoFormer and karaoke model files missing from MODELS_DIR, in order.");
  m.def("ensure_sing_models", &ensure_sing_models,
        "Raise RuntimeError naming every missing sing-along model file; return when all are present.");
}

}  // namespace unmixer
