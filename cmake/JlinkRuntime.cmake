# Makes the verifier's Java runtime with jlink (cmake -P, from verifier/CMakeLists.txt on macOS):
# only the modules that jdeps finds InspectApk and the APK signature library use, from the JDK
# that compiled them.
#   -DJAVA=<the JDK's java> -DJDEPS=… -DJLINK=… -DCLASSES=<assets/verifier> -DOUT=<assets/jre>
cmake_minimum_required(VERSION 3.25)
set(_jar "${CLASSES}/apksigner.jar")
execute_process(
  COMMAND "${JDEPS}" --print-module-deps --ignore-missing-deps --multi-release 17
          --class-path "${_jar}" "${CLASSES}/InspectApk.class" "${_jar}"
  OUTPUT_VARIABLE _modules OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _modules MATCHES "^[a-z0-9.,]+$")
  message(FATAL_ERROR "jdeps found no module list (${_rc}): ${_modules}")
endif()
# Security providers are found at run time, never by jdeps: apksig checks EC signatures, whose
# provider is a module of its own up to Java 21 (in java.base from Java 22).
execute_process(COMMAND "${JAVA}" --list-modules OUTPUT_VARIABLE _all RESULT_VARIABLE _rc)
if(_all MATCHES "(^|\n)jdk\\.crypto\\.ec@")
  string(APPEND _modules ",jdk.crypto.ec")
endif()
message(STATUS "The verifier's Java runtime: ${_modules}")
file(REMOVE_RECURSE "${OUT}")
execute_process(
  COMMAND "${JLINK}" --add-modules "${_modules}" --strip-debug --no-man-pages --no-header-files
          --output "${OUT}"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS "${OUT}/bin/java")
  file(REMOVE_RECURSE "${OUT}")
  message(FATAL_ERROR "jlink failed (${_rc})")
endif()
