// SPDX-License-Identifier: MIT
#include "waveform/decoder.h"

#include <optional>
#include <system_error>

#include "util/fs.h"
#include "waveform/cache.h"
#include "waveform/scheduler.h"

namespace waveform {
namespace fs = std::filesystem;
namespace {

util::Error fail(std::string text) { return util::Error{util::ErrorCode::io, std::move(text)}; }
util::Error superseded() { return fail(std::string(kSuperseded)); }

}  // namespace

bool is_current(util::Guarded<lib::WaveformSlots>& slots, const std::string& slot, std::uint64_t generation) {
  return slots.with([&](lib::WaveformSlots& s) {
    auto it = s.latest.find(slot);
    return it != s.latest.end() && it->second == generation;
  });
}

std::uint64_t begin_request(util::Guarded<lib::WaveformSlots>& slots, const std::string& slot) {
  return slots.with([&](lib::WaveformSlots& s) {
    const std::uint64_t generation = ++s.counter;
    s.latest.insert_or_assign(slot, generation);
    return generation;
  });
}

void release_slots(util::Guarded<lib::WaveformSlots>& slots, const std::vector<std::string>& names) {
  slots.with([&](lib::WaveformSlots& s) {
    for (const auto& name : names) {
      // A generation no request has.
      if (auto it = s.latest.find(name); it != s.latest.end()) it->second = ++s.counter;
    }
  });
}

util::Result<WaveformPeaks> decode_peaks(const std::string& slot, std::uint64_t generation, const fs::path& ffmpeg,
                                         const fs::path& file, const lib::WaveformDecoder& decoder) {
  // Clones of the handles: the decode may outlive the caller's reference.
  const auto slots = decoder.slots;
  const auto scheduler = decoder.scheduler;

  // Peaks kept from an earlier decode of the same file, as it still is,
  // answer without a turn.
  DecodeTask task{ffmpeg, file, std::nullopt, std::nullopt, std::nullopt};
  if (auto dir = decoder.cache_dir->with([](const fs::path& d) { return d; }); !dir.empty()) task.cache.emplace(dir);
  if (task.cache && file.is_absolute() && util::is_file(file)) {
    std::error_code ec;
    if (auto c = fs::canonical(file, ec); !ec) {
      task.stamp = stamp_of(c);
      task.canonical = std::move(c);
    }
    if (task.stamp) {
      if (auto kept = task.cache->find(*task.canonical, *task.stamp)) {
        if (!is_current(*slots, slot, generation)) return superseded();
        return std::move(*kept);
      }
    }
  }

  if (!is_current(*slots, slot, generation)) return superseded();
  // Only an absolute path: FFmpeg would read a relative one against the
  // working folder, or take "name:..." for a protocol.
  if (!file.is_absolute() || !util::is_file(file)) return fail(std::string(kNoAudioFile));

  // The request waits for the decode of its file, and leaves it (the
  // ticket's end) once a newer request of its slot replaced it: the decode
  // itself then runs on or stops as the scheduler decides.
  auto ticket = scheduler->join(std::move(task), generation);
  for (;;) {
    if (auto result = scheduler->wait(ticket, kSupersedeCheck)) {
      if (!*result) return std::move(*result);
      if (!is_current(*slots, slot, generation)) return superseded();
      return std::move(*result);
    }
    if (!is_current(*slots, slot, generation)) return superseded();
  }
}

util::Result<WaveformPeaks> load_waveform(const lib::EngineManager& engine, const lib::WaveformDecoder& decoder,
                                          const std::string& path, const std::string& slot) {
  const auto ffmpeg = engine.ffmpeg_path();
  if (!ffmpeg) return fail(std::string(kNoFfmpeg));
  const std::uint64_t generation = begin_request(*decoder.slots, slot);
  return decode_peaks(slot, generation, *ffmpeg, fs::path(path), decoder);
}

}  // namespace waveform
