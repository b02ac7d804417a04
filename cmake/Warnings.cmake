# SPDX-License-Identifier: MIT
# Warning flags shared by every target of ours.
function(tk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
endfunction()
