# The Debian package brisolt_VERSION_ARCH.deb, made by `cpack` in a product build folder (or
# `bash scripts/package.sh`): the application folder under /usr/lib/brisolt/, the launcher
# /usr/bin/brisolt and its manual page, a desktop entry, its icons and AppStream metainfo, the
# udev rule that lets the operator reach the equipment, and the copyright and changelog.
#
# The package carries only what the project builds. adb, the Java runtime and the APK signature
# library are Debian's: the assets hold links to them, as the build folder links to the system's
# Java, and the package depends on the packages that hold them, so that Debian's security updates
# reach them. dpkg-shlibdeps adds the libraries the two executables need.
#
# A package that lacks what an operator needs (the signer, the bridge files, the flashing tool,
# a real update relay) installs and starts but fails every install or flash: its version is
# marked VERSION~dev (which sorts below the release) and the configuration says why; a Release
# build refuses to be made so.

# Under /usr/lib, not /opt: a Debian package keeps out of /opt (left to software installed by
# hand), and a purge must never take away a folder that the system made.
set(BRISOLT_DEB_APP "/usr/lib/brisolt/BrisoltInstaller.app")
# Where the assets' links point: the system's adb, Java and APK signature library.
set(BRISOLT_DEB_ADB "/usr/bin/adb" CACHE FILEPATH "The package's adb (a link in assets/platform-tools)")
set(BRISOLT_DEB_JAVA "/usr/bin/java" CACHE FILEPATH "The package's Java (a link in assets/jre/bin)")
set(BRISOLT_DEB_APKSIGNER_JAR "/usr/share/java/apksig.jar" CACHE FILEPATH
    "The package's APK signature library (a link in assets/verifier)")
set(BRISOLT_RELEASE_DATE "" CACHE STRING "Date of this release in the AppStream metainfo (YYYY-MM-DD; default: today, or SOURCE_DATE_EPOCH)")
if(NOT BRISOLT_RELEASE_DATE)
  string(TIMESTAMP BRISOLT_RELEASE_DATE "%Y-%m-%d" UTC)
endif()
# The USB identities of the equipment, for the udev rule: the remote controller's vendor, and the
# bridge board's vendor and product (its USB serial port), lower-case hexadecimal as sysfs writes
# them.
set(BRISOLT_REMOTE_USB_VENDOR "2ca3" CACHE STRING "USB vendor ID of the remote controller (4 hex digits)")
set(BRISOLT_BRIDGE_USB_ID "303a:1001" CACHE STRING "USB VENDOR:PRODUCT of the bridge board's serial port")
string(TOLOWER "${BRISOLT_REMOTE_USB_VENDOR}" BRISOLT_REMOTE_USB_VENDOR)
string(TOLOWER "${BRISOLT_BRIDGE_USB_ID}" _bridge_usb_id)
if(NOT BRISOLT_REMOTE_USB_VENDOR MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "BRISOLT_REMOTE_USB_VENDOR must be 4 hexadecimal digits: ${BRISOLT_REMOTE_USB_VENDOR}")
endif()
if(NOT _bridge_usb_id MATCHES "^([0-9a-f][0-9a-f][0-9a-f][0-9a-f]):([0-9a-f][0-9a-f][0-9a-f][0-9a-f])$")
  message(FATAL_ERROR "BRISOLT_BRIDGE_USB_ID must be VENDOR:PRODUCT, 4 hexadecimal digits each: ${BRISOLT_BRIDGE_USB_ID}")
endif()
set(BRISOLT_BRIDGE_USB_VENDOR "${CMAKE_MATCH_1}")
set(BRISOLT_BRIDGE_USB_PRODUCT "${CMAKE_MATCH_2}")
set(BRISOLT_UDEV_RULES_NAME "70-brisolt.rules")

# What a package needs to do its work; whatever is missing marks it as a development package.
set(_missing "")
if(NOT BRISOLT_SIGNER)
  list(APPEND _missing "no BRISOLT_SIGNER (every install would fail)")
