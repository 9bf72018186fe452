# The macOS application as the operator receives it, and its disk image.
#
#   cmake --install build --prefix dist     dist/BrisoltInstaller.app, self-contained and signed
#   cd build && cpack                       build/Brisolt-VERSION.dmg: that application and a link
#                                           to /Applications (CPack installs into its own folder)
#
# The build folder's bundle links Homebrew's libraries where Homebrew keeps them; installing
# copies the bundle and then makes it stand alone (cmake/MacBundleFixup.cmake): the libraries it
# needs from outside /usr/lib and /System/Library are copied into Contents/Frameworks and every
# reference to them is rewritten, LSMinimumSystemVersion is set from the Mach-O files, and
# everything is signed, inside out.
#
# Copying the dynamic libraries rather than linking static archives: Homebrew's curl links about
# ten other formulae (nghttp2, libssh2, brotli, zstd, libidn2, openldap…), several of which
# install no static archive, and their list changes with Homebrew's versions; copying follows
# whatever the executables really load, and scripts/check-bundle.sh proves the result.
set(BRISOLT_CODESIGN_IDENTITY "" CACHE STRING
    "Code signing identity (such as \"Developer ID Application: …\"); empty: an ad hoc signature")
# scripts/package.sh signs the disk image with the identity, then has it notarised with this
# notarytool keychain profile (xcrun notarytool store-credentials) and staples the ticket to it.
set(BRISOLT_NOTARY_PROFILE "" CACHE STRING
    "notarytool keychain profile that notarises the disk image (needs BRISOLT_CODESIGN_IDENTITY)")
if(BRISOLT_NOTARY_PROFILE AND NOT BRISOLT_CODESIGN_IDENTITY)
  message(FATAL_ERROR "BRISOLT_NOTARY_PROFILE needs BRISOLT_CODESIGN_IDENTITY: Apple notarises only Developer ID signatures")
endif()

install(DIRECTORY "${BRISOLT_APP_DIR}" DESTINATION . USE_SOURCE_PERMISSIONS)
install(CODE "
  set(BRISOLT_BUNDLE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/BrisoltInstaller.app\")
  set(BRISOLT_DEPLOYMENT_TARGET \"${CMAKE_OSX_DEPLOYMENT_TARGET}\")
  set(BRISOLT_CODESIGN_IDENTITY \"${BRISOLT_CODESIGN_IDENTITY}\")
  set(BRISOLT_JRE_ENTITLEMENTS \"${CMAKE_SOURCE_DIR}/packaging/macos/jre.entitlements\")
  set(BRISOLT_FLASH_TOOL_ENTITLEMENTS \"${CMAKE_SOURCE_DIR}/packaging/macos/flash-tool.entitlements\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/MacBundleFixup.cmake\")
")

set(CPACK_GENERATOR DragNDrop)
set(CPACK_PACKAGE_NAME Brisolt)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# The image's name states the architectures it runs on: Brisolt-1.0.0-arm64.dmg.
list(JOIN BRISOLT_MAC_ARCHITECTURES "+" _archs)
set(CPACK_PACKAGE_FILE_NAME "Brisolt-${PROJECT_VERSION}-${_archs}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DMG_VOLUME_NAME "Brisolt")
set(CPACK_DMG_FORMAT UDZO)
# The image holds the link to /Applications (CPACK_DMG_DISABLE_APPLICATIONS_SYMLINK off).
include(CPack)
