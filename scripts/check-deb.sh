#!/usr/bin/env bash
# Checks a Debian package of the utility (bash scripts/check-deb.sh build/brisolt_V_A.deb) on a
# machine that has the package's dependencies installed, and exits non-zero on any breach:
#  - the file name is brisolt_VERSION_ARCH.deb, as its control fields say;
#  - the application folder is in place under /opt/brisolt/ with the launcher /usr/bin/brisolt;
#  - every ELF file of the package has no RPATH or RUNPATH, and the system's dynamic loader and
#    libraries resolve all it needs (ldd): only from the system's library folders, each library
#    it names itself (NEEDED) from a package that Depends names;
#  - every symbolic link points at a file of a package that Depends names (adb, the Java
#    runtime, the APK signature library), never into a build folder;
#  - desktop-file-validate accepts the desktop entry, the icon it names is in the hicolor theme,
#    and appstreamcli accepts the AppStream metainfo.
# The macOS twin is scripts/check-bundle.sh.
set -euo pipefail
deb=$1
[ -f "$deb" ] || { echo "no such package: $deb" >&2; exit 2; }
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

app=opt/brisolt/BrisoltInstaller.app/Contents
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
fi

if [ "$failures" -gt 0 ]; then
  echo "check-deb: $failures breach(es) in $deb" >&2
  exit 1
fi
echo "check-deb: $deb is sound ($elves ELF files)"
