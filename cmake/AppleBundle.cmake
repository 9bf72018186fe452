# The macOS application bundle's assets that a Mac build takes from the maker, copied in and
# never downloaded (adb is copied by backend/CMakeLists.txt's one rule). On Linux the same places
# hold Debian's adb and a link to the system's Java (verifier/CMakeLists.txt); the maker's bridge
# files and flashing tool (BRISOLT_BRIDGE_DIR, BRISOLT_FLASH_TOOL) are copied alike on both
# systems (backend/CMakeLists.txt), and the APK signature library is named by
# BRISOLT_APKSIGNER_JAR (verifier/CMakeLists.txt).
set(BRISOLT_ADB "" CACHE FILEPATH
    "The maker's platform-tools adb, copied to assets/platform-tools/adb (macOS)")
set(BRISOLT_JRE_DIR "" CACHE PATH
    "A Java runtime folder (with bin/java), copied to assets/jre (macOS; without it, one made with the build JDK's jlink)")

if(BRISOLT_JRE_DIR AND NOT EXISTS "${BRISOLT_JRE_DIR}/bin/java")
  message(FATAL_ERROR "BRISOLT_JRE_DIR holds no bin/java: ${BRISOLT_JRE_DIR}")
endif()

# The architectures of the bundle (its Info.plist's LSArchitecturePriority, the disk image's name):
# CMAKE_OSX_ARCHITECTURES, else the Mac's own, which Homebrew's bottles are built for.
if(CMAKE_OSX_ARCHITECTURES)
  set(BRISOLT_MAC_ARCHITECTURES ${CMAKE_OSX_ARCHITECTURES})
else()
  set(BRISOLT_MAC_ARCHITECTURES ${CMAKE_HOST_SYSTEM_PROCESSOR})
endif()
