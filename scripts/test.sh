#!/usr/bin/env bash
# Installs what is missing, builds the lab configuration in build-lab/ (test seams on, the lab's
# relay host, CA and signing key) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/lab-settings.sh
cmake -S . -B build-lab -G Ninja "${LAB_CMAKE_ARGS[@]}" >/dev/null
cmake --build build-lab -j2
ctest --test-dir build-lab --output-on-failure -j2 --timeout 600