endif()
if(NOT BRISOLT_BRIDGE_DIR)
  list(APPEND _missing "no BRISOLT_BRIDGE_DIR (no bridge files)")
endif()
if(NOT BRISOLT_FLASH_TOOL)
  list(APPEND _missing "no BRISOLT_FLASH_TOOL (no flashing tool)")
endif()
if(BRISOLT_HOST MATCHES "(^|\\.)example$|\\.test$|\\.invalid$|^localhost$")
  list(APPEND _missing "BRISOLT_HOST is the placeholder ${BRISOLT_HOST}")
endif()
if(NOT BRISOLT_HARDENING)
  list(APPEND _missing "BRISOLT_HARDENING is off")
endif()
if(BRISOLT_TEST_SEAMS)
  list(APPEND _missing "BRISOLT_TEST_SEAMS is on")
endif()
if(_missing AND CMAKE_BUILD_TYPE STREQUAL "Release")
  list(JOIN _missing "; " _why)
  message(FATAL_ERROR "A release package cannot be made: ${_why}")
endif()
if(_missing)
  set(BRISOLT_DEB_VERSION "${PROJECT_VERSION}~dev")
  # Said for product builds only: a lab build is never packaged for anyone.
  if(NOT BRISOLT_TEST_SEAMS)
    foreach(_why IN LISTS _missing)
      message(WARNING "The Debian package is a development package, ${BRISOLT_DEB_VERSION}: ${_why}")
    endforeach()
  endif()
else()
  set(BRISOLT_DEB_VERSION "${PROJECT_VERSION}")
