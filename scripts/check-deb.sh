#!/usr/bin/env bash
# Checks a Debian package of the utility on a machine that has the package's dependencies
# installed, and exits non-zero on any breach:
#   bash scripts/check-deb.sh build/brisolt_V_A.deb [BUILD_DIR]
# BUILD_DIR (package.sh gives it) is the build folder that made the package: its settings
# (CMakeCache.txt) are then what the package must carry.
#  - the file name is brisolt_VERSION_ARCH.deb, as its control fields say;
#  - the application folder is in place under /usr/lib/brisolt/ with the launcher /usr/bin/brisolt;
#  - every ELF file of the package has no RPATH or RUNPATH, and the system's dynamic loader and
#    libraries resolve all it needs (ldd): only from the system's library folders, each library
#    it names itself (NEEDED) from a package that Depends names;
#  - every symbolic link points at a file of a package that Depends names (adb, the Java
#    runtime, the APK signature library), never into a build folder;
#  - desktop-file-validate accepts the desktop entry, the icon it names is in the hicolor theme
#    (scalable and PNG), and appstreamcli accepts the AppStream metainfo;
#  - the udev rule /usr/lib/udev/rules.d/70-brisolt.rules tags the remote's USB device and the
#    bridge's serial port "uaccess", with the USB identities the build's settings name;
#  - a package that lacks the signer, the bridge files, the flashing tool or the real update relay
#    is versioned VERSION~dev;
#  - both executables are hardened as Debian's builds are (hardening-check: PIE, stack protector,
#    fortified calls, read-only relocations, BIND_NOW), and lintian reports no error.
# The macOS twin is scripts/check-bundle.sh.
set -euo pipefail
deb=$1
build_dir=${2:-}
[ -f "$deb" ] || { echo "no such package: $deb" >&2; exit 2; }
[ -z "$build_dir" ] || [ -f "$build_dir/CMakeCache.txt" ] ||
  { echo "no CMakeCache.txt in $build_dir" >&2; exit 2; }
setting() {  # a setting of the build that made the package, or $2 without one
  if [ -n "$build_dir" ]; then
    sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
  else
    printf '%s\n' "$2"
  fi
}
failures=0
fail() { echo "check-deb: $*" >&2; failures=$((failures + 1)); }

field() { dpkg-deb --field "$deb" "$1"; }
name=$(field Package) version=$(field Version) arch=$(field Architecture)
[ "$(basename "$deb")" = "${name}_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb") is not ${name}_${version}_${arch}.deb"

