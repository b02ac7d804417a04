// SPDX-License-Identifier: MIT
#include "account/diagnostic.h"

#include <fmt/format.h>

#include <limits>

#include "account/clock.h"
#include "account/redaction.h"
#include "lib/app_info.h"
#include "system_report/system_report.h"

namespace account {
namespace {

// A single shared null that member() returns by reference for any absent value, so lookups need no
// copies and the reference stays valid for every caller.
const util::Json kNull;

// A member of an object; null when the value is not an object or lacks it.
const util::Json& member(const util::Json& object, std::string_view key) {
  // A non-object, including kNull from an earlier miss, gives null again, so chains such as
  // member(member(r, "runtime"), "install") work when the outer member is missing.
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Null or missing shows "-"; otherwise the value's text plus " MB", so 16384 gives "16384 MB".
std::string size_text(const util::Json& value) {
  return value.is_null() ? "-" : fmt::format("{} MB", json_text(value));
}

std::string_view yes_no(bool v) { return v ? "sí" : "no"; }
std::string_view flag(bool v) { return v ? "true" : "false"; }
std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

std::string stamp_text(const util::Json& at) {
  // Only non-negative integers up to the int64 maximum become a date; a float, a string, a
  // negative number, a missing member or a larger unsigned value shows "-".
  if (at.is_number_unsigned()) {
    const auto v = at.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return utc_stamp(v);
  } else if (at.is_number_integer() && at.get<std::int64_t>() >= 0) {
    return utc_stamp(static_cast<std::uint64_t>(at.get<std::int64_t>()));
  }
  return "-";
}

// A job's value on its line: what a worker wrote may hold line breaks.
std::string field(const util::Json& value) { return one_line(json_text(value)); }

// Builds one bullet line per job. The outcome is chosen in order: "ok" true gives "bien";
// otherwise error_code "cancelled" gives "cancelada"; otherwise "error", the code and the detail,
// where a missing member shows "-". For example, ok false with error_code "separation_failed" and
// no detail gives "error separation_failed -".
std::string job_line(const util::Json& job) {
  std::string outcome;
  const util::Json& ok = member(job, "ok");
  const util::Json& code = member(job, "error_code");
  if (ok.is_boolean() && ok.get<bool>()) {
    outcome = "bien";
  } else if (code.is_string() && code.get<std::string>() == "cancelled") {
    outcome = "cancelada";
  } else {
    outcome = fmt::format("error {} {}", field(code), field(member(job, "error_detail")));
  }
  std::string stages;
  // Stages are joined as "name N ms" with ", "; a missing or non-array list, or an empty one,
  // shows "-".
  if (const util::Json& list = member(job, "stages"); list.is_array()) {
    for (const auto& stage : list) {
      if (!stages.empty()) stages += ", ";
      stages += fmt::format("{} {} ms", field(member(stage, "name")), field(member(stage, "ms")));
    }
  }
  if (stages.empty()) stages = "-";
  // Every job value passes through field(), so a line break written by a worker cannot split the
  // job's single line.
  return fmt::format("- {} · código {} · {} · modo {} · {} stems · {} · {} ms · {} · etapas: {}\n",
                     stamp_text(member(job, "at")), field(member(job, "code")), field(member(job, "kind")),
                     field(member(job, "mode")), field(member(job, "stems")),
                     field(member(job, "device")), field(member(job, "duration_ms")), outcome, stages);
}

}  // namespace

// A string is written bare, without quotes. Any other value is dumped compactly, and the replace
// handler substitutes invalid UTF-8 instead of throwing.
std::string json_text(const util::Json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, util::Json::error_handler_t::replace);
}

std::string diagnostic_text(const DiagnosticInputs& in) {
  const engine::ToolCheck& t = in.tools;
  std::string out;
  out += fmt::format("{}\n", kDiagnosticTitle);
  out += fmt::format("Versión: {}\n", lib::kAppVersion);
  out += fmt::format("Sistema: {} {}\n", kBuildOs, system_report::kArch);
  out += fmt::format("Fecha: {} (UTC)\n", utc_stamp(in.now));
  out += fmt::format("Ajustes: reportes de errores {}, ayudar a mejorar {}\n", yes_no(in.consents.error_reports),
                     yes_no(in.consents.help_improve));

  out += "\nEquipo:\n";
  // The equipment text is built as one string so that a single redact call covers it. With no
  // names given, only the path-word pass can change it. The preflight message follows a line feed,
  // so it takes its own line.
  const std::string equipment = fmt::format(
      "dispositivo: {} ({}) | gpu: {} | torch: {} | cuda: {} | directml: {} | ffmpeg: {} | python: {} | worker: {} | "
      "modelos: roformer {}, karaoke {}, drumsep {}\n{}",
      t.device, or_dash(t.device_label), or_dash(t.gpu_name), or_dash(t.torch), flag(t.cuda), flag(t.directml),
      flag(t.ffmpeg), flag(t.python), flag(t.worker), flag(t.roformer_model), flag(t.karaoke_model),
      flag(t.drumsep_model), t.message);
  // The device label and the preflight's message may name a folder.
  out += redact(equipment, {}) + "\n";

  out += "\nErrores recientes:\n";
  // The errors are printed as they are given, one bullet each, with "(ninguno)" when the list is
  // empty.
  if (in.recent_errors.empty()) out += "(ninguno)\n";
  for (const auto& e : in.recent_errors) out += fmt::format("- {}\n", e);

  const util::Json& r = in.report;
  const util::Json& os = member(r, "os");
  const util::Json& cpu = member(r, "cpu");
  const util::Json& memory = member(r, "memory");
  const util::Json& disk = member(r, "disk");
  out += "\nDatos del equipo:\n";
  out += fmt::format("Sistema: {} {} (compilación {}) {}\n", json_text(member(os, "name")),
                     json_text(member(os, "version")), json_text(member(os, "build")), json_text(member(os, "arch")));
  out += fmt::format("Procesador: {} · {} núcleos · {} hilos\n", json_text(member(cpu, "model")),
                     json_text(member(cpu, "cores")), json_text(member(cpu, "threads")));
  out += fmt::format("Memoria: {} en total, {} libre\n", size_text(member(memory, "total_mb")),
                     size_text(member(memory, "available_mb")));
  const util::Json& gpus = member(r, "gpus");
  // The two checks are separate. A missing or empty list prints one dash line. An array prints one
  // line per entry, and an empty array prints nothing more.
  if (!gpus.is_array() || gpus.empty()) out += "Tarjeta gráfica: -\n";
  if (gpus.is_array()) {
    for (const auto& gpu : gpus)
      out += fmt::format("Tarjeta gráfica: {} · VRAM {} · controlador {}\n", json_text(member(gpu, "name")),
                         size_text(member(gpu, "vram_mb")), json_text(member(gpu, "driver")));
  }
  out += fmt::format("Disco libre: datos de la app {}, carpeta de salida {}\n", size_text(member(disk, "app_free_mb")),
                     size_text(member(disk, "output_free_mb")));
  // The install line appears only when runtime.install exists and is not null. A missing "runtime"
  // falls through member() to kNull and skips it.
  if (const util::Json& install = member(member(r, "runtime"), "install"); !install.is_null()) {
    std::string packages;
    if (const util::Json& list = member(install, "packages"); list.is_array()) {
      for (const auto& p : list) {
        if (!packages.empty()) packages += ", ";
        packages += json_text(p);
      }
    }
    if (packages.empty()) packages = "-";
    out += fmt::format("Instalación: motor {} · paquetes: {}\n", json_text(member(install, "engine_variant")),
                       packages);
  }

  out += "\nÚltimos trabajos:\n";
  const util::Json& recent = member(r, "recent");
  // Jobs come from the report's "recent" member, not from the account's error list, and an empty
  // or missing list prints "(ninguna)".
  if (!recent.is_array() || recent.empty()) out += "(ninguna)\n";
  if (recent.is_array())
    for (const auto& job : recent) out += job_line(job);
  return out;
}

}  // namespace account