endif()
# The changelog's date, from the release date (so a rebuild of one release gives one file).
execute_process(COMMAND date -u -R -d "${BRISOLT_RELEASE_DATE}"
                OUTPUT_VARIABLE BRISOLT_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

# The desktop identifiers: the site's domain reversed, as the macOS bundle identifier is.
string(REPLACE "." ";" _labels "${BRISOLT_SITE_DOMAIN}")
list(REVERSE _labels)
list(JOIN _labels "." BRISOLT_DEVELOPER_ID)
set(BRISOLT_APP_ID "${BRISOLT_DEVELOPER_ID}.installer")

set(_deb_dir "${CMAKE_BINARY_DIR}/debian-package")
configure_file(packaging/linux/brisolt.in "${_deb_dir}/brisolt" @ONLY)
configure_file(packaging/linux/brisolt.desktop.in "${_deb_dir}/${BRISOLT_APP_ID}.desktop" @ONLY)
configure_file(packaging/linux/metainfo.xml.in "${_deb_dir}/${BRISOLT_APP_ID}.metainfo.xml" @ONLY)
configure_file(packaging/linux/udev.rules.in "${_deb_dir}/${BRISOLT_UDEV_RULES_NAME}" @ONLY)
configure_file(packaging/linux/copyright.in "${_deb_dir}/doc/copyright" @ONLY)
# Debian wants the changelog and the manual page compressed with gzip -9n (no name, no time).
foreach(_doc changelog brisolt.1)
  configure_file(packaging/linux/${_doc}.in "${_deb_dir}/doc/${_doc}" @ONLY)
  execute_process(COMMAND gzip -9nf "${_deb_dir}/doc/${_doc}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(MAKE_DIRECTORY "${_deb_dir}/links")
file(CREATE_LINK "${BRISOLT_DEB_ADB}" "${_deb_dir}/links/adb" SYMBOLIC)
file(CREATE_LINK "${BRISOLT_DEB_JAVA}" "${_deb_dir}/links/java" SYMBOLIC)
file(CREATE_LINK "${BRISOLT_DEB_APKSIGNER_JAR}" "${_deb_dir}/links/apksigner.jar" SYMBOLIC)

# Install rules, relative to CPACK_PACKAGING_INSTALL_PREFIX "/" below.
string(REGEX REPLACE "^/" "" _app "${BRISOLT_DEB_APP}/Contents")
set(_backend "${_app}/Resources/backend/BrisoltBackend")
install(TARGETS BrisoltBackend RUNTIME DESTINATION "${_backend}")
if(BRISOLT_BUILD_SHELL)
  install(TARGETS BrisoltInstaller RUNTIME DESTINATION "${_app}/MacOS")
endif()
install(FILES "${BRISOLT_BACKEND_ROOT}/index.html" DESTINATION "${_backend}")
if(BRISOLT_BUILD_SHELL)
  install(DIRECTORY "${BRISOLT_APP_DIR}/Contents/Resources/icons" DESTINATION "${_app}/Resources")
endif()
install(FILES "${_deb_dir}/links/adb" DESTINATION "${_backend}/assets/platform-tools")
install(FILES "${_deb_dir}/links/java" DESTINATION "${_backend}/assets/jre/bin")
install(DIRECTORY "${BRISOLT_ASSETS}/verifier/" DESTINATION "${_backend}/assets/verifier"
        FILES_MATCHING PATTERN "*.class")
install(FILES "${_deb_dir}/links/apksigner.jar" DESTINATION "${_backend}/assets/verifier")
if(BRISOLT_BRIDGE_DIR)
  install(FILES "${BRISOLT_ASSETS}/bridge/profile.json" "${BRISOLT_ASSETS}/bridge/firmware.bin"
                "${BRISOLT_ASSETS}/bridge/partitions.bin" DESTINATION "${_backend}/assets/bridge")
endif()
if(BRISOLT_FLASH_TOOL)
  install(PROGRAMS "${BRISOLT_ASSETS}/flash-tool/esptool" DESTINATION "${_backend}/assets/flash-tool")
endif()
install(PROGRAMS "${_deb_dir}/brisolt" DESTINATION usr/bin)
install(FILES "${_deb_dir}/${BRISOLT_APP_ID}.desktop" DESTINATION usr/share/applications)
install(FILES "${_deb_dir}/${BRISOLT_APP_ID}.metainfo.xml" DESTINATION usr/share/metainfo)
install(FILES packaging/icons/brisolt.svg DESTINATION usr/share/icons/hicolor/scalable/apps
        RENAME "${BRISOLT_APP_ID}.svg")
foreach(_size 16 32 48 64 128 256 512)
  install(FILES packaging/icons/brisolt-${_size}.png
          DESTINATION usr/share/icons/hicolor/${_size}x${_size}/apps RENAME "${BRISOLT_APP_ID}.png")
endforeach()
install(FILES "${_deb_dir}/${BRISOLT_UDEV_RULES_NAME}" DESTINATION usr/lib/udev/rules.d)
install(FILES "${_deb_dir}/doc/copyright" "${_deb_dir}/doc/changelog.gz" DESTINATION usr/share/doc/brisolt)
install(FILES "${_deb_dir}/doc/brisolt.1.gz" DESTINATION usr/share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisolt)
set(CPACK_PACKAGE_VERSION "${BRISOLT_DEB_VERSION}")
set(CPACK_PACKAGE_CONTACT "Brisolt <support@${BRISOLT_SITE_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prepares the field equipment over USB")
# The extended description only: CPack puts the synopsis on the first line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Brisolt installs or updates the companion Android app on a remote controller
attached by USB, prepares the app's cloud profile, and replaces the firmware of
the USB bridge board with the image shipped in the package, from a local web
page in a native window.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${BRISOLT_SITE_DOMAIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the assets' links reach (the verifier is compiled for Java 17; it needs the APK signature
# library alone, not the apksigner tool, which drags in a desktop Java runtime), and the
# certificates the update relay's certificate is checked against. xdg-utils opens the page in a
# browser for `brisolt --backend`.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adb, default-jre-headless (>= 2:1.17) | java17-runtime-headless, libapksig-java, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The binaries without their debugging information (install(TARGETS) rules).
set(CPACK_STRIP_FILES ON)
include(CPack)
