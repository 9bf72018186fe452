# How the build is made quicker, none of which changes what it makes: a compiler cache, a faster
# linker, no debug information where nobody reads it, and precompiled headers (see
# brisolt_precompile below). Included by the top-level CMakeLists.txt before any target.

# The compiler cache (ccache), where installed: its folder is ccache's own (~/.cache/ccache, or
# CCACHE_DIR), outside every clone, so that a later build of the same sources in another clone on
# the same machine, such as CI's, reuses what an earlier one compiled. BASEDIR makes the paths
# under the source folder relative in what ccache hashes, and precompiled headers need the
# sloppiness ccache's manual asks for (they hide #define changes and __TIME__ from it; the header
# itself is still hashed).
option(BRISOLT_CCACHE "Compile through ccache where it is installed" ON)
if(BRISOLT_CCACHE AND NOT CMAKE_C_COMPILER_LAUNCHER AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(BRISOLT_CCACHE_PROGRAM ccache)
  if(BRISOLT_CCACHE_PROGRAM)
    set(_launcher /usr/bin/env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        "${BRISOLT_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  endif()
endif()

# mold links quicker than the system's linker (the test programs are linked at every change).
# Builds of what ships (scripts/package.sh) turn it off, so that the product is linked by the
# distribution's own.
option(BRISOLT_FAST_LINKER "Link with mold where it is installed (Linux)" ON)
if(BRISOLT_FAST_LINKER AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(BRISOLT_MOLD mold)
  if(BRISOLT_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# Debug information costs a third of the compile time and nobody reads it in the test and demo
# builds, nor in the package (its files are stripped); a developer's own build keeps it. -g0
# comes after the configuration's -g on the command line, and the last one holds.
option(BRISOLT_DEBUG_INFO "Compile with debug information" ON)
if(NOT BRISOLT_DEBUG_INFO)
  add_compile_options(-g0)
endif()

# Precompiled headers, for the heavy third-party headers that most files of a target include
# (GoogleTest, the JSON library). Off by default: the precompiled header holds the clone's
# absolute paths, so every file that uses it misses the compiler cache in another clone (CI's),
# and on a cache miss ccache preprocesses the whole header text anyway. clang writes a time stamp
# into them, which ccache cannot reuse: -fno-pch-timestamp leaves it out.
option(BRISOLT_PCH "Precompile the heavy third-party headers" OFF)
if(BRISOLT_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

# brisolt_precompile(TARGET HEADERS…): precompile these headers for the target.
# GCC 12 then reports, in the test files' string concatenations, its known false warnings inside
# std::string's operator+ (array bounds, string reads and writes, overlapping copies; the same
# files compile clean without the precompiled header).
function(brisolt_precompile target)
  if(BRISOLT_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overread
                             -Wno-stringop-overflow -Wno-restrict)
    endif()
  endif()
endfunction()
