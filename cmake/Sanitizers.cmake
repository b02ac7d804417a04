# SPDX-License-Identifier: MIT
# A sanitizer build of the application and its tests, in a build folder of
# its own: -DTRAKO_SANITIZE=address (or thread, undefined). Included after
# the worker's folder, whose modules load into the worker's interpreter and
# so stay as they are. The fortified library functions would go round the
# sanitizer's checks: a sanitizer build leaves them out.
set(TRAKO_SANITIZE "" CACHE STRING "Sanitizer for the application and its tests: address, thread or undefined")
if(TRAKO_SANITIZE)
  if(NOT TRAKO_SANITIZE MATCHES "^(address|thread|undefined)$")
    message(FATAL_ERROR "TRAKO_SANITIZE must be address, thread or undefined, not ${TRAKO_SANITIZE}")
  endif()
  add_compile_options(-fsanitize=${TRAKO_SANITIZE} -fno-omit-frame-pointer -U_FORTIFY_SOURCE)
  add_link_options(-fsanitize=${TRAKO_SANITIZE})
endif()

# A library loaded into programs that are not sanitized (a preload) is built
# without the sanitizer.
function(tk_no_sanitizer target)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(FILTER options EXCLUDE REGEX "^-fsanitize=")
      set_target_properties(${target} PROPERTIES ${property} "${options}")
    endif()
  endforeach()
endfunction()
