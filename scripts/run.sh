#!/usr/bin/env bash
# Installs what is missing, builds the product bundle in build/ and starts the utility.
# With a display (always, on macOS) the desktop shell opens; without one (or with --backend) the
# backend runs on its own and opens the page in the default browser, or prints where the page is.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
[ "$(uname)" != Darwin ] || source scripts/macos-env.sh
cmake -S . -B build -G Ninja -DBRISOLT_TEST_SEAMS=OFF -DBRISOLT_BUILD_TESTS=OFF -DBRISOLT_BUILD_SHELL=ON >/dev/null
cmake --build build -j2
app=build/BrisoltInstaller.app/Contents
if [ "${1:-}" != "--backend" ] && { [ "$(uname)" = Darwin ] || [ -n "${DISPLAY:-}" ]; } &&
  [ -x "$app/MacOS/BrisoltInstaller" ]; then
  exec "$app/MacOS/BrisoltInstaller"
fi
exec "$app/Resources/backend/BrisoltBackend/BrisoltBackend"
