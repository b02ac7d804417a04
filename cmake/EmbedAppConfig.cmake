# SPDX-License-Identifier: MIT
# Script mode (cmake -P): writes the source of the embedded application
# configuration, whose "/plugins/updater/pubkey" is the standard base64 text
# of the minisign public-key file KEY_FILE. Writes OUT only when it changes.
if(NOT DEFINED KEY_FILE OR NOT DEFINED OUT)
  message(FATAL_ERROR "EmbedAppConfig: KEY_FILE and OUT are required")
endif()
file(READ "${KEY_FILE}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR n "${hex_len} / 2")
if(n EQUAL 0)
  message(FATAL_ERROR "EmbedAppConfig: ${KEY_FILE} is empty")
endif()

# CMake has no base64 of its own: three bytes at a time into four letters.
set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(pubkey "")
set(i 0)
while(i LESS n)
  set(group 0)
  set(count 0)
  foreach(k 0 1 2)
    math(EXPR at "${i} + ${k}")
    if(at LESS n)
      math(EXPR off "${at} * 2")
      string(SUBSTRING "${hex}" ${off} 2 byte)
      math(EXPR group "(${group} << 8) | 0x${byte}")
      math(EXPR count "${count} + 1")
    else()
      math(EXPR group "${group} << 8")
    endif()
  endforeach()
  set(j 0)
  foreach(shift 18 12 6 0)
    if(j GREATER count)
      string(APPEND pubkey "=")
    else()
      math(EXPR index "(${group} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 letter)
      string(APPEND pubkey "${letter}")
    endif()
    math(EXPR j "${j} + 1")
  endforeach()
  math(EXPR i "${i} + 3")
endwhile()

set(source "// SPDX-License-Identifier: MIT
// Generated from ${KEY_FILE} by cmake/EmbedAppConfig.cmake; do not edit.
#include \"lib/app_config.h\"

namespace lib {

std::string_view app_config_json() {
  return R\"cfg({\"plugins\":{\"updater\":{\"pubkey\":\"${pubkey}\"}}})cfg\";
}

}  // namespace lib
")
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${source}" @ONLY)
