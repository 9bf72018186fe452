#!/usr/bin/env bash
# Installs the Debian package with apt into a clean Debian 12 root holding the package's
# dependencies and nothing more, and there:
#  1. checks that the package's Depends alone let the system's loader resolve both executables,
#     and that brisolt --help and --version answer without a display;
#  2. starts the installed backend through the launcher (brisolt --backend --endpoint-file …),
#     reads GET /state until the first scan has ended, and checks that adb ran;
#  3. runs the installed verifier on the installed Java runtime with the APK signature library;
#  4. runs the installed udev rule on pseudo-devices (a stand-in sysfs holding the remote, the
#     bridge's serial port and two devices of others, with the USB identities the build's settings
#     name): udevadm test tags exactly the remote and the bridge "uaccess", the grant that
#     systemd-logind's rules run for that tag gives the session's user (uid 1000) their nodes,
#     and that user then opens them for reading and writing, and still not the others';
#  5. purges the package and finds nothing of it left and nothing else gone: none of its files,
#     no file that was not there before it was installed, every file that was, no process.
# The clean root (mmdebstrap from the Debian archive, then the Depends with apt) takes minutes to
# make, so it is kept in a cache folder and reused while what made it is the same (the Depends
# line, the suite, the mirrors, the recipe below), it is whole and unmodified, and the archive has
# nothing newer for it; otherwise it is made again. Each run works on a throwaway layer over it
# (overlayfs, else a copy), so that every run starts from the same clean root and the cache is
# never written by a test.
# Prints how long each step took. Needs root (chroot, mounts) and the Debian archive.
#   bash scripts/test-package.sh build/brisolt_VERSION_ARCH.deb
# BRISOLT_DEBIAN_MIRROR names another archive (default http://deb.debian.org/debian),
# BRISOLT_DEBIAN_SECURITY_MIRROR another security archive, BRISOLT_TEST_ROOT_CACHE another cache
# folder (default /var/cache/brisolt-test-root); BRISOLT_TEST_ROOT_COPY=1 copies the cached root
# instead of laying an overlay over it.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exec sudo -E bash "$0" "$@"
deb=$(realpath "$1")
suite=bookworm
mirror=${BRISOLT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${BRISOLT_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
cache=${BRISOLT_TEST_ROOT_CACHE:-/var/cache/brisolt-test-root}
name=$(dpkg-deb --field "$deb" Package)
depends=$(dpkg-deb --field "$deb" Depends)

work=$(mktemp -d /tmp/brisolt-root.XXXXXX)
root=$work/root  # where the run's root is mounted or copied
new=""           # a cached root being made, until it is complete and in its place
backend_pid=""
processes_in() {  # every process whose root is the folder $1
  local p
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ]; then echo "${p#/proc/}"; fi
  done
}
remove_tree() {  # a folder of this script's: what is mounted under it first, then its files
  local m
  findmnt -rn -o TARGET | awk -v p="$1/" 'index($0, p) == 1' | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount --lazy "$m"
  done
  # Never across into another filesystem: a mount that outlived the above is not ours to empty.
  rm -rf --one-file-system "$1"
}
cleanup() {
  set +e
  # Whatever still runs inside a root was started here: end it, by its id.
  local r
  for r in "$root" ${new:+"$new/root"}; do
    processes_in "$r" | xargs -r kill -KILL 2>/dev/null
  done
  [ -z "$new" ] || remove_tree "$new"  # a half-made cached root is never kept
  remove_tree "$work"
}
trap cleanup EXIT
# Ctrl-C, a hang-up or a kill end the script through the EXIT trap too.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
# A command in the root, with a clean environment.
clean_env=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
in_root() { chroot "$root" "${clean_env[@]}" "$@"; }
fail() { echo "test-package: $*" >&2; exit 1; }
step_start=$EPOCHREALTIME
step() {  # prints how long the step before took, to a tenth of a second
  local now=$EPOCHREALTIME us
  us=$(( 10#${now//[.,]/} - 10#${step_start//[.,]/} ))
  printf 'test-package: %-44s %4d.%d s\n' "$1" $((us / 1000000)) $((us / 100000 % 10))
  step_start=$now
}

# The clean root, made in the folder $1: Debian 12 as an installation of it has its archives,
# nothing more than apt, then the package's dependencies, so that what the package itself adds
# can be told apart, and udev and acl, the tools that run and show the udev rule. The package lists stay: a later apt-get update against them fetches only
# what changed, and says whether the archive has moved on.
make_root() {
  mmdebstrap --quiet --variant=apt "$suite" "$1" \
    "deb $mirror $suite main" "deb $mirror $suite-updates main" \
    "deb $security $suite-security main"
  step "making the Debian 12 root"
  mount -t proc proc "$1/proc"
  chroot "$1" "${clean_env[@]}" apt-get update -qq --error-on=any
  chroot "$1" "${clean_env[@]}" apt-get satisfy -y -qq --no-install-recommends "$depends" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }
  chroot "$1" "${clean_env[@]}" apt-get install -y -qq --no-install-recommends udev acl \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; return 1; }
  chroot "$1" "${clean_env[@]}" apt-get clean
  umount "$1/proc"
  step "installing the dependencies"
}
# What determines the clean root; a root made from other values is another cache entry.
key_text=$(printf '%s\n' "suite=$suite" "mirror=$mirror" "security=$security" \
  "architecture=$(dpkg --print-architecture)" "depends=$depends" \
  "maker=$(mmdebstrap --version)" "recipe=$(declare -f make_root | sha256sum | cut -d' ' -f1)")
entry=$cache/$(sha256sum <<<"$key_text" | cut -c1-16)
# Every path of a root with its kind, mode, owner, size, link and both times: a change through
# the filesystem changes at least the change time, which no program can set back.
tree_digest() {
  (cd "$1" && find . -xdev -printf '%p %y %m %U:%G %s %T@ %C@ %l\n' | LC_ALL=C sort |
    sha256sum | cut -d' ' -f1)
}
stamp_of() {  # what the stamp of the root in $1 says, as it is now
  printf '%s\n' "$key_text" "status=$(sha256sum <"$1/var/lib/dpkg/status" | cut -d' ' -f1)" \
    "tree=$(tree_digest "$1")"
}
# The stamp is written last, after the root is whole; a root whose stamp is missing or does not
# match what it holds now is not used.
cache_intact() {
  [ -f "$entry/stamp" ] && [ -d "$entry/root/var/lib/dpkg" ] &&
    [ "$(stamp_of "$entry/root")" = "$(grep -v '^made=' "$entry/stamp")" ]
}
# The run's root: the cached root under a layer of the run's own, which takes every change.
mount_root() {
  mkdir "$root" "$work/upper" "$work/layer-work"
  if [ -z "${BRISOLT_TEST_ROOT_COPY:-}" ] && mount -t overlay overlay \
    -o "lowerdir=$entry/root,upperdir=$work/upper,workdir=$work/layer-work" "$root" 2>/dev/null; then
    how="an overlay on"
  else
    cp -a --reflink=auto "$entry/root/." "$root/"
    [ -n "${BRISOLT_TEST_ROOT_COPY:-}" ] || echo "test-package: overlayfs does not mount here: copying"
    how="a copy of"
  fi
  mount -t proc proc "$root/proc"
}
unmount_root() {
  processes_in "$root" | xargs -r kill -KILL 2>/dev/null || true
  remove_tree "$root"
  rm -rf "$work/upper" "$work/layer-work"
}
# Debian's lists fetched anew in the run's root (the cache keeps its own): nothing to upgrade,
# nothing to add for the Depends, or the cached root is no longer the one a fresh start makes.
# --error-on=any: a list that could not be fetched fails the run rather than passing for current.
archive_moved_on() {
  in_root apt-get update -qq --error-on=any
  in_root apt-get --simulate dist-upgrade >"$work/simulated"
  in_root apt-get --simulate satisfy "$depends" >>"$work/simulated"
  grep -E '^(Inst|Remv|Purg) ' "$work/simulated" || true
}

# Two locks: making.lock is held alone while a run checks, makes or replaces a cached root;
# using.lock is held shared by every run for as long as it uses one, and alone by the run that
# replaces or removes one, which so waits for the runs still on it.
mkdir -p "$cache"
exec {making}>"$cache/making.lock" {using}>"$cache/using.lock"
flock "$making"
# Only the holder of making.lock makes a root: any other being-made or replaced one was left by
# a run that died.
for d in "$cache"/new.* "$cache"/old.*; do [ ! -e "$d" ] || remove_tree "$d"; done
step "waiting for the root cache"
ready=""
if cache_intact; then
  step "checking the cached root is intact"
  mount_root
  step "making the run's root"
  archive_moved_on >"$work/moved"
  step "checking the archive has nothing newer"
  if [ ! -s "$work/moved" ]; then
    ready=yes
  else
    echo "test-package: the archive has moved on since the cached root was made:" \
      "$(head -5 "$work/moved")"
    unmount_root
  fi
elif [ -e "$entry" ]; then
  echo "test-package: the cached root in $entry is incomplete or changed: making it again"
else
  echo "test-package: no cached root for this Depends, suite and mirrors: making one in $entry"
fi
if [ -z "$ready" ]; then
  new=$(mktemp -d "$cache/new.XXXXXX")
  make_root "$new/root"
  touch "$new/used"
  { stamp_of "$new/root"; echo "made=$(date -u +%FT%TZ)"; } >"$new/stamp.part"
  mv "$new/stamp.part" "$new/stamp"
  flock "$using"
  if [ -e "$entry" ]; then
    old=$(mktemp -u "$cache/old.XXXXXX")
    mv "$entry" "$old"
    remove_tree "$old"
  fi
  mv "$new" "$entry"
  new=""
  # Roots made for another Depends or other mirrors that no run used for a week.
  find "$cache" -mindepth 2 -maxdepth 2 -name used -mtime +7 -printf '%h\n' |
    while read -r d; do remove_tree "$d"; done
  step "storing the root in the cache"
  mount_root
  step "making the run's root"
fi
touch "$entry/used"
flock --shared "$using"
flock --unlock "$making"
echo "test-package: the run's root is $how $entry/root"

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
contents=/usr/lib/brisolt/BrisoltInstaller.app/Contents
backend_dir=$contents/Resources/backend/BrisoltBackend
for exe in "$contents/MacOS/BrisoltInstaller" "$backend_dir/BrisoltBackend"; do
  if in_root ldd "$exe" | grep 'not found'; then
    fail "$exe needs libraries that the package's Depends do not bring"
  fi
done

# The launcher's --help and --version, in a root with no display: an answer, status 0, nothing on
# standard error (GTK is not asked to open a display).
for option in --help --version; do
  out=$(in_root /usr/bin/brisolt "$option" 2>"$work/option.err") ||
    fail "brisolt $option ended with a failure: $(cat "$work/option.err")"
  [ -n "$out" ] && [ ! -s "$work/option.err" ] ||
    fail "brisolt $option printed \"$out\", and on standard error: $(cat "$work/option.err")"
done
echo "test-package: brisolt --version: $out"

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

# 4. The udev rule. The USB identities come from the settings of the build beside the package
# (its CMakeCache.txt), else the settings' defaults.
rules=/usr/lib/udev/rules.d/70-brisolt.rules
[ -f "$root$rules" ] || fail "$rules is not installed"
cache_file=$(dirname "$deb")/CMakeCache.txt
setting() {
  { [ -f "$cache_file" ] && sed -n "s/^$1:[A-Z]*=//p" "$cache_file"; } | grep . || echo "$2"
}
remote_vendor=$(setting BRISOLT_REMOTE_USB_VENDOR 2ca3 | tr A-F a-f)
bridge_id=$(setting BRISOLT_BRIDGE_USB_ID 303a:1001 | tr A-F a-f)
# A stand-in sysfs (udev reads a device's attributes and parents there; the variable lets it take
# a folder for sysfs, as systemd's own tests do), and a device node for each device: the null
# device's numbers, so that opening and writing it works once it is allowed, with the owner and
# mode that Debian's udev gives such nodes when no rule grants more.
find "$root/dev" -mindepth 1 | sort >"$work/dev-before"
mount -t tmpfs sysfs-standin "$root/sys"
# udev's database and logind's state, which udevadm writes and reads, on a layer of their own.
mount -t tmpfs run "$root/run"
mkdir -p "$root/sys/bus/usb" "$root/sys/class/tty"
hub=/sys/devices/pci0000:00/0000:00:14.0/usb1
sysfs_device() {  # SYSPATH SUBSYSTEM-LINK UEVENT [ATTRIBUTE=VALUE…]
  local d=$root$1 a
  mkdir -p "$d"
  ln -s "$2" "$d/subsystem"
  printf '%b' "$3" >"$d/uevent"
  shift 3
  for a in "$@"; do echo "${a#*=}" >"$d/${a%%=*}"; done
}
device_node() {  # PATH GROUP MODE
  mkdir -p "$(dirname "$root$1")"
  mknod -m "$3" "$root$1" c 1 3
  chown "root:$2" "$root$1"
}
usb_device() {  # PORT VENDOR PRODUCT DEVNUM
  sysfs_device "$hub/$1" ../../../../bus/usb \
    "MAJOR=189\nMINOR=$4\nDEVNAME=bus/usb/001/$(printf %03d "$4")\nDEVTYPE=usb_device\n" \
    "idVendor=$2" "idProduct=$3" "dev=189:$4"
  device_node "/dev/bus/usb/001/$(printf %03d "$4")" root 0664
}
serial_port() {  # PORT VENDOR PRODUCT DEVNUM N
  usb_device "$1" "$2" "$3" "$4"
  sysfs_device "$hub/$1/$1:1.0" ../../../../../bus/usb "DEVTYPE=usb_interface\nINTERFACE=2/2/1\n"
  sysfs_device "$hub/$1/$1:1.0/tty/ttyACM$5" ../../../../../../../class/tty \
    "MAJOR=166\nMINOR=$5\nDEVNAME=ttyACM$5\n" "dev=166:$5"
  device_node "/dev/ttyACM$5" dialout 0660
}
usb_device 1-1 "$remote_vendor" 0002 2          # the remote controller
usb_device 1-2 18d1 4ee7 3                      # another maker's phone
serial_port 1-3 "${bridge_id%:*}" "${bridge_id#*:}" 4 0  # the bridge board
serial_port 1-4 "${bridge_id%:*}" ffff 5 1      # the bridge maker's other product
# Each device: its path in sysfs, its node, and what the session's user must get.
devices=("$hub/1-1 /dev/bus/usb/001/002 granted" "$hub/1-2 /dev/bus/usb/001/003 refused"
         "$hub/1-3/1-3:1.0/tty/ttyACM0 /dev/ttyACM0 granted" "$hub/1-4/1-4:1.0/tty/ttyACM1 /dev/ttyACM1 refused")
operator_opens() {  # the session's user opens the node for reading and writing, and writes to it
  chroot --userspec=1000:1000 "$root" /usr/bin/env -i /bin/sh -c 'exec 3<>"$1" && printf x >&3' sh "$1" \
    2>/dev/null
}
# systemd-logind's state that its grant reads: the seat's active session belongs to uid 1000.
mkdir -p "$root/run/systemd/seats"
printf 'ACTIVE=c1\nACTIVE_UID=1000\n' >"$root/run/systemd/seats/seat0"
for device in "${devices[@]}"; do
  read -r syspath node expected <<<"$device"
  ! operator_opens "$node" || fail "uid 1000 opens $node before any rule runs"
  tags=$(in_root SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test --action=add "$syspath" 2>/dev/null |
    sed -n 's/^TAGS=//p')
  # What systemd's 73-seat-late.rules does for a device so tagged that has a node.
  case $tags in
    *:uaccess:*) in_root SYSTEMD_DEVICE_VERIFY_SYSFS=0 udevadm test-builtin uaccess "$syspath" \
                   >/dev/null 2>&1 || fail "the uaccess grant fails on $syspath" ;;
  esac
  if operator_opens "$node"; then got=granted; else got=refused; fi
  echo "test-package: udev: $syspath: tags ${tags:-none}, $node $got to uid 1000 ($(in_root getfacl -cpn "$node" 2>/dev/null | grep -c '^user:1000:') ACL entry)"
  [ "$got" = "$expected" ] || fail "$node is $got to the session's user, expected $expected"
done
umount "$root/sys" "$root/run"
# The nodes made here, and the links udevadm made for them (/dev/char/MAJOR:MINOR…).
comm -13 "$work/dev-before" <(find "$root/dev" -mindepth 1 | sort) | sort -r | xargs -r rm -rf
step "running the udev rule on pseudo-devices"

# 5. Purge, then nothing of the package is left, and nothing that was there before is gone.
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
listing >"$work/after"
left=$(comm -13 "$work/before" "$work/after")
[ -z "$left" ] || fail "left after the purge: $(echo "$left" | head -20)"
gone=$(comm -23 "$work/before" "$work/after")
[ -z "$gone" ] || fail "gone after the purge, though the package did not bring it: $(echo "$gone" | head -20)"
pids=$(processes_in "$root")
[ -z "$pids" ] || fail "processes still run in the root: $pids"
step "finding nothing of the package left"
cache_intact || fail "the run changed the cached root in $entry"
step "checking the cached root is untouched"
echo "test-package: installed, ran and purged $(basename "$deb") in a clean Debian 12 root"
