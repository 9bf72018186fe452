# The hardening Debian builds its packages with (dpkg-buildflags with hardening=+all on
# bookworm), for every build of the product: the backend parses HTTP from any local program and
# downloads from the internet, so a stack overflow or a fortified call's overflow should end the
# process rather than run on. On by default where the test seams are off (a product build) and no
# sanitizer is asked for: the sanitizers bring their own checks, and _FORTIFY_SOURCE hides some
# of AddressSanitizer's.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
if(NOT BRISOLT_TEST_SEAMS AND NOT BRISOLT_SANITIZE AND NOT BRISOLT_FUZZ)
  set(_hardening_default ON)
else()
  set(_hardening_default OFF)
endif()
option(BRISOLT_HARDENING "Build with Debian's hardening flags (stack protector, fortified calls, PIE, BIND_NOW)"
       ${_hardening_default})
if(BRISOLT_HARDENING)
  # Fortified calls need the optimiser, which every build type but Debug has. A compiler that
  # already defines the macro (some distributions' do) would warn of a redefinition.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    message(WARNING "BRISOLT_HARDENING: a Debug build has no optimisation, so no fortified calls")
  else()
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  foreach(_flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "BRISOLT_HAS${_flag}" _var)
    check_cxx_compiler_flag(${_flag} ${_var})
    if(${_var})
      add_compile_options(${_flag})
    endif()
  endforeach()
  if(NOT APPLE)
    # Read-only relocations, resolved at start (BIND_NOW), so no writable table of addresses.
    add_link_options(-Wl,-z,relro -Wl,-z,now)
  endif()
endif()
