#!/usr/bin/env bash
# Makes what the operator installs from a product build (test seams off, no tests), then checks
# it: on Linux the Debian package build/brisolt_VERSION_ARCH.deb (scripts/check-deb.sh), on macOS
# the disk image build/Brisolt-VERSION.dmg holding the self-contained, signed application
# (scripts/check-bundle.sh on the application as it went into the image).
#   bash scripts/package.sh [CMake arguments…]      e.g. -DCMAKE_BUILD_TYPE=Release -DBRISOLT_SIGNER=…
# The build folder is build/ (the one run.sh uses), or BRISOLT_BUILD_DIR. Prints the package's path.
# A package without the signer, the bridge files, the flashing tool or with the placeholder
# update relay could not do its work: a Release build refuses it (CMake stops), any other is
# versioned VERSION~dev and this says so at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
[ "$(uname)" != Darwin ] || source scripts/macos-env.sh
dir=${BRISOLT_BUILD_DIR:-build}
# The package's files are stripped, so they are compiled without debug information; the
# distribution's own linker links what ships.
cmake -S . -B "$dir" -G Ninja -DBRISOLT_TEST_SEAMS=OFF -DBRISOLT_BUILD_TESTS=OFF \
  -DBRISOLT_BUILD_SHELL=ON -DBRISOLT_DEBUG_INFO=OFF -DBRISOLT_FAST_LINKER=OFF "$@" >/dev/null
cmake --build "$dir" -j2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
if [ "$(uname)" = Darwin ]; then
  rm -f "$dir"/Brisolt-*.dmg
  (cd "$dir" && cpack -G DragNDrop >/dev/null)
  dmgs=("$dir"/Brisolt-"$version"-*.dmg)
  dmg=${dmgs[0]}
  # CPack installed (and so fixed up and signed) the application here before imaging it.
  app=$dir/_CPack_Packages/Darwin/DragNDrop/$(basename "$dmg" .dmg)/BrisoltInstaller.app
  bash scripts/check-bundle.sh "$app"
  identity=$(sed -n 's/^BRISOLT_CODESIGN_IDENTITY:[A-Z]*=//p' "$dir/CMakeCache.txt")
  profile=$(sed -n 's/^BRISOLT_NOTARY_PROFILE:[A-Z]*=//p' "$dir/CMakeCache.txt")
  if [ -n "$identity" ]; then
    # The image signed too, so that Gatekeeper can tell who made it before it is opened; then
    # notarised (Apple's service checks the signatures, the hardened runtime and the timestamps
    # of everything inside) and the ticket stapled, so that it opens offline too.
    codesign --force --sign "$identity" --timestamp "$dmg"
    if [ -n "$profile" ]; then
      xcrun notarytool submit "$dmg" --keychain-profile "$profile" --wait
      xcrun stapler staple "$dmg"
      bash scripts/check-bundle.sh "$app" "$dmg"
    else
      echo "package.sh: $dmg is signed but not notarised (no BRISOLT_NOTARY_PROFILE):" \
        "Gatekeeper will refuse its first open" >&2
    fi
  else
    echo "package.sh: $dmg is signed ad hoc: Gatekeeper refuses its first open; README," \
      "\"The application and disk image the operator receives\", gives the operator's steps" >&2
  fi
  echo "$PWD/$dmg"
else
  rm -f "$dir"/brisolt_*.deb  # the folder holds one package, this one
  (cd "$dir" && cpack -G DEB >/dev/null)
  debs=("$dir"/brisolt_*.deb)
  deb=${debs[0]}
  bash scripts/check-deb.sh "$deb" "$dir"
  deb_version=$(dpkg-deb --field "$deb" Version)
  if [ "$deb_version" != "$version" ]; then
    {
      echo "package.sh: ========================================================================="
      echo "package.sh: A DEVELOPMENT PACKAGE, version $deb_version: not for operators. It has"
      sed -n 's/^\(BRISOLT_SIGNER\|BRISOLT_BRIDGE_DIR\|BRISOLT_FLASH_TOOL\|BRISOLT_HOST\|BRISOLT_HARDENING\):[A-Z]*=\(.*\)$/package.sh:   \1 = "\2"/p' \
        "$dir/CMakeCache.txt"
      echo "package.sh: A release needs the signer, the bridge files, the flashing tool and the real"
      echo "package.sh: update relay: -DCMAKE_BUILD_TYPE=Release refuses to build without them."
      echo "package.sh: ========================================================================="
    } >&2
  fi
  echo "$PWD/$deb"
fi
