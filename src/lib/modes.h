// SPDX-License-Identifier: MIT
// The separation modes offered outside the web interface (tray, assistants),
// the output formats and the media extensions accepted from assistants.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lib {

struct Mode {
  std::string_view id;           // the assistant-facing id
  std::string_view profile;      // the worker's profile (--profile)
  std::string_view name;         // the Spanish group label, shared by several rows
  std::string_view model;
  std::string_view description;  // English, for assistants
  std::uint32_t stems;
  std::uint32_t shifts;
};

inline constexpr std::array<Mode, 10> kModeTable = {{
    {"fast", "fast", "Separación estándar", "htdemucs", "4 stems (vocals, drums, bass, other). Fastest.", 4, 1},
    {"quality", "quality", "Separación estándar", "htdemucs_ft",
     "4 stems (vocals, drums, bass, other). Balanced quality and time; the usual choice.", 4, 2},
    {"max", "max", "Separación estándar", "htdemucs_ft", "4 stems with many analysis passes. Much slower.", 4, 10},
    {"two_stems", "roformer", "Voz + instrumental", "bs_roformer",
     "2 stems: vocals and instrumental, highest precision.", 2, 1},
    {"quality_vocals", "hybrid", "Separación estándar", "hybrid_roformer",
     "4 stems with more precise vocals. Two analysis stages.", 4, 2},
    {"six", "six", "Separación completa", "htdemucs_6s", "6 stems: vocals, drums, bass, guitar, piano, other.", 6, 2},
    {"six_max", "six_max", "Separación completa", "htdemucs_6s", "6 stems with many analysis passes. Much slower.",
     6, 10},
    {"six_premium", "six_premium", "Separación completa", "hybrid_roformer_6s", "6 stems with more precise vocals.", 6,
     2},
    {"kit_dj", "kit_dj", "Ziz UZ", "kit_dj",
     "8 stems: vocals, lead vocal, backing vocals, kick, snare and more. Downloads extra models the first time.", 8, 2},
    {"sing", "sing", "Acompañamiento vocal", "sing",
     "3 stems: lead vocal, backing vocals, instrumental, plus a sing-along track (instrumental + backing vocals, no "
     "lead vocal).",
     3, 1},
}};

inline constexpr std::array<std::string_view, 3> kOutputFormats = {"wav", "flac", "mp3"};

// The first row whose id is `key`, else the first whose profile is `key`
// (exact bytes, case counts), else null.
const Mode* find_mode(std::string_view key);

}  // namespace lib
