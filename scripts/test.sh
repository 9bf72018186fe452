#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test:
#  1. build-lab/: the lab configuration (test seams on, the lab's relay host, CA and signing
#     key) — every test: unit, integration, shell, the page in Chromium;
#  2. build-asan/: the same with clang, AddressSanitizer and UndefinedBehaviorSanitizer, and the
#     backend's portable POSIX calls (those macOS uses) — every test but the page's — then the
#     fuzz target for 60 s on its seed corpus;
#  3. build-tsan/: the backend's unit and integration tests under ThreadSanitizer;
#  4. build-deb/: a product build made into the Debian package and checked (scripts/package.sh),
#     the check shown to refuse it relabelled as a release (tests/packaging/deb_marking_test.sh),
#     then installed, run and purged in a clean Debian 12 root (scripts/test-package.sh).
# The tests mostly wait on real tools and emulated devices, so the builds that come later run
# beside them, at a lower priority so that the tests keep the processor they ask for: the
# sanitizer builds while the lab build's tests run; the Debian step, the ThreadSanitizer tests
# and the fuzz run (bounded by time) while the AddressSanitizer tests run. A step that runs beside another
# writes into a log of its own, printed whole when it ends. Each step's wall and processor time
# is printed when it ends, and all of them at the end ("time: STEP wall W s, cpu C s").
# Pass --quick for the first step alone. On macOS only the first step runs (no sanitizer runtime
# is installed there), without the window and page tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
[ "$(uname)" != Darwin ] || source scripts/macos-env.sh
# CI builds the project's own code with warnings as errors; a user's build never fails on one.
werror=OFF
[ -z "${CI:-}" ] || werror=ON
# How many tests run at once: most of the lab build's wait on a device or a tool, not on the
# processor (the tests that keep a core busy take two slots: tests/CMakeLists.txt). The sanitizer
# builds' tests compute more, and run beside the builds or the Debian step: two at a time.
lab_jobs=${BRISOLT_TEST_JOBS:-4}

summary=()
record() {  # name, start, end (seconds since the epoch), processor seconds
  summary+=("$(awk -v n="$1" -v a="$2" -v b="$3" -v c="$4" \
    'BEGIN { printf "time: %-18s wall %6.0f s, cpu %6.0f s", n, b - a, c }')")
  echo "${summary[-1]}"
}
children_cpu() {  # processor seconds of the finished descendants of process $1 (Linux; else 0)
  [ -r "/proc/$1/stat" ] && awk -v hz="$(getconf CLK_TCK)" '{ print ($16 + $17) / hz }' \
    "/proc/$1/stat" || echo 0
}
step() {  # name, then the command: runs it here and now
  local name=$1 w0 c0
  shift
  w0=$(date +%s.%N)
  c0=$(children_cpu $$)
  "$@"
  record "$name" "$w0" "$(date +%s.%N)" "$(awk -v a="$c0" -v b="$(children_cpu $$)" 'BEGIN { print b - a }')"
}

# Steps in the background: each in a process group of its own (job control on while it starts),
# so that a failure elsewhere, or an interrupt, ends it whole; its output goes to its log until
# it is finished.
logs=$(mktemp -d /tmp/brisolt-test-XXXXXX)
declare -A started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  rm -rf "$logs"
}
trap cleanup EXIT
start() {  # name, then the command
  local name=$1
  shift
  set -m
  (
    step_name=$name
    w0=$(date +%s.%N)
    status=0
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    me=$BASHPID
    echo "$status $w0 $(date +%s.%N) $(children_cpu "$me")" >"$logs/$name.end"
    exit "$status"
  ) &
  started[$name]=$!
  set +m
}
finish() {  # name: waits for it, prints its log and time; a failed step fails the run
  local name=$1 status w0 w1 cpu
  wait "${started[$name]}" || true
  unset "started[$name]"
  cat "$logs/$name.log"
  read -r status w0 w1 cpu <"$logs/$name.end"
  record "$name" "$w0" "$w1" "$cpu"
  if [ "$status" -ne 0 ]; then
    echo "test.sh: $name failed (exit status $status)" >&2
    exit "$status"
  fi
}
# Beside the tests, a build takes what they leave.
low() {
  if [ -e "$logs/${step_name:-}.unlow" ]; then "$@"; else nice -n 10 "$@"; fi
}
# Once the tests it ran beside have ended, a step that ran low is only waited for: it gets its
# priority back (what runs in it now, and what it starts later), or on a loaded machine it would
# get a tenth of what the load leaves. Lowering a niceness again needs root (CI's case);
# elsewhere what runs stays low.
unlow() {  # name of a started step
  [ -n "${started[$1]:-}" ] || return 0
  touch "$logs/$1.unlow"
  renice -n "$(nice)" -g "${started[$1]}" >/dev/null 2>&1 || true
}

