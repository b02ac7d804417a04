# SPDX-License-Identifier: MIT
# Run by cpack once the .deb is made (CPACK_POST_BUILD_SCRIPTS, with
# CPACK_PACKAGE_FILES naming the packages). CPack's Installed-Size follows
# links, so the program counts a second time through the command in bin; the
# field is set again the way dpkg-gencontrol computes it (each file rounded
# up to whole KiB, each link and folder 1 KiB) and the package is rebuilt
# from the same files with dpkg-deb.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.unpacked")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    file(RELATIVE_PATH name "${tree}" "${entry}")
    if(name MATCHES "^DEBIAN(/|$)")
      continue()
    endif()
    if(NOT IS_SYMLINK "${entry}" AND NOT IS_DIRECTORY "${entry}")
      file(SIZE "${entry}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    else()
      math(EXPR kib "${kib} + 1")
    endif()
  endforeach()

  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" fixed "${control}")
  if(fixed STREQUAL control AND NOT control MATCHES "\nInstalled-Size: ${kib}\n")
    message(FATAL_ERROR "${deb}: no Installed-Size field to set")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${fixed}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
