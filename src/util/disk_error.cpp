// SPDX-License-Identifier: MIT
#include "util/disk_error.h"

#include <locale.h>
#include <string.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace util {
namespace {

// Pairs an errno's symbolic name with its value, so folder_errno_named can turn the worker's
// textual names back into numbers.
struct Named {
  std::string_view name;
  int errnum;
};

// The set is_folder_write_problem tests; folder_errno_named searches its names before those of
// kGoneErrnos.
constexpr std::array<Named, 6> kFolderErrnos = {Named{"ENOSPC", ENOSPC}, Named{"EDQUOT", EDQUOT},
                                                Named{"EROFS", EROFS},   Named{"ENOTDIR", ENOTDIR},
                                                Named{"EACCES", EACCES}, Named{"EPERM", EPERM}};
// The drive-gone set, EIO included; is_drive_gone and drive_failure_in_output both walk it in this
// order, so for output naming several of these the earliest entry wins.
constexpr std::array<Named, 5> kGoneErrnos = {Named{"ENOTCONN", ENOTCONN}, Named{"ENODEV", ENODEV},
                                              Named{"ENXIO", ENXIO}, Named{"ESHUTDOWN", ESHUTDOWN}, Named{"EIO", EIO}};

// The C locale's text for `errnum`, as a program that never sets its locale
// writes it, whatever locale this process runs in.
std::string c_locale_text(int errnum) {
  // A function-local static, so it is created once even with concurrent callers and never freed;
  // if newlocale fails, every call returns an empty string, which the matchers below treat as
  // naming nothing.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return {};
  const char* text = ::strerror_l(errnum, c_locale);
  return text ? std::string(text) : std::string();
}

}  // namespace

bool is_disk_full(int errnum) { return errnum == ENOSPC || errnum == EDQUOT; }

bool is_folder_write_problem(int errnum) {
  for (const Named& n : kFolderErrnos)
    if (n.errnum == errnum) return true;
  return false;
}

bool is_drive_gone(int errnum) {
  for (const Named& n : kGoneErrnos)
    if (n.errnum == errnum) return true;
  return false;
}

// Share and network errnos count as drive failures; anything else falls back to the drive-gone
// set, so EIO and ENOTCONN are failures too.
bool is_drive_failure(int errnum) {
  switch (errnum) {
    case ETIMEDOUT:
    case ESTALE:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOLINK:
    case EREMOTEIO: return true;
    default: return is_drive_gone(errnum);
  }
}

