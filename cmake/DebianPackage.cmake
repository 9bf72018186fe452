# The Debian package brisolt_VERSION_ARCH.deb, made by `cpack` in a product build folder (or
# `bash scripts/package.sh`): the application folder under /opt/brisolt/, the launcher
# /usr/bin/brisolt, a desktop entry, its icon and AppStream metainfo.
#
# The package carries only what the project builds. adb, the Java runtime and the APK signature
# library are Debian's: the assets hold links to them, as the build folder links to the system's
# Java, and the package depends on the packages that hold them, so that Debian's security updates
# reach them. dpkg-shlibdeps adds the libraries the two executables need.
set(BRISOLT_DEB_APP "/opt/brisolt/BrisoltInstaller.app")
# Where the assets' links point: the system's adb, Java and APK signature library.
set(BRISOLT_DEB_ADB "/usr/bin/adb" CACHE FILEPATH "The package's adb (a link in assets/platform-tools)")
set(BRISOLT_DEB_JAVA "/usr/bin/java" CACHE FILEPATH "The package's Java (a link in assets/jre/bin)")
set(BRISOLT_DEB_APKSIGNER_JAR "/usr/share/java/apksigner.jar" CACHE FILEPATH
    "The package's APK signature library (a link in assets/verifier)")
set(BRISOLT_RELEASE_DATE "" CACHE STRING "Date of this release in the AppStream metainfo (YYYY-MM-DD; default: today, or SOURCE_DATE_EPOCH)")
if(NOT BRISOLT_RELEASE_DATE)
  string(TIMESTAMP BRISOLT_RELEASE_DATE "%Y-%m-%d" UTC)
endif()

# The desktop identifiers: the site's domain reversed, as the macOS bundle identifier is.
string(REPLACE "." ";" _labels "${BRISOLT_SITE_DOMAIN}")
list(REVERSE _labels)
list(JOIN _labels "." BRISOLT_DEVELOPER_ID)
set(BRISOLT_APP_ID "${BRISOLT_DEVELOPER_ID}.installer")

set(_deb_dir "${CMAKE_BINARY_DIR}/debian-package")
configure_file(packaging/linux/brisolt.in "${_deb_dir}/brisolt" @ONLY)
configure_file(packaging/linux/brisolt.desktop.in "${_deb_dir}/${BRISOLT_APP_ID}.desktop" @ONLY)
configure_file(packaging/linux/metainfo.xml.in "${_deb_dir}/${BRISOLT_APP_ID}.metainfo.xml" @ONLY)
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
install(FILES packaging/linux/brisolt.svg DESTINATION usr/share/icons/hicolor/scalable/apps
        RENAME "${BRISOLT_APP_ID}.svg")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brisolt)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Brisolt <support@${BRISOLT_SITE_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prepares the field equipment over USB")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "prepares the field equipment over USB\n installs or updates the companion Android app on an attached remote controller, prepares\n its cloud profile, and flashes the USB bridge board, from a local web page in a native window.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${BRISOLT_SITE_DOMAIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the assets' links reach. The verifier is compiled for Java 17.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "adb, default-jre-headless (>= 2:1.17) | java17-runtime-headless, apksigner")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The binaries without their debugging information (install(TARGETS) rules).
set(CPACK_STRIP_FILES ON)
include(CPack)
