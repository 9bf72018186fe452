#!/usr/bin/env bash
# Makes what the operator installs from a product build (test seams off, no tests), then checks
# it: on Linux the Debian package build/brisolt_VERSION_ARCH.deb (scripts/check-deb.sh), on macOS
# the disk image build/Brisolt-VERSION.dmg holding the self-contained, signed application
# (scripts/check-bundle.sh on the application as it went into the image).
#   bash scripts/package.sh [CMake arguments…]      e.g. -DCMAKE_BUILD_TYPE=Release -DBRISOLT_SIGNER=…
# The build folder is build/ (the one run.sh uses), or BRISOLT_BUILD_DIR. Prints the package's path.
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
  rm -f "$dir/Brisolt-$version.dmg"
  (cd "$dir" && cpack -G DragNDrop >/dev/null)
  # CPack installed (and so fixed up and signed) the application here before imaging it.
  bash scripts/check-bundle.sh "$dir/_CPack_Packages/Darwin/DragNDrop/Brisolt-$version/BrisoltInstaller.app"
  echo "$PWD/$dir/Brisolt-$version.dmg"
else
  deb="$dir/brisolt_${version}_$(dpkg --print-architecture).deb"
  rm -f "$dir"/brisolt_*.deb  # the folder holds one package, this one
  (cd "$dir" && cpack -G DEB >/dev/null)
  bash scripts/check-deb.sh "$deb"
  echo "$PWD/$deb"
fi