configure() {  # build folder, then extra CMake arguments
  local dir=$1
  shift
  LAB_BUILD_DIR=$dir
  source scripts/lab-settings.sh
  cmake -S . -B "$dir" -G Ninja "${LAB_CMAKE_ARGS[@]}" -DBRISOLT_WERROR=$werror "$@" >/dev/null
}
# Sanitizer builds: no debug information and light optimisation keep them quick to build.
san_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g0" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g0")
configure_sanitizers() {
  configure build-asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${san_flags[@]}" \
    -DBRISOLT_SANITIZE=address,undefined -DBRISOLT_PORTABLE_POSIX=ON -DBRISOLT_FUZZ=ON
  configure build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${san_flags[@]}" \
    -DBRISOLT_SANITIZE=thread -DBRISOLT_BUILD_SHELL=OFF
}
sanitizer_builds() {
  low cmake --build build-asan -j2 && low cmake --build build-tsan -j2
}
debian_step() {
  BRISOLT_BUILD_DIR=build-deb low bash scripts/package.sh -DBRISOLT_WERROR=$werror &&
    low bash tests/packaging/deb_marking_test.sh build-deb/brisolt_*.deb build-deb &&
    bash scripts/test-package.sh build-deb/brisolt_*.deb
}
fuzz() {
  local corpus
  corpus=$(mktemp -d)
  cp tests/fuzz/corpus/* "$corpus"/
  low build-asan/tests/fuzz/request_fuzz -max_total_time=60 -print_final_stats=1 "$corpus" 2>&1 |
    tail -12
  rm -rf "$corpus"
}
# The page's tests are left out of the sanitizer builds: they test the page, not the backend.
no_page='^page_e2e'

configure build-lab
step lab-build cmake --build build-lab -j2
# playwright-core for the page tests, at the version package-lock.json pins (no browser download:
# the tests drive Debian's Chromium, so there are none on macOS).
[ "$(uname)" = Darwin ] || [ -d tests/e2e/node_modules/playwright-core ] ||
  npm ci --prefix tests/e2e --no-audit --no-fund
full=true
[ "$(uname)" != Darwin ] && [ "${1:-}" != --quick ] || full=false
if $full; then
  configure_sanitizers
  start sanitizer-builds sanitizer_builds
fi
step lab-tests ctest --test-dir build-lab --output-on-failure -j"$lab_jobs" --timeout 600
if ! $full; then
  printf '%s\n' "${summary[@]}"
  exit 0
fi
unlow sanitizer-builds
finish sanitizer-builds

# The two sanitizer builds' tests run side by side: each mostly waits on the lab's tools, and
# together they keep both cores busy where one after the other left a third of them idle.
start debian debian_step
TSAN_OPTIONS=halt_on_error=1 start tsan-tests ctest --test-dir build-tsan --output-on-failure \
  -j2 --timeout 600 -E "$no_page"
# The fuzz run is bounded by time, not by work: beside the tests, at a lower priority, it takes
# the processor they leave and no longer adds its minute to the run.
start fuzz fuzz
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0" \
  step asan-tests ctest --test-dir build-asan --output-on-failure -j2 --timeout 600 \
  -E "$no_page"
unlow debian
finish fuzz
finish tsan-tests
finish debian
printf '%s\n' "${summary[@]}"
