// SPDX-License-Identifier: MIT
// The one Spanish sentence for a folder that cannot take what is written
// into it: its disk is full or over quota, it is read-only, a part of its
// path is a file, or it refuses the user. Every road that writes for the
// user (a separation, an export, the engine set-up, a save of the account)
// names the folder this way; the system's own words stay as the error's
// detail, for problem reports.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// ENOSPC and EDQUOT: freeing space is what helps.
bool is_disk_full(int errnum);
// Those two, EROFS, ENOTDIR, EACCES and EPERM.
bool is_folder_write_problem(int errnum);
// The folder's drive went away (a USB stick pulled out: ENOTCONN, ENODEV,
// ENXIO, ESHUTDOWN) or stopped answering (EIO).
bool is_drive_gone(int errnum);

// A call the drive itself failed: one gone or erring (is_drive_gone), or a
// network share that timed out or lost its server (ETIMEDOUT, ESTALE, the
// host or the network down or unreachable, a connection reset). It tells
// nothing of what is on the drive.
bool is_drive_failure(int errnum);

// A look that failed because nothing is there (ENOENT, ENOTDIR): the one
// failure that says a file or folder is absent. Any other (EIO from a worn
// stick, a share's time-out, EACCES) says nothing of what is there.
bool is_absence(int errnum);

// The sentence for the user, naming `folder`, for the errnos above (a
// folder that cannot take a file, a drive gone); none for any other errno.
std::optional<std::string> folder_write_sentence(int errnum, const std::filesystem::path& folder);

// Why something failed on `folder`, in Spanish words the user can act on
// (never the system's own English text), for the end of a sentence that
// says what failed: "No se pudo eliminar la carpeta: " + this. The sentence
// of a drive that errs or went away, of a full or read-only disk, of a
// refusal of rights; for any other errno, its number.
std::string failure_reason(int errnum, const std::filesystem::path& folder);

// The sentence for work aimed at `folder`, which lies on the drive `drive`
// (where it was mounted, or its source) that is not connected now.
std::string drive_not_connected_sentence(std::string_view drive, const std::filesystem::path& folder);

// For a call the drive failed (is_drive_failure): the io error of
// folder_write_error for it (a network's own errnos told as a drive that
// errs), naming `folder`, the system's words as its detail; none otherwise.
std::optional<Error> drive_failure_error(int errnum, const std::filesystem::path& folder);

// An io error whose message is that sentence, with the errno and `detail`
// (the system's words, for problem reports); none for any other errno.
std::optional<Error> folder_write_error(int errnum, const std::filesystem::path& folder, std::string detail);

// The disk-full errno a program that does not translate its messages (FFmpeg)
// names in its error output, by the C locale's words for it; none when it
// names neither.
std::optional<int> disk_full_in_output(std::string_view text);

// The errno of a drive gone or failing (is_drive_gone) that such a
// program's error output names ("Input/output error" for EIO); none when it
// names none.
std::optional<int> drive_failure_in_output(std::string_view text);

// Whether such a program's error output names `errnum` in the C locale's
// words ("File too large" for EFBIG).
bool output_names_errno(std::string_view text, int errnum);

// The errno that a library's or a tool's message names, whatever words it
// wraps it in: "[Errno N]" (Python), "(os error N)" (Rust libraries), or
// the C locale's words for one of a drive's or a folder's errnos (FFmpeg's
// "Input/output error"); none when it names none.
std::optional<int> errno_in_message(std::string_view text);

// The sentence for a song that is no longer where it was while it was
// being read (ENOENT: its drive went away, or another program moved it).
std::string song_gone_sentence(const std::filesystem::path& song);
// The same for a file of a job's folder.
std::string job_file_gone_sentence(const std::filesystem::path& folder);

// One of the errnos above by its symbolic name ("ENOSPC"), as the worker
// reports it; none for any other name.
std::optional<int> folder_errno_named(std::string_view name);

// The sentence for a name the folder's file system refuses to take (FAT and
// exFAT refuse ? : " * < > | among others), naming both.
std::string refused_name_sentence(const std::filesystem::path& folder, std::string_view name);

}  // namespace util
