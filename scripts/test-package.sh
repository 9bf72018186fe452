#!/usr/bin/env bash
# Installs the Debian package with apt into a clean Debian 12 root that it makes itself
# (mmdebstrap, from the Debian archive), and there:
#  1. checks that the package's Depends alone let the system's loader resolve both executables;
#  2. starts the installed backend through the launcher (brisolt --backend --endpoint-file …),
#     reads GET /state until the first scan has ended, and checks that adb ran;
#  3. runs the installed verifier on the installed Java runtime with the APK signature library;
#  4. purges the package and finds nothing of it left: none of its files, no file that was not
#     there before it was installed, no process.
# Prints how long each step took. Needs root (chroot, mounts) and the Debian archive.
#   bash scripts/test-package.sh build/brisolt_VERSION_ARCH.deb
# BRISOLT_DEBIAN_MIRROR names another archive (default http://deb.debian.org/debian).
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$0" "$@"
deb=$(realpath "$1")
mirror=${BRISOLT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${BRISOLT_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
name=$(dpkg-deb --field "$deb" Package)

work=$(mktemp -d /tmp/brisolt-root.XXXXXX)
root=$work/root
backend_pid=""
cleanup() {
  # Whatever still runs inside the root was started here: end it, by its id.
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then kill -KILL "${p#/proc/}" 2>/dev/null; fi
  done
  mountpoint -q "$root/proc" && umount "$root/proc"
  rm -rf "$work"
}
trap cleanup EXIT
# A command in the root, with a clean environment.
clean_env=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
in_root() { chroot "$root" "${clean_env[@]}" "$@"; }
fail() { echo "test-package: $*" >&2; exit 1; }
step_start=$(date +%s)
step() {  # prints how long the step before took
  local now
  now=$(date +%s)
  printf 'test-package: %-44s %4d s\n' "$1" $((now - step_start))
  step_start=$now
}

# The clean root: Debian 12 as an installation of it has its archives, nothing more than apt.
mmdebstrap --quiet --variant=apt bookworm "$root" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" \
  "deb $security bookworm-security main"
step "making the Debian 12 root"
mount -t proc proc "$root/proc"

# The package's dependencies first, so that what the package itself adds can be told apart
# (mmdebstrap leaves no package lists behind).
in_root apt-get update -qq
in_root apt-get satisfy -y -qq --no-install-recommends \
  "$(dpkg-deb --field "$deb" Depends)" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
step "installing the dependencies"
listing() {  # every path of the root but those that change by themselves
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/cache/apt \
    -o -path ./var/lib/apt/lists -o -path ./var/log \) -prune -o -print | sort)
}
listing >"$work/before"

cp "$deb" "$root/tmp/$(basename "$deb")"
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >/dev/null
rm "$root/tmp/$(basename "$deb")"
in_root dpkg -L "$name" | sort >"$work/files"
step "installing the package with apt"

# 1. The loader resolves everything from what Depends brought in.
contents=/opt/brisolt/BrisoltInstaller.app/Contents
backend_dir=$contents/Resources/backend/BrisoltBackend
for exe in "$contents/MacOS/BrisoltInstaller" "$backend_dir/BrisoltBackend"; do
  if in_root ldd "$exe" | grep 'not found'; then
    fail "$exe needs libraries that the package's Depends do not bring"
  fi
done

# 2. The installed backend, started as the launcher starts it, on an adb server port of its own
# and with a home folder of the test's: adb keeps its keys in the user's ~/.android, which is
# the user's data, not the package's.
adb_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -m 700 "$root/tmp/run" "$root/tmp/run/home"
run_env=(ANDROID_ADB_SERVER_PORT="$adb_port" HOME=/tmp/run/home)
chroot "$root" "${clean_env[@]}" "${run_env[@]}" /usr/bin/brisolt --backend \
  --endpoint-file /tmp/run/endpoint.json >"$work/backend.log" 2>&1 &
backend_pid=$!
for _ in $(seq 300); do
  [ -s "$root/tmp/run/endpoint.json" ] && break
  kill -0 "$backend_pid" 2>/dev/null || { cat "$work/backend.log" >&2; fail "the backend ended"; }
  sleep 0.1
done
[ -s "$root/tmp/run/endpoint.json" ] || fail "the backend wrote no endpoint file in 30 s"
# The scan at start ends in a time of its own (adb, then the update relay, which this machine
# may not reach): wait for busy to be false, then read the state it left.
python3 - "$root/tmp/run/endpoint.json" <<'PY'
import json, sys, time, urllib.request
url = json.load(open(sys.argv[1]))["url"]
deadline = time.monotonic() + 180
while True:
    with urllib.request.urlopen(url + "/state", timeout=10) as answer:
        state = json.loads(answer.read())
    if not state["busy"] or time.monotonic() > deadline:
        break
    time.sleep(0.5)
print("test-package: GET /state:", json.dumps(state, ensure_ascii=False))
keys = ["busy", "phase", "progress", "devices", "bridges", "release", "message"]
assert list(state)[:len(keys)] == keys, f"unexpected state keys: {list(state)}"
assert state["busy"] is False, "the first scan did not end in 180 s"
# adb ran: the scan got past the device listing (no device here) to the update relay.
assert state["devices"] == [] and state["bridges"] == [], state
assert "adb" not in state["message"] + state.get("diagnostic", ""), state["message"]
PY
kill -TERM "$backend_pid"
wait "$backend_pid" || true
in_root "${run_env[@]}" adb kill-server >/dev/null 2>&1 || true
rm -rf "$root/tmp/run"
step "running the installed backend"

# 3. The installed verifier, on the installed runtime and signature library: a file that is not
# an APK ends with status 1 and one line, not with a missing class.
printf 'PK\005\006%018d' 0 | tr 0 '\000' >"$root/tmp/empty.apk"
status=0
in_root "$backend_dir/assets/jre/bin/java" -cp \
  "$backend_dir/assets/verifier:$backend_dir/assets/verifier/apksigner.jar" InspectApk \
  /tmp/empty.apk >/dev/null 2>"$work/verifier.err" || status=$?
rm "$root/tmp/empty.apk"
echo "test-package: the verifier on an empty archive: status $status, $(cat "$work/verifier.err")"
[ "$status" -eq 1 ] && [ "$(wc -l <"$work/verifier.err")" -eq 1 ] &&
  ! grep -Eq 'NoClassDefFound|ClassNotFound|Exception in thread' "$work/verifier.err" ||
  fail "the installed verifier does not run on the installed Java and apksig"
step "running the installed verifier"

# 4. Purge, then nothing of the package is left.
in_root apt-get purge -y -qq "$name" >/dev/null
step "purging the package"
status=$(in_root dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "dpkg still has $name: $status"
while IFS= read -r f; do
  [ -e "$root$f" ] || [ -L "$root$f" ] || continue
  # A folder that other packages share (/usr/bin, /usr/share/applications…) stays.
  if [ -d "$root$f" ] && in_root dpkg-query -S "$f" >/dev/null 2>&1; then continue; fi
  fail "$f is still there after the purge"
done <"$work/files"
left=$(comm -13 "$work/before" <(listing))
[ -z "$left" ] || fail "left after the purge: $(echo "$left" | head -20)"
pids=$(for p in /proc/[0-9]*; do
  if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then echo "${p#/proc/}"; fi
done)
[ -z "$pids" ] || fail "processes still run in the root: $pids"
echo "test-package: installed, ran and purged $(basename "$deb") in a clean Debian 12 root"
