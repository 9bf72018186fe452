#!/usr/bin/env bash
# A development package relabelled as the release it is not must be refused by check-deb.sh:
# the same package, its Version field set to the release's (VERSION~dev -> VERSION), then checked
# against the build folder that made it.
#   bash tests/packaging/deb_marking_test.sh build-deb/brisolt_V~dev_A.deb build-deb
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
deb=$1 build_dir=$2
version=$(dpkg-deb --field "$deb" Version)
case $version in
  *~dev) ;;
  *) echo "deb_marking_test: $deb is not a development package ($version)" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$deb" "$work/tree"
sed -i "s/^Version: .*/Version: ${version%~dev}/" "$work/tree/DEBIAN/control"
relabelled=$work/$(basename "${deb/\~dev/}")
dpkg-deb --root-owner-group -b "$work/tree" "$relabelled" >/dev/null
if bash "$src/scripts/check-deb.sh" "$relabelled" "$build_dir" >"$work/out" 2>&1; then
  echo "deb_marking_test: FAIL: check-deb accepted an incomplete package versioned ${version%~dev}" >&2
  exit 1
fi
grep -q "it must be ${version}" "$work/out" || {
  echo "deb_marking_test: FAIL: check-deb refused it for another reason:" >&2
  cat "$work/out" >&2
  exit 1
}
echo "deb_marking_test: an incomplete package versioned ${version%~dev} is refused"
