# Makes an installed BrisoltInstaller.app stand alone and signs it; run at install time from
# cmake/MacPackage.cmake's install(CODE), with:
#   BRISOLT_BUNDLE             the installed application
#   BRISOLT_DEPLOYMENT_TARGET  CMAKE_OSX_DEPLOYMENT_TARGET
#   BRISOLT_CODESIGN_IDENTITY  a signing identity, or empty for an ad hoc signature
#   BRISOLT_JRE_ENTITLEMENTS   the entitlements of the Java launcher under the hardened runtime
#   BRISOLT_FLASH_TOOL_ENTITLEMENTS  those of the flashing tool (assets/flash-tool/esptool)
#
# 1. Every library that a Mach-O file of the bundle loads from outside /usr/lib, /System/Library
#    and the bundle (file(GET_RUNTIME_DEPENDENCIES), recursively) is copied into
#    Contents/Frameworks.
# 2. Every Mach-O file refers to those copies as @rpath/NAME and finds them through one
#    LC_RPATH "@loader_path/<its way to Contents/Frameworks>"; each copy's own name becomes
#    @rpath/NAME; run paths that name folders outside the bundle (a build's) are removed.
# 3. LSMinimumSystemVersion becomes the highest minimum macOS version of the Mach-O files
#    (LC_BUILD_VERSION or LC_VERSION_MIN_MACOSX, read with vtool), and installing fails when
#    that is above CMAKE_OSX_DEPLOYMENT_TARGET.
# 4. Each Mach-O file is signed, then the bundle (ad hoc, or with the identity and the hardened
#    runtime and a secure timestamp), and the signature is verified.
# Install scripts run under the oldest policies; this one is written for the project's (IN_LIST,
# GLOB_RECURSE that does not follow links).
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

set(_contents "${BRISOLT_BUNDLE}/Contents")
set(_frameworks "${_contents}/Frameworks")
set(_main "${_contents}/MacOS/BrisoltInstaller")
file(REAL_PATH "${BRISOLT_BUNDLE}" _bundle_real)
message(STATUS "Making ${BRISOLT_BUNDLE} stand alone")

function(_run out)  # runs a command, fails on a non-zero status, returns its output
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    string(REPLACE ";" " " _cmd "${ARGN}")
    message(FATAL_ERROR "${_cmd}: ${_rc}\n${_out}${_err}")
  endif()
  set(${out} "${_out}" PARENT_SCOPE)
endfunction()

function(_inside path out)  # whether path, links resolved, lies inside the bundle
  file(REAL_PATH "${path}" _real)
  string(FIND "${_real}/" "${_bundle_real}/" _at)
  if(_at EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# A Mach-O file begins with one of the Mach-O magic numbers (either byte order), or with the
# universal-file magic followed by a small number of architectures: a Java class file begins
# with the same four bytes, followed by its version, 45 or more.
function(_is_macho file out)
  file(READ "${file}" _head LIMIT 8 HEX)
  set(_yes FALSE)
  if(_head MATCHES "^(feedface|cefaedfe|feedfacf|cffaedfe)")
    set(_yes TRUE)
  elseif(_head MATCHES "^cafebabe([0-9a-f]{8})$")
    math(EXPR _count "0x${CMAKE_MATCH_1}")
    if(_count LESS 45)
      set(_yes TRUE)
    endif()
  endif()
  set(${out} ${_yes} PARENT_SCOPE)
endfunction()

# The bundle's Mach-O files by kind; no link may lead out of the bundle.
function(_scan)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false "${BRISOLT_BUNDLE}/*")
  set(_all)
  set(_exe)
  set(_lib)
  set(_mod)
  foreach(f IN LISTS _files)
    if(IS_SYMLINK "${f}")
      _inside("${f}" _in)
      if(NOT _in)
        file(READ_SYMLINK "${f}" _target)
        message(FATAL_ERROR "${f} links out of the bundle, to ${_target}")
      endif()
      continue()
    endif()
    _is_macho("${f}" _m)
    if(NOT _m)
      continue()
    endif()
    list(APPEND _all "${f}")
    _run(_header otool -hv "${f}")
    if(_header MATCHES " EXECUTE ")
      list(APPEND _exe "${f}")
    elseif(_header MATCHES " BUNDLE ")
      list(APPEND _mod "${f}")
    else()
      list(APPEND _lib "${f}")
    endif()
  endforeach()
  set(_machos "${_all}" PARENT_SCOPE)
  set(_executables "${_exe}" PARENT_SCOPE)
  set(_libraries "${_lib}" PARENT_SCOPE)
  set(_modules "${_mod}" PARENT_SCOPE)
