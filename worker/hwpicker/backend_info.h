// SPDX-License-Identifier: MIT
// BackendInfo: one probed compute backend, an immutable value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hwpicker {

struct BackendInfo {
  std::string id{};                     // "cuda", "directml", "mps" or "cpu"
  bool ok = false;                      // usable now
  std::string label{};                  // the kind of backend, for people
  std::optional<std::string> detail{};  // why it is not usable, or what it runs on
  std::optional<std::string> name{};    // the concrete device; usable records only
  std::optional<int64_t> adapter_index{};  // DirectML: index of the chosen adapter
  bool dedicated = false;               // DirectML: the chosen adapter is a dedicated card
  std::vector<std::string> adapters{};  // DirectML: every adapter name, in device order

  bool operator==(const BackendInfo&) const = default;
};

}  // namespace hwpicker
