# SPDX-License-Identifier: MIT
# Debug information as line tables (-g1): backtraces and a debugger's file
# and line, for about a third less compile time than full -g, which mostly
# goes on describing variables. The compiler's code is the same at every
# debug level, so the tests still run what is packaged (which is stripped).
# -DTRAKO_FULL_DEBUG_INFO=ON keeps all a debugger can show.
option(TRAKO_FULL_DEBUG_INFO "Full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT TRAKO_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