endfunction()

# --- 1. Copy in what is loaded from outside ----------------------------------------------------
_scan()
if(NOT _main IN_LIST _executables)
  message(FATAL_ERROR "${_main} is not a Mach-O executable")
endif()
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${_executables}
  LIBRARIES ${_libraries}
  MODULES ${_modules}
  BUNDLE_EXECUTABLE "${_main}"
  RESOLVED_DEPENDENCIES_VAR _resolved
  UNRESOLVED_DEPENDENCIES_VAR _unresolved
  CONFLICTING_DEPENDENCIES_PREFIX _conflict
  # The system's libraries live in the dyld shared cache, not as files: never resolved.
  PRE_EXCLUDE_REGEXES "^/usr/lib/" "^/System/Library/")
if(_unresolved)
  message(FATAL_ERROR "Libraries the bundle needs that cannot be found: ${_unresolved}")
endif()
if(_conflict_FILENAMES)
  message(FATAL_ERROR "Two different libraries of one name: ${_conflict_FILENAMES}")
endif()
set(_copied)  # the names of the libraries copied into Contents/Frameworks
foreach(dep IN LISTS _resolved)
  _inside("${dep}" _in)
  if(_in)
    continue()
  endif()
  get_filename_component(_name "${dep}" NAME)
  file(REAL_PATH "${dep}" _real)
  file(MAKE_DIRECTORY "${_frameworks}")
  message(STATUS "  Frameworks/${_name} <- ${_real}")
  file(COPY_FILE "${_real}" "${_frameworks}/${_name}")
  # Homebrew installs its libraries read-only; the names inside are about to change.
  file(CHMOD "${_frameworks}/${_name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND _copied "${_name}")
endforeach()

# --- 2. Rewrite the references -----------------------------------------------------------------
_scan()
foreach(f IN LISTS _machos)
  get_filename_component(_dir "${f}" DIRECTORY)
  get_filename_component(_fname "${f}" NAME)
  set(_args)
  set(_needs_rpath FALSE)
  set(_id "")
  if(_dir STREQUAL _frameworks AND _fname IN_LIST _copied)
    set(_id "@rpath/${_fname}")
    list(APPEND _args -id "${_id}")
  endif()
  # The names it loads (otool -L; a library's first line is its own name, which -D gives).
  _run(_own otool -D "${f}")
  string(REGEX MATCHALL "\n[^\n]+" _own_names "${_own}")
  _run(_loads otool -L "${f}")
  string(REGEX MATCHALL "\n\t[^\n]+ \\(compatibility version" _lines "${_loads}")
  set(_seen)
  foreach(line IN LISTS _lines)
    string(REGEX REPLACE "^\n\t(.+) \\(compatibility version$" "\\1" _dep "${line}")
    if("\n${_dep}" IN_LIST _own_names OR _dep IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen "${_dep}")
    if(_dep MATCHES "^(/usr/lib/|/System/Library/)")
      continue()
    endif()
    get_filename_component(_dep_name "${_dep}" NAME)
    if(_dep_name IN_LIST _copied)
      set(_needs_rpath TRUE)
      if(NOT _dep STREQUAL "@rpath/${_dep_name}")
        list(APPEND _args -change "${_dep}" "@rpath/${_dep_name}")
      endif()
    endif()
  endforeach()
  # Its run paths: those that name a folder outside the bundle go.
  _run(_commands otool -l "${f}")
  string(REGEX MATCHALL "cmd LC_RPATH\n[^\n]*\n *path ([^\n]+) \\(offset [0-9]+\\)" _rpath_cmds "${_commands}")
  set(_rpaths)
  foreach(cmd IN LISTS _rpath_cmds)
    string(REGEX REPLACE ".* path (.+) \\(offset [0-9]+\\)$" "\\1" _rp "${cmd}")
    list(APPEND _rpaths "${_rp}")
  endforeach()
  list(REMOVE_DUPLICATES _rpaths)
  foreach(rp IN LISTS _rpaths)
    if(NOT rp MATCHES "^@(loader|executable)_path(/|$)")
      list(APPEND _args -delete_rpath "${rp}")
    endif()
  endforeach()
  if(_needs_rpath)
    file(RELATIVE_PATH _way "${_dir}" "${_frameworks}")
    if(_way STREQUAL "")
      set(_rpath "@loader_path")
    else()
      set(_rpath "@loader_path/${_way}")
    endif()
    if(NOT _rpath IN_LIST _rpaths)
      list(APPEND _args -add_rpath "${_rpath}")
    endif()
  endif()
  if(_args)
    file(RELATIVE_PATH _shown "${BRISOLT_BUNDLE}" "${f}")
    message(STATUS "  install_name_tool ${_args} ${_shown}")
    _run(_ignored install_name_tool ${_args} "${f}")
  endif()
endforeach()

# --- 3. The minimum system version -------------------------------------------------------------
set(_needed "0")
set(_above)
foreach(f IN LISTS _machos)
  _run(_build vtool -show-build "${f}")
  # LC_BUILD_VERSION says "minos X", the older LC_VERSION_MIN_MACOSX "version X" (a "version"
  # under LC_BUILD_VERSION is a build tool's); a universal file has one per architecture.
  string(REPLACE "\n" ";" _build_lines "${_build}")
  set(_cmd "")
  set(_mins)
  foreach(line IN LISTS _build_lines)
    # (One MATCHES per if(): if() evaluates every MATCHES, and each sets CMAKE_MATCH_1.)
    if(line MATCHES "^ *cmd ([A-Z_]+)")
      set(_cmd "${CMAKE_MATCH_1}")
    elseif(_cmd STREQUAL "LC_BUILD_VERSION")
      if(line MATCHES "^ *minos ([0-9.]+)")
        list(APPEND _mins "${CMAKE_MATCH_1}")
      endif()
    elseif(_cmd STREQUAL "LC_VERSION_MIN_MACOSX")
      if(line MATCHES "^ *version ([0-9.]+)")
        list(APPEND _mins "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  if(NOT _mins)
    message(FATAL_ERROR "${f} records no minimum macOS version")
  endif()
  foreach(_v IN LISTS _mins)
    if(_v VERSION_GREATER _needed)
      set(_needed "${_v}")
    endif()
    if(_v VERSION_GREATER BRISOLT_DEPLOYMENT_TARGET)
      list(APPEND _above "${f} (${_v})")
    endif()
  endforeach()
endforeach()
if(_above)
  list(JOIN _above "\n  " _above)
  message(FATAL_ERROR "These need a newer macOS than CMAKE_OSX_DEPLOYMENT_TARGET "
    "${BRISOLT_DEPLOYMENT_TARGET}:\n  ${_above}\nRaise CMAKE_OSX_DEPLOYMENT_TARGET to the "
    "highest of them, or build those libraries for ${BRISOLT_DEPLOYMENT_TARGET}.")
endif()
message(STATUS "  LSMinimumSystemVersion ${_needed}")
_run(_ignored plutil -replace LSMinimumSystemVersion -string "${_needed}" "${_contents}/Info.plist")

# --- 4. Sign, inside out -----------------------------------------------------------------------
if(BRISOLT_CODESIGN_IDENTITY)
  set(_sign codesign --force --sign "${BRISOLT_CODESIGN_IDENTITY}" --options runtime --timestamp)
else()
  set(_sign codesign --force --sign -)
endif()
set(_java "${_contents}/Resources/backend/BrisoltBackend/assets/jre/bin/java")
set(_flash_tool "${_contents}/Resources/backend/BrisoltBackend/assets/flash-tool/esptool")
foreach(f IN LISTS _machos)
  if(f STREQUAL _main)
    continue()  # signed with the bundle, last
  endif()
  if(f STREQUAL _java AND BRISOLT_CODESIGN_IDENTITY)
    _run(_ignored ${_sign} --entitlements "${BRISOLT_JRE_ENTITLEMENTS}" "${f}")
  elseif(f STREQUAL _flash_tool AND BRISOLT_CODESIGN_IDENTITY)
    _run(_ignored ${_sign} --entitlements "${BRISOLT_FLASH_TOOL_ENTITLEMENTS}" "${f}")
  else()
    _run(_ignored ${_sign} "${f}")
  endif()
endforeach()
_run(_ignored ${_sign} "${BRISOLT_BUNDLE}")
_run(_ignored codesign --verify --deep --strict "${BRISOLT_BUNDLE}")
message(STATUS "Signed ${BRISOLT_BUNDLE} (${BRISOLT_CODESIGN_IDENTITY})")
cmake_policy(POP)