# The names that Depends allows, alternatives included, without version constraints.
depends=" $(field Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/:any//; s/ //g' | grep -v '^$' | tr '\n' ' ') "
echo "Depends: $(field Depends)"
# A package is allowed when Depends names it or something it provides (a virtual package).
allowed() {
  local pkg=${1%%:*} provided
  case $depends in *" $pkg "*) return 0 ;; esac
  provided=$(dpkg-query -W -f='${Provides}' "$pkg" 2>/dev/null | tr ',' '\n' | sed 's/(.*)//; s/ //g')
  for p in $provided; do case $depends in *" $p "*) return 0 ;; esac; done
  return 1
}
# The packages that own files of the system: "path<TAB>package" lines in $owners, found with one
# dpkg-query call for all of them (one call per file takes minutes), under every name that /usr
# merging gives a file.
owners=""
variants() {
  local f real
  for f in "$1" "$(readlink -f "$1")"; do
    printf '%s\n' "$f"
    case $f in /usr/*) printf '%s\n' "${f#/usr}" ;; *) printf '%s\n' "/usr$f" ;; esac
  done
}
find_owners() {  # the files, one a line, on standard input
  local files
  files=$(while IFS= read -r f; do variants "$f"; done | sort -u)
  # (dpkg-query fails when one of them has no owner: that is for the checks to say.)
  owners=$(dpkg-query -S $files 2>/dev/null | sed -n 's/^\([^:,]*\).*: \(\/.*\)$/\2\t\1/p' || true)
}
owner() {  # the package that owns a file, from $owners
  local v
  for v in $(variants "$1"); do
    awk -F '\t' -v f="$v" '$1 == f {print $2; found = 1; exit} END {exit !found}' <<<"$owners" && return 0
  done
  return 1
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

app=usr/lib/brisolt/BrisoltInstaller.app/Contents
backend=$app/Resources/backend/BrisoltBackend
for f in usr/bin/brisolt "$app/MacOS/BrisoltInstaller" "$backend/BrisoltBackend" \
         "$backend/index.html" "$backend/assets/verifier/InspectApk.class"; do
  [ -f "$root/$f" ] || fail "/$f is missing"
done
for f in usr/bin/brisolt "$app/MacOS/BrisoltInstaller" "$backend/BrisoltBackend"; do
  [ ! -f "$root/$f" ] || [ -x "$root/$f" ] || fail "/$f is not executable"
done
for f in "$backend/assets/platform-tools/adb" "$backend/assets/jre/bin/java" \
         "$backend/assets/verifier/apksigner.jar"; do
  [ -L "$root/$f" ] || fail "/$f is not a link to the system's file"
done

# Every system file the checks below ask about: link targets, loaders, resolved libraries.
elf_files=()
while IFS= read -r -d '' f; do
  [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && elf_files+=("$f")
done < <(find "$root" -type f -print0)
find_owners < <({
  find "$root" -type l -exec readlink {} \;
  for f in "${elf_files[@]}"; do
    readelf -l "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p'
    ldd "$f" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'
  done
} | sort -u)

# Symbolic links: to the files of the packages the utility runs, nowhere else.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case $target in
    /*) ;;
    *) fail "/${link#"$root"/} -> $target: a relative link"; continue ;;
  esac
  if [ ! -e "$target" ]; then
    fail "/${link#"$root"/} -> $target: no such file here"
  elif ! pkg=$(owner "$target"); then
    fail "/${link#"$root"/} -> $target: no package holds it"
  elif ! allowed "$pkg"; then
    fail "/${link#"$root"/} -> $target: in $pkg, which Depends does not name"
  fi
done < <(find "$root" -type l -print0)

# ELF files: resolved by the system alone, each library they name from a package in Depends.
elves=${#elf_files[@]}
for f in "${elf_files[@]}"; do
  rel=/${f#"$root"/}
  if readelf -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    fail "$rel has a library search path: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH' | head -1)"
  fi
  interp=$(readelf -l "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
  if [ -n "$interp" ] && { ! pkg=$(owner "$interp") || ! allowed "$pkg"; }; then
    fail "$rel: its loader $interp is not from a package that Depends names"
  fi
  needed=$(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  resolved=$(ldd "$f")
  if grep -q 'not found' <<<"$resolved"; then
    fail "$rel: $(grep 'not found' <<<"$resolved" | tr -s ' \t' ' ' | paste -sd, -)"
  fi
  while read -r lib _ path _; do
    case $path in
      /lib/*|/usr/lib/*|/lib64/*|/usr/lib64/*) ;;
      *) fail "$rel: $lib resolves outside the system's library folders ($path)"; continue ;;
    esac
    if ! pkg=$(owner "$path"); then
      fail "$rel: $lib ($path) belongs to no package"
    elif grep -qxF "$lib" <<<"$needed" && ! allowed "$pkg"; then
      fail "$rel: $lib comes from $pkg, which Depends does not name"
    fi
  done < <(grep '=>' <<<"$resolved")
done
[ "$elves" -ge 2 ] || fail "the shell and the backend are not both in the package"

# The desktop entry, its icon and the AppStream metainfo.
desktop=("$root"/usr/share/applications/*.desktop)
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
if [ ! -f "${desktop[0]}" ] || [ ! -f "${metainfo[0]}" ]; then
  fail "no desktop entry or no AppStream metainfo"
else
  desktop-file-validate "${desktop[0]}" || fail "desktop-file-validate refuses $(basename "${desktop[0]}")"
  icon=$(sed -n 's/^Icon=//p' "${desktop[0]}")
  icons=$(find "$root/usr/share/icons/hicolor" -path "*/apps/$icon.*" \( -name '*.svg' -o -name '*.png' \))
  [ -n "$icons" ] || fail "the icon $icon is not in the hicolor theme"
  appstreamcli validate --no-net --pedantic "${metainfo[0]}" ||
    fail "appstreamcli refuses $(basename "${metainfo[0]}")"

  # Every size that Debian's icon theme looks up for a window or a menu, as PNG.
  for size in 16 32 48 64 128 256; do
    [ -f "$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png" ] ||
      fail "no ${size}x${size} PNG of the icon $icon"
  done
fi

# Debian's documentation: the copyright in the machine-readable form, the changelog, the manual.
doc=$root/usr/share/doc/$name
head -1 "$doc/copyright" 2>/dev/null |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "/usr/share/doc/$name/copyright is missing or not in the machine-readable format"
[ "$(zcat "$doc/changelog.gz" 2>/dev/null | sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p')" = "$version" ] ||
  fail "/usr/share/doc/$name/changelog.gz is missing or its last entry is not $version"
man_page=$root/usr/share/man/man1/brisolt.1.gz
if [ ! -f "$man_page" ]; then
  fail "no manual page brisolt(1)"
elif ! man_errors=$(zcat "$man_page" | LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    groff -man -Tutf8 -ww -z 2>&1) || [ -n "$man_errors" ]; then
  fail "brisolt(1) has errors: $man_errors"
fi

# The udev rule: the remote's USB device and the bridge's serial port given to the user of the
# active session, with the identities the settings name (lower-case, as sysfs writes them).
rules=$root/usr/lib/udev/rules.d/70-brisolt.rules
remote_vendor=$(setting BRISOLT_REMOTE_USB_VENDOR 2ca3 | tr A-F a-f)
bridge_id=$(setting BRISOLT_BRIDGE_USB_ID 303a:1001 | tr A-F a-f)
if [ ! -f "$rules" ]; then
  fail "no udev rule /usr/lib/udev/rules.d/70-brisolt.rules"
else
  active=$(grep -v '^[[:space:]]*\(#\|$\)' "$rules")
  remote_rule="SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"$remote_vendor\", TAG+=\"uaccess\""
  bridge_rule="SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"${bridge_id%:*}\", ATTRS{idProduct}==\"${bridge_id#*:}\", TAG+=\"uaccess\""
  [ "$active" = "$remote_rule"$'\n'"$bridge_rule" ] ||
    fail "the udev rule is not the remote's vendor $remote_vendor and the bridge's $bridge_id, tagged uaccess: $active"
fi

# Complete, or marked: a package that could not do its work is never versioned as a release.
assets=$root/$backend/assets
missing=()
for f in bridge/profile.json bridge/firmware.bin bridge/partitions.bin; do
  [ -f "$assets/$f" ] || missing+=("no $f")
done
[ -x "$assets/flash-tool/esptool" ] || missing+=("no flashing tool")
backend_exe=$root/$backend/BrisoltBackend
signer=$(setting BRISOLT_SIGNER "")
if [ -n "$build_dir" ]; then
  [ -n "$signer" ] || missing+=("no signer")
  host=$(setting BRISOLT_HOST "")
  case $host in
    *.example|example|*.test|*.invalid|localhost|"") missing+=("the placeholder host $host") ;;
  esac
  [ "$(setting BRISOLT_HARDENING ON)" = ON ] || missing+=("no hardening")
  for value in $signer $host; do
    grep -aqF "$value" "$backend_exe" || fail "the backend does not carry the setting $value"
  done
