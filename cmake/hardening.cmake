# The hardening flags of the Linux binary, the one list that both the
# release (tools/release.sh) and a package built by hand with cpack use:
# what a Debian package build passes with DEB_BUILD_MAINT_OPTIONS=hardening=+all
# and what lintian looks for in the binary.
#
#   -fstack-protector-strong              canaries in functions with arrays on the stack
#   -Wformat -Werror=format-security      printf-style calls with a variable format fail to build
#   -D_FORTIFY_SOURCE=2                   glibc's size-checked variants of memcpy, read, ...
#   -Wl,-z,relro -Wl,-z,now               relocations read-only after start, bound immediately
#
# The compiler's default PIE (Debian's and Fedora's GCC) is kept as it is.
# _FORTIFY_SOURCE only works with optimisation, and glibc warns when it is set
# without: it is given to the optimised build types only (Release,
# RelWithDebInfo, MinSizeRel), which is what a package is built as, after
# -U_FORTIFY_SOURCE in case the compiler sets a level of its own (Ubuntu's).
#
# The option is on by default for Linux builds with GCC or Clang and off
# elsewhere (the flags are ELF and glibc ones); add_usb_grab4 applies them.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(usb_grab4_hardening_default ON)
else()
  set(usb_grab4_hardening_default OFF)
endif()
option(USB_GRAB4_HARDENING
       "Build the tool with stack protector, fortified libc calls and full RELRO (Linux, GCC or Clang)"
       ${usb_grab4_hardening_default})

set(usb_grab4_hardening_compile_options "")
set(usb_grab4_hardening_link_options "")
if(USB_GRAB4_HARDENING)
  set(usb_grab4_optimised_config "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
  set(usb_grab4_hardening_compile_options
      -fstack-protector-strong -Wformat -Werror=format-security
      "$<${usb_grab4_optimised_config}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  set(usb_grab4_hardening_link_options -Wl,-z,relro -Wl,-z,now)
endif()
