# The hardening Debian gives its own packages (dpkg-buildflags, hardening=+all): a stack
# protector, fortified libc calls, relocations resolved at start and then made read-only, and a
# position-independent executable. Sanitizer and fuzz builds bring their own instrumentation.
option(TERVALIN_HARDEN "Build with Debian's hardening flags" ON)
if(TERVALIN_HARDEN AND NOT TERVALIN_SANITIZE AND NOT TERVALIN_FUZZ)
  # _FORTIFY_SOURCE needs the optimiser; an unoptimised build would only warn about it.
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro,-z,now)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
endif()

# A release build is reproducible: no path of the source or build tree ends up in what it makes,
# so two builds of one commit in different directories give the same bytes (tools/package).
add_compile_options($<$<CONFIG:Release>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>
  $<$<CONFIG:Release>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>)