bool is_absence(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

std::optional<std::string> folder_write_sentence(int errnum, const std::filesystem::path& folder) {
  const std::string name = folder.string();
  // EIO is tested before is_drive_gone because it is also in that set but gets its own "no
  // responde" sentence: EIO gives that sentence, ENODEV the "desconectado" one.
  if (errnum == EIO)
    return fmt::format("La unidad de la carpeta «{}» no responde (falla al leer o escribir). Comprueba que sigue "
                       "conectada e inténtalo de nuevo.",
                       name);
  if (is_drive_gone(errnum))
    return fmt::format("Se ha desconectado la unidad de la carpeta «{}». Vuelve a conectarla e inténtalo de nuevo.",
                       name);
  if (is_disk_full(errnum))
    return fmt::format("No queda espacio en el disco de la carpeta «{}». Libera espacio e inténtalo de nuevo.", name);
  if (errnum == EROFS) return fmt::format("No se puede escribir en la carpeta «{}»: su disco es de solo lectura.", name);
  if (errnum == ENOTDIR)
    return fmt::format("No se puede escribir en la carpeta «{}»: una parte de esa ruta no es una carpeta.", name);
  if (errnum == EACCES || errnum == EPERM)
    return fmt::format("No se puede escribir en la carpeta «{}»: no tienes permiso.", name);
  // Network errnos such as ETIMEDOUT get none here; drive_failure_error turns them into EIO before
  // asking.
  return std::nullopt;
}

// Unlike folder_write_sentence this always returns text, lower-case to finish a sentence; an errno
// without a case of its own shows up only as its number in parentheses.
std::string failure_reason(int errnum, const std::filesystem::path& folder) {
  const std::string name = folder.string();
  switch (errnum) {
    case EIO:
      return fmt::format("la unidad de «{}» no responde (falla al leer o escribir). Comprueba que sigue conectada e "
                         "inténtalo de nuevo.",
                         name);
    case ENOTCONN:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
      return fmt::format("se ha desconectado la unidad de «{}». Vuelve a conectarla e inténtalo de nuevo.", name);
    case ETIMEDOUT:
      return fmt::format("la unidad de «{}» tardó demasiado en responder. Inténtalo de nuevo.", name);
    case ENOSPC:
    case EDQUOT:
      return fmt::format("no queda espacio en el disco de «{}». Libera espacio e inténtalo de nuevo.", name);
    case EROFS: return fmt::format("«{}» está en un disco de solo lectura.", name);
    case EACCES:
    case EPERM: return fmt::format("no tienes permiso para cambiar «{}».", name);
    case ENOENT: return fmt::format("«{}» ya no existe.", name);
    case EBUSY: return fmt::format("otro programa está usando «{}». Ciérralo e inténtalo de nuevo.", name);
    case ENOTEMPTY:
    case EEXIST:
    case ESTALE: return fmt::format("otro programa cambió «{}» mientras tanto. Inténtalo de nuevo.", name);
    case ENAMETOOLONG: return fmt::format("la ruta de «{}» es demasiado larga para este equipo.", name);
    case ECANCELED: return "la aplicación se está cerrando.";
    case ENOMEM: return "al equipo le falta memoria. Cierra algún programa e inténtalo de nuevo.";
    case EMFILE:
    case ENFILE: return "hay demasiados archivos abiertos en el equipo. Cierra algún programa e inténtalo de nuevo.";
    default: return fmt::format("el sistema no lo permitió en «{}» (error {}).", name, errnum);
  }
}

std::string drive_not_connected_sentence(std::string_view drive, const std::filesystem::path& folder) {
  return fmt::format("La unidad «{}» no está conectada, y la carpeta «{}» está en ella. Conéctala e inténtalo de "
                     "nuevo.",
                     drive, folder.string());
}

std::optional<Error> drive_failure_error(int errnum, const std::filesystem::path& folder) {
  if (!is_drive_failure(errnum)) return std::nullopt;
  // Drive-gone errnos keep their own sentence; any other drive failure is passed on as EIO, so
  // ETIMEDOUT gets the "no responde" sentence and the Error records EIO, while its detail keeps
  // the C-locale words of ETIMEDOUT itself.
  return folder_write_error(is_drive_gone(errnum) ? errnum : EIO, folder, c_locale_text(errnum));
}

std::optional<Error> folder_write_error(int errnum, const std::filesystem::path& folder, std::string detail) {
  // Only errnos folder_write_sentence knows yield an Error, and its code is io whatever the errno.
  auto sentence = folder_write_sentence(errnum, folder);
  if (!sentence) return std::nullopt;
  return Error{ErrorCode::io, std::move(*sentence), errnum, std::move(detail)};
}

std::optional<int> disk_full_in_output(std::string_view text) {
  // The tools' untranslated output is matched against C-locale words; ENOSPC is tried before
  // EDQUOT, so text naming both reports ENOSPC.
  for (const int errnum : {ENOSPC, EDQUOT}) {
    const std::string words = c_locale_text(errnum);
    if (!words.empty() && text.find(words) != std::string_view::npos) return errnum;
  }
  return std::nullopt;
}

std::optional<int> drive_failure_in_output(std::string_view text) {
  for (const Named& n : kGoneErrnos)
    if (output_names_errno(text, n.errnum)) return n.errnum;
  return std::nullopt;
}

// A plain case-sensitive substring search; the empty check matters because an empty string would
// be found in any text.
bool output_names_errno(std::string_view text, int errnum) {
  const std::string words = c_locale_text(errnum);
  return !words.empty() && text.find(words) != std::string_view::npos;
}

// Explicit numbers take precedence: "[Errno 17] ..." yields 17 even if the text also contains
// C-locale words for another errno; phrases are scanned only when neither wrapper yields a
// positive number.
std::optional<int> errno_in_message(std::string_view text) {
  // A number after one of the wrappers the libraries the worker runs use.
  for (const std::string_view lead : {std::string_view("[Errno "), std::string_view("(os error ")}) {
    // Only the first occurrence of each wrapper is examined; if its number does not parse, the
    // loop moves to the next wrapper, not to a later occurrence.
    const auto at = text.find(lead);
    if (at == std::string_view::npos) continue;
    int errnum = 0;
    const char* first = text.data() + at + lead.size();
    // from_chars stops at the first non-digit, so "[Errno 2] ..." reads 2; a space after the lead
    // leaves end equal to first, and a minus sign gives a negative value, so both are rejected.
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), errnum);
    if (ec == std::errc{} && end != first && errnum > 0) return errnum;
  }
  // This order decides the result when a message names several: EIO is reported ahead of ENOSPC,
  // for instance.
  for (const int errnum : {EIO, ENOTCONN, ENODEV, ENXIO, ESHUTDOWN, ETIMEDOUT, ENOSPC, EDQUOT, EROFS, EACCES, EPERM,
                           ENOENT})
    if (output_names_errno(text, errnum)) return errnum;
  return std::nullopt;
}

std::string song_gone_sentence(const std::filesystem::path& song) {
  return fmt::format("Ya no se encuentra la canción «{}»: se ha desconectado su unidad o la ha movido otro programa. "
                     "Comprueba que sigue ahí e inténtalo de nuevo.",
                     song.string());
}

std::string job_file_gone_sentence(const std::filesystem::path& folder) {
  return fmt::format("Falta un archivo de la carpeta del trabajo «{}»: se ha desconectado su unidad o lo ha quitado "
                     "otro programa. Inténtalo de nuevo.",
                     folder.string());
}

// Names match exactly and case-sensitively and only the two tables are searched: "ENOSPC" gives
// ENOSPC, while "enospc" or "ETIMEDOUT" give none.
std::optional<int> folder_errno_named(std::string_view name) {
  for (const Named& n : kFolderErrnos)
    if (n.name == name) return n.errnum;
  for (const Named& n : kGoneErrnos)
    if (n.name == name) return n.errnum;
  return std::nullopt;
}

std::string refused_name_sentence(const std::filesystem::path& folder, std::string_view name) {
  return fmt::format("La unidad de la carpeta «{}» no admite el nombre «{}». Cambia el nombre de la canción o elige "
                     "otra carpeta de destino.",
                     folder.string(), name);
}

}  // namespace util
