# SPDX-License-Identifier: MIT
# Debian's hardening flags (what dpkg-buildflags gives with hardening=+all:
# stack protector, fortified functions, format checks, read-only relocations
# bound at load; the compiler makes position-independent executables by
# itself) for every target of the build, so that the tests run the very code
# that is packaged.
option(TRAKO_HARDENING "Build with Debian's hardening flags" ON)
if(TRAKO_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                      # Fortified functions need the optimiser.
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
