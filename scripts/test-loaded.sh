#!/usr/bin/env bash
# Runs every test (scripts/test.sh) N times in a row (default 5) while two busy loops hold the
# machine's cores, and prints how each run ended and how long it took. A suite that passes only
# on a quiet machine fails here. Stops at the first failing run; its log is kept.
#   bash scripts/test-loaded.sh [N] [-- arguments for scripts/test.sh, e.g. --quick]
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
shift || true
[ "${1:-}" != -- ] || shift
logs=$(mktemp -d /tmp/brisolt-loaded-XXXXXX)
yes > /dev/null &
busy1=$!
yes > /dev/null &
busy2=$!
trap 'kill $busy1 $busy2 2>/dev/null' EXIT
for i in $(seq 1 "$runs"); do
  start=$(date +%s)
  CI=${CI:-true} bash scripts/test.sh "$@" > "$logs/run$i.log" 2>&1
  status=$?
  echo "run $i of $runs: exit status $status, $(( $(date +%s) - start )) s"
  if [ $status -ne 0 ]; then
    echo "log: $logs/run$i.log"
    exit $status
  fi
  rm -f "$logs/run$i.log"
done
rmdir "$logs"
