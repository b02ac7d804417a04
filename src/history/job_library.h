// SPDX-License-Identifier: MIT
// The blocking parts of the history commands: listing the job folders of
// the roots, measuring one, deleting one, and loading one for the player.
// Measuring and deleting work on the folder opened once after the strict
// check, relative to that open folder, and never follow a symbolic link: a
// link inside a job folder is counted as nothing and removed itself, and a
// folder swapped in after the check is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "history/job_folders.h"
#include "util/error.h"
#include "util/json_read.h"

namespace lib {

inline constexpr std::size_t kHistoryMaxEntries = 200;
inline constexpr std::string_view kDeleteFailedPrefix = "No se pudo eliminar la carpeta: ";
// Refusals of delete_job found before anything is removed.
inline constexpr std::string_view kDeleteNotAllowed =
    "No se ha borrado nada: no tienes permiso para borrar en la carpeta «{}». Pide acceso o bórrala tú desde "
    "el explorador de archivos.";
inline constexpr std::string_view kDeleteReadOnly =
    "No se ha borrado nada: la carpeta «{}» está en un disco de solo lectura.";
inline constexpr std::string_view kDeleteMounted =
    "No se ha borrado nada: hay otro sistema de archivos montado en «{}».";
// A look before the removal failed (a drive that errs): <why>.
inline constexpr std::string_view kDeleteLookFailed = "No se ha borrado nada: {}";
// Every file of the job went but its emptied folder stayed: <folder>, <why>.
inline constexpr std::string_view kDeleteFolderLeft =
    "Se ha borrado el trabajo, pero su carpeta vacía «{}» no se pudo quitar: {}";
inline constexpr std::string_view kDeleteOthersJob =
    "No se ha borrado nada: la carpeta «{}» la guardó {}, y solo esa persona puede eliminarla.";
// Refusals besides the documented removal failure, so that nothing of the
// user's goes. The folder kept changing while it was looked at (another
// program renames or writes in it): nothing was removed.
inline constexpr std::string_view kDeleteChanging =
    "No se ha borrado nada: la carpeta «{}» está cambiando ahora mismo; otro programa la está modificando. Vuelve "
    "a intentarlo cuando termine.";
// Something in it was not what the look before the removal found (another
// program renamed it meanwhile): it stays, and so does what holds it.
inline constexpr std::string_view kDeleteChangedMeanwhile =
    "No se pudo eliminar la carpeta: «{}» cambió mientras se borraba, y lo que no estaba en ella al empezar sigue "
    "en su sitio.";

// The same, when what it kept could not go back under its own name, taken
// meanwhile: <what changed>, <where it is now>.
inline constexpr std::string_view kDeleteKeptElsewhere =
    "No se pudo eliminar la carpeta: «{}» cambió mientras se borraba. Lo que otro programa puso allí está ahora "
    "en «{}», porque ese nombre se ocupó mientras tanto.";

// What a look found on its way out (a delete cut short) and put back
// elsewhere than under its own name, told once with the History's listing:
// the folder, and where it is now.
inline constexpr std::string_view kPutBackTold =
    "Se ha recuperado lo que un borrado interrumpido dejó a medio quitar en «{}»: ahora está en «{}».";

// Who saved the job in the folder `folder` (its owner), as the History
// names them: none when it is this user; else the account's full name, its
// login name, or "el usuario <uid>".
std::optional<std::string> job_owner(const std::filesystem::path& folder);

// Which part of the history a listing gives: at most `limit` entries, those
// after `after` in the history's order when it is given, none of the
// sessions the user hid. A library of weeks of jobs is read a page at a
// time, and a hidden session never takes a shown one's place.
struct HistoryPage {
  struct Entry {
    std::uint64_t created_at = 0;
    std::string dir;
  };
  std::size_t limit = kHistoryMaxEntries;
  std::optional<Entry> after;
  // session_folder_key of each hidden session folder.
  std::set<std::string> hidden;
};

// The key the page compares session folders by: the path trimmed, each run
// of "/" and "\" one "/", without a trailing "/", in lower case. Only ASCII
// letters are lowered here; the page lowers the others too and drops what
// this lets through.
std::string session_folder_key(std::string_view path);

// What a listing found of its roots besides the entries.
struct RootsFound {
  // Read to their end, every look in them answered, holding no job of the
  // app's (finished, or of a run not yet tidied).
  std::vector<std::filesystem::path> empty;
  std::vector<std::filesystem::path> holding_jobs;
  // A call on their drive had no answer in time (a hung share, a stalled
  // stick) or a look in them failed (a worn stick's EIO): listed with what
  // answered, and their other jobs as the last listing saw them.
  std::vector<std::filesystem::path> not_answering;
  // Saved folders whose drive is not the one they were saved on (a stick or
  // share taken away, its mount point left): not read at all.
  std::vector<std::filesystem::path> missing;
  // The drive each root of RootDrives::look lies on, as its reader found it
  // (drive_of_folder), by saved_root_key, where it could tell.
  std::map<std::string, std::string> drives;
};

// The saved folders' drives, for a listing that keeps job-roots.json: each
// root named here (by saved_root_key) has its drive looked at by its
// reader before it is read, and one whose drive is not the one noted is
// missing.
struct RootDrives {
  std::set<std::string> look;
  std::map<std::string, std::string> noted;
};

// The history: one entry per job folder directly inside a root (each folder
// once, through the first root that reaches it), newest manifest first,
// equal times by `dir` in byte order, the part `page` names. Only the
// entries given are read; the others cost a look at their manifest's time.
// The folders of interrupted runs in the roots and the leftovers of crashed
// exports in the listed folders are removed first. Never fails: what cannot
// be read is left out, and what a failed look could not tell is kept as
// the last listing saw it. Each root is read by a watched reader of its
// own, which reads its entries in order; a root one of whose calls has had
// no answer for a second is left (the others are listed at once) and named
// in `roots_found`; its reading goes on, and a later listing lists it once
// it has answered. A drive that answers every call slowly is read whole.
util::OrderedJson list_jobs_blocking(const std::vector<std::filesystem::path>& roots,
                                     RootsFound* roots_found = nullptr, const HistoryPage& page = {},
                                     const RootDrives* drives = nullptr);

// The job folder `canonical` was deleted: no later listing keeps it as seen.
void forget_seen_job(const std::filesystem::path& canonical);

// Finishes in each root what a crash or a kill cut short: deletes of job
// folders (the folder moved aside whole), the folders of interrupted runs,
// and in each job folder the removals and exports that had not ended.
// Whatever did not go back under its own name is logged. Never fails; a
// root whose drive does not answer is left (its work goes on without a
// caller).
void tidy_job_roots(const std::vector<std::filesystem::path>& roots);

// The bytes of the files in a checked job folder and below it, links
// counted as nothing, saturating at the largest value; the sentence of a
// drive that errs when a look in it failed (the total would be wrong).
util::Result<std::uint64_t> job_disk_usage_blocking(std::string_view folder_text,
                                                    const std::vector<std::filesystem::path>& roots);

// Removes a checked job folder with everything in it, in one call of
// util::remove_tree_at (the rules of the removal are told there); a link
// inside is removed, never followed. A refusal found before anything is
// removed names the folder: a job another user saved (kDeleteOthersJob), a
// folder in it or the folder that holds it that the user may not change
// (kDeleteNotAllowed, kDeleteReadOnly), another file system mounted inside
// (kDeleteMounted), a folder that keeps changing while it is looked at
// (kDeleteChanging). Whatever another program renames around it meanwhile,
// a folder or file exchanged for one of the job's stays where it is put
// (kDeleteChangedMeanwhile, kDeleteKeptElsewhere, naming it), and a folder
// that keeps anything keeps its manifest and stays in the History.
// kNotAJob, or kDeleteFailedPrefix and the system's text for another
// failure on the way; what was removed before a failure stays removed.
util::Result<void> delete_job_folder(std::string_view folder_text, const std::vector<std::filesystem::path>& roots);

// What open_job replies and the stem files it opens to the page.
struct OpenedJob {
  util::OrderedJson reply;  // dir, input, profile, format, stems, analysis, singTrack
  std::vector<std::filesystem::path> files;
};

// The blocking part of open_job for a trimmed folder text: kNoSession for
// a relative path, a path with a ".." component, or a folder without a
// readable manifest; the session's own failure otherwise. The leftovers of
// crashed exports in a folder with a readable manifest are removed.
util::Result<OpenedJob> open_job_blocking(std::string_view folder_text);

}  // namespace lib
