// SPDX-License-Identifier: MIT
// The application configuration embedded in the program as JSON text. Its
// "/plugins/updater/pubkey" is the self-updater's minisign public key (the
// base64 text of the key file), which also verifies the engine catalog. The
// source is generated at build time from the key file named by the CMake
// variable TRAKO_UPDATER_PUBKEY_FILE.
#pragma once

#include <string_view>

namespace lib {

std::string_view app_config_json();

}  // namespace lib
