#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#  1. build-lab/: the lab configuration (test seams on, the lab's relay host, CA and signing
#     key) — every test: unit, integration, shell, the page in Chromium;
#  2. build-asan/: the same with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and the
#     backend's portable POSIX calls (those macOS uses) — every test but the page's — then the
#     fuzz target for 60 s on its seed corpus;
#  3. build-tsan/: the backend's unit and integration tests under ThreadSanitizer;
#  4. build-deb/: a product build made into the Debian package and checked (scripts/package.sh),
#     then installed, run and purged in a clean Debian 12 root (scripts/test-package.sh).
# Pass --quick for the first step alone. On macOS only the first step runs (no sanitizer runtime
# is installed there), without the window and page tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
[ "$(uname)" != Darwin ] || source scripts/macos-env.sh
# CI builds the project's own code with warnings as errors; a user's build never fails on one.
werror=OFF
[ -z "${CI:-}" ] || werror=ON

# Each step prints its wall and processor time (the processor time of everything it started) on a
# line of its own, "time: STEP wall W s, cpu C s", and all of them again at the end.
summary=()
cpu_now() {  # processor seconds of this shell's waited-for descendants (Linux; 0 elsewhere)
  [ -r /proc/$$/stat ] && awk -v hz="$(getconf CLK_TCK)" '{ print ($16 + $17) / hz }' /proc/$$/stat ||
    echo 0
}
step() {  # name, then the command
  local name=$1 w0 c0 w1 c1
  shift
  w0=$(date +%s.%N)
  c0=$(cpu_now)
  "$@"
  w1=$(date +%s.%N)
  c1=$(cpu_now)
  summary+=("$(awk -v n="$name" -v a="$w0" -v b="$w1" -v c="$c0" -v d="$c1" \
    'BEGIN { printf "time: %-18s wall %6.0f s, cpu %6.0f s", n, b - a, d - c }')")
  echo "${summary[-1]}"
}
print_summary() { printf '%s\n' "${summary[@]}"; }

configure() {  # build folder, then extra CMake arguments
  local dir=$1
  shift
  LAB_BUILD_DIR=$dir
  source scripts/lab-settings.sh
  cmake -S . -B "$dir" -G Ninja "${LAB_CMAKE_ARGS[@]}" -DBRISOLT_WERROR=$werror "$@" >/dev/null
}

configure build-lab
step lab-build cmake --build build-lab -j2
# playwright-core for the page tests, at the version package-lock.json pins (no browser download:
# the tests drive Debian's Chromium, so there are none on macOS).
[ "$(uname)" = Darwin ] || [ -d tests/e2e/node_modules/playwright-core ] ||
  npm ci --prefix tests/e2e --no-audit --no-fund
step lab-tests ctest --test-dir build-lab --output-on-failure -j2 --timeout 600
[ "$(uname)" != Darwin ] && [ "${1:-}" != --quick ] || { print_summary; exit 0; }

# Sanitizer builds: no debug information and light optimisation keep them quick to build.
san_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g0" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g0")
configure build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${san_flags[@]}" \
  -DBRISOLT_SANITIZE=address,undefined -DBRISOLT_PORTABLE_POSIX=ON -DBRISOLT_FUZZ=ON
step asan-build cmake --build build-asan -j2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0" \
  step asan-tests ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 -E '^page_e2e$'
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp tests/fuzz/corpus/* "$corpus"/
fuzz() {
  build-asan/tests/fuzz/request_fuzz -max_total_time=60 -print_final_stats=1 "$corpus" 2>&1 | tail -12
}
step fuzz fuzz

configure build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${san_flags[@]}" \
  -DBRISOLT_SANITIZE=thread -DBRISOLT_BUILD_SHELL=OFF
step tsan-build cmake --build build-tsan -j2
TSAN_OPTIONS=halt_on_error=1 step tsan-tests ctest --test-dir build-tsan --output-on-failure -j2 --timeout 600 \
  -E '^page_e2e$'

BRISOLT_BUILD_DIR=build-deb step deb-build bash scripts/package.sh -DBRISOLT_WERROR=$werror
step deb-install-test bash scripts/test-package.sh build-deb/brisolt_*.deb
print_summary