else
  # Without the build's settings: a signer is 64 lower-case hexadecimal digits in the backend.
  strings -n 64 "$backend_exe" | grep -Eqx '[0-9a-f]{64}' || missing+=("no signer")
fi
case $version in
  *~dev)
    echo "check-deb: a development package ($version): ${missing[*]:-nothing missing}" ;;
  *)
    [ ${#missing[@]} -eq 0 ] ||
      fail "version $version is a release's, but the package has ${missing[*]}: it must be ${version}~dev" ;;
esac

# Hardened as Debian builds are, and lintian's view. The code is compiled with -fcf-protection,
# but control flow integrity (IBT, SHSTK) is a property of the whole link, and Debian 12's C
# start files (crt1.o, crti.o) carry none: no executable linked on Debian 12 has it, Debian's
# own /usr/bin/ls included. So that one is not asked for.
for f in "${elf_files[@]}"; do
  hardened=$(hardening-check --quiet --nocfprotection "$f" 2>&1) ||
    fail "/${f#"$root"/} is not hardened: $(tr -s ' \n\t' ' ' <<<"$hardened")"
done
lintian_out=$(lintian --no-cfg --fail-on none "$deb" 2>&1 | grep -v '^running with root privileges')
[ -z "$lintian_out" ] || echo "$lintian_out" | sed 's/^/check-deb: lintian: /'
if grep -q '^E: ' <<<"$lintian_out"; then
  fail "lintian reports errors: $(grep -c '^E: ' <<<"$lintian_out")"
fi

if [ "$failures" -gt 0 ]; then
  echo "check-deb: $failures breach(es) in $deb" >&2
  exit 1
fi
echo "check-deb: $deb is sound ($elves ELF files)"
