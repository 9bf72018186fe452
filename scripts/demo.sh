#!/usr/bin/env bash
# Installs what is missing, builds the lab configuration and starts the utility on the lab: the
# lab's adb with simulated remotes, the real esptool against the lab's emulated board, and the lab relay. Pass --backend for the
# backend alone (no window).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
source scripts/lab-settings.sh
cmake -S . -B build-lab -G Ninja "${LAB_CMAKE_ARGS[@]}" >/dev/null
# The application and the lab only: the test programs are built by scripts/test.sh.
cmake --build build-lab -j2 --target app
exec python3 lab/demo.py run --build build-lab "$@"
