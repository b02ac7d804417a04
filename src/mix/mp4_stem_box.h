// SPDX-License-Identifier: MIT
// Putting the "stem" box into the MP4 that FFmpeg wrote: the file's
// top-level boxes are walked and checked, and only a file whose last box is
// its one "moov", with the media data ("mdat") before it, is changed. The
// "moov" is read whole, rebuilt with the stem box at the end of its "udta"
// (a new "udta" as its last child when it has none) and written back in its
// place; nothing before it moves, so the chunk offsets inside it stay valid.
// Anything else in the layout is refused rather than guessed at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace mix {

inline constexpr std::string_view kBadMp4 = "El archivo MP4 generado no tiene la estructura esperada.";
inline constexpr std::string_view kWriteStemsPrefix = "No se pudo escribir el archivo de stems: ";
inline constexpr std::uint64_t kMaxMoovBytes = 67'108'864;

// A whole "moov" box (its 32-bit size equal to its length) rebuilt with a
// "stem" box holding `stem_payload` appended to its "udta". kBadMp4 for a
// child below 8 bytes or past the end, trailing bytes that form no box, a
// second "udta", or a size that would not fit 32 bits.
util::Result<std::string> rebuild_moov(std::string_view moov, std::string_view stem_payload);

// Inserts the stem box into the MP4 file open (for reading and writing) as
// `fd`, in place, and flushes the file to disk; `folder` is the file's, for
// the sentence of a full disk. Errors: kWriteStemsPrefix and the system's
// text, kBadMp4, or the system's text alone when reading fails.
util::Result<void> insert_stem_metadata(int fd, const std::filesystem::path& folder, std::string_view stem_payload);

}  // namespace mix
