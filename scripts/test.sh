#!/usr/bin/env bash
# Installs what is missing, builds the lab configuration in build-lab/ (test seams on, the lab's
# relay host, CA and signing key) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
[ "$(uname)" != Darwin ] || source scripts/macos-env.sh
source scripts/lab-settings.sh
cmake -S . -B build-lab -G Ninja "${LAB_CMAKE_ARGS[@]}" >/dev/null
cmake --build build-lab -j2
# playwright-core for the page tests, at the version package-lock.json pins (no browser download:
# the tests drive Debian's Chromium, so there are none on macOS).
[ "$(uname)" = Darwin ] || [ -d tests/e2e/node_modules/playwright-core ] ||
  npm ci --prefix tests/e2e --no-audit --no-fund
ctest --test-dir build-lab --output-on-failure -j2 --timeout 600
