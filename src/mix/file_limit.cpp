// SPDX-License-Identifier: MIT
#include "mix/file_limit.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>

#include "util/unique_fd.h"

namespace mix {
namespace fs = std::filesystem;
namespace {

// Decimal gigabytes, as disks are sold: the FAT32 limit of 4294967295 bytes is 4.29 of these.
constexpr double kBytesPerGb = 1e9;
// The file systems every refusal names as ones that hold large files.
constexpr std::string_view kLargeFileDisks = "exFAT o NTFS";

// "4,4 GB": one decimal, as Spanish writes it.
std::string gigabytes(std::uint64_t bytes) {
  // fmt writes the decimal point as '.', which the loop turns into a comma: 4400000000 bytes gives
  // "4.4 GB" and then "4,4 GB".
  std::string text = fmt::format("{:.1f} GB", static_cast<double>(bytes) / kBytesPerGb);
  for (char& c : text)
    if (c == '.') c = ',';
  return text;
}

// "4 GB": the limit as users know it.
std::string limit_text(const util::FileSystemLimit& limit) {
  // Rounded down so the limit is never overstated: 4294967295 bytes is 4.29, written "4 GB". A
  // limit of 4.6e9 bytes would also read "4 GB", where plain rounding would give "5 GB".
  return fmt::format("{:.0f} GB", std::floor(static_cast<double>(limit.largest_file) / kBytesPerGb));
}

// Raises only an ASCII lowercase first byte, so "la mezcla" becomes "La mezcla". A first letter
// outside ASCII, or an empty text, comes back unchanged.
std::string capitalised(std::string_view what) {
  std::string out(what);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

std::optional<util::FileSystemLimit> folder_file_limit(const fs::path& folder) {
  // UniqueFd closes the descriptor when this function returns.
  const util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened as a directory yields no limit, so no size check is made
  // against it.
  if (!dir) return std::nullopt;
  return util::file_size_limit(dir.get());
}

std::uint64_t wav24_bytes(std::int64_t frames, int channels) {
  // Negative frames count as 0 and channels below 1 as 1, at 3 bytes per sample. Ten minutes of 48
  // kHz stereo is 28800000 frames x 2 x 3 = 172800000 bytes, plus the header's 256.
  return kWavHeaderBytes + static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0)) *
                               static_cast<std::uint64_t>(std::max(channels, 1)) * 3u;
}

std::optional<util::Error> past_file_limit(const util::FileSystemLimit& limit, const fs::path& folder,
                                           std::uint64_t bytes, std::string_view what) {
  // A file of exactly largest_file bytes still fits; only a larger one is refused.
  if (bytes <= limit.largest_file) return std::nullopt;
  const std::string where =
      fmt::format("la unidad de la carpeta «{}» ({}) no admite archivos de más de {}", folder.string(), limit.name,
                  limit_text(limit));
  std::string text;
  // The stems file can only be moved elsewhere. Any other `what` starts the sentence, so it is
  // capitalised, and it is offered FLAC or a shorter range as well.
  if (what == "stems") {
    text = fmt::format("El archivo de stems ocuparía {}, y {}. Copia el trabajo a un disco que admita archivos "
                       "grandes ({}) y expórtalo allí.",
                       gigabytes(bytes), where, kLargeFileDisks);
  } else {
    text = fmt::format("{} en WAV ocuparía {}, y {}. Expórtala en FLAC o elige un tramo más corto; o copia el "
                       "trabajo a un disco que admita archivos grandes ({}).",
                       capitalised(what), gigabytes(bytes), where, kLargeFileDisks);
  }
  // invalid_input, because this refusal comes before anything is written; EFBIG is the system's
  // code for a file too large.
  return util::Error{util::ErrorCode::invalid_input, std::move(text), EFBIG};
}

util::Error reached_file_limit(const util::FileSystemLimit& limit, const fs::path& folder, std::string_view what,
                               std::string detail) {
  // An io error, because the write itself failed at the limit; `detail` is passed on unchanged.
  return util::Error{util::ErrorCode::io,
                     fmt::format("El archivo de {} no cabe en la unidad de la carpeta «{}» ({}), que no admite "
                                 "archivos de más de {}. Elige un tramo más corto, o copia el trabajo a un disco que "
                                 "admita archivos grandes ({}).",
                                 what, folder.string(), limit.name, limit_text(limit), kLargeFileDisks),
                     EFBIG, std::move(detail)};
}

}  // namespace mix
