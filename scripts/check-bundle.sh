#!/usr/bin/env bash
# Checks a built macOS application, and the disk image that holds it once notarised, on a Mac,
# and exits non-zero on any breach:
#   bash scripts/check-bundle.sh dist/BrisoltInstaller.app [build/Brisolt-V-ARCH.dmg]
#  1. every Mach-O file loads only from /usr/lib, /System/Library or the bundle: each library it
#     names is a system one or an @executable_path/@loader_path/@rpath name that reaches a file
#     of the bundle; its run paths are all inside the bundle; no link leads out of the bundle;
#  2. the bundle's signature, and each Mach-O file's, is valid (codesign --verify --strict, the
#     bundle with --deep);
#  3. LSMinimumSystemVersion is the highest minimum macOS version of the Mach-O files (vtool);
#  4. every Mach-O file holds each architecture that Info.plist states (LSArchitecturePriority,
#     read with lipo), and the icon that CFBundleIconFile names is in Contents/Resources;
#  5. signed with an identity (not ad hoc): each Mach-O file and the bundle carry the hardened
#     runtime flag and a secure timestamp (codesign -d); signed ad hoc, it says that Gatekeeper
#     will refuse the first open;
#  6. given the disk image: the image is validly signed with an identity and, where the tools
#     exist, Gatekeeper accepts it and the application (spctl --assess) and its stapled
#     notarisation ticket is valid (stapler validate).
# The Linux twin is scripts/check-deb.sh. Written for macOS's own bash 3.2.
set -euo pipefail
app=${1%/}
dmg=${2:-}
[ -d "$app/Contents" ] || { echo "not an application bundle: $app" >&2; exit 2; }
[ "$(uname)" = Darwin ] || { echo "check-bundle.sh runs on macOS (otool, codesign, vtool)" >&2; exit 2; }
bundle=$(cd "$app" && pwd -P)
failures=0
fail() { echo "check-bundle: $*" >&2; failures=$((failures + 1)); }
inside() {  # whether a path, links resolved, lies inside the bundle
  local real
  real=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)/$(basename "$1") || return 1
  [ -e "$real" ] || return 1
  case $real in "$bundle"/*) return 0 ;; *) return 1 ;; esac
}
version_gt() {  # whether dotted version $1 is above $2
  local IFS=.
  local -a a=($1) b=($2)
  local i
  for i in 0 1 2; do
    [ "${a[i]:-0}" -gt "${b[i]:-0}" ] && return 0
    [ "${a[i]:-0}" -lt "${b[i]:-0}" ] && return 1
  done
  return 1
}
is_macho() {
  local magic
  magic=$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')
  case $magic in
    feedface*|cefaedfe*|feedfacf*|cffaedfe*) return 0 ;;
    # A universal file, not a Java class file (whose version, 45 or more, stands there).
    cafebabe*) [ $((16#${magic:8:8})) -lt 45 ] ;;
    *) return 1 ;;
  esac
}

# Links.
while IFS= read -r -d '' link; do
  inside "$link" || fail "${link#"$bundle"/} links out of the bundle, to $(readlink "$link")"
done < <(find "$bundle" -type l -print0)

machos=()
while IFS= read -r -d '' f; do
  is_macho "$f" && machos+=("$f")
done < <(find "$bundle" -type f -print0)
[ ${#machos[@]} -gt 0 ] || fail "no Mach-O file in the bundle"
names=$(for f in "${machos[@]}"; do basename "$f"; done)

needed=0
for f in "${machos[@]}"; do
  rel=${f#"$bundle"/}
  dir=$(dirname "$f")
  # 1. Run paths, then the libraries it loads.
  rpaths=$(otool -l "$f" | awk '/cmd LC_RPATH/ {getline; getline; print $2}' | sort -u)
  for rp in $rpaths; do
    case $rp in
      @loader_path*|@executable_path*) inside "${dir}${rp#@*_path}/." ||
        fail "$rel: run path $rp leads out of the bundle" ;;
      *) fail "$rel: run path $rp is outside the bundle" ;;
    esac
  done
  own=$(otool -D "$f" | tail -n +2)
  while IFS= read -r dep; do
    [ -n "$dep" ] || continue
    grep -qxF "$dep" <<<"$own" && continue
    case $dep in
      /usr/lib/*|/System/Library/*) continue ;;
      @executable_path/*|@loader_path/*) inside "$dir/${dep#*/}" ||
        fail "$rel: $dep is not a file of the bundle" ;;
      @rpath/*)
        found=no
        for rp in $rpaths; do
          inside "${dir}${rp#@*_path}/${dep#@rpath/}" && found=yes
        done
        # Else a library of the bundle that the loading program has already loaded.
        [ $found = yes ] || grep -qxF "${dep#@rpath/}" <<<"$names" ||
          fail "$rel: $dep reaches no file of the bundle" ;;
      *) fail "$rel: loads $dep from outside the bundle" ;;
    esac
  done < <(otool -L "$f" | sed -n 's/^[[:space:]]*\(.*\) (compatibility version.*/\1/p' | sort -u)
  # 2. Its own signature.
  codesign --verify --strict "$f" 2>/dev/null || fail "$rel: not validly signed"
  # 3. Its minimum macOS version.
  # LC_BUILD_VERSION's "minos", or the older LC_VERSION_MIN_MACOSX's "version" (not the version
  # of a build tool listed under LC_BUILD_VERSION); one per architecture of a universal file.
  mins=$(vtool -show-build "$f" | awk '$1 == "cmd" {cmd = $2}
    (cmd == "LC_BUILD_VERSION" && $1 == "minos") || (cmd == "LC_VERSION_MIN_MACOSX" && $1 == "version") {print $2}')
  [ -n "$mins" ] || fail "$rel records no minimum macOS version"
  for v in $mins; do
    version_gt "$v" "$needed" && needed=$v
  done
done

codesign --verify --deep --strict --verbose=2 "$bundle" || fail "the bundle's signature is not valid"
declared=$(plutil -extract LSMinimumSystemVersion raw "$bundle/Contents/Info.plist")
if version_gt "$needed" "$declared"; then
  fail "LSMinimumSystemVersion is $declared, but a Mach-O file needs macOS $needed"
elif version_gt "$declared" "$needed"; then
  fail "LSMinimumSystemVersion is $declared, above the $needed the Mach-O files need"
fi

# 4. The architectures, and the icon.
info=$bundle/Contents/Info.plist
stated=$(plutil -extract LSArchitecturePriority json -o - "$info" 2>/dev/null | tr -d '[]" \n' | tr ',' ' ')
[ -n "$stated" ] || fail "Info.plist states no architecture (LSArchitecturePriority)"
for f in "${machos[@]}"; do
  held=" $(lipo -archs "$f" 2>/dev/null) "
  for arch in $stated; do
    case $held in *" $arch "*) ;; *) fail "${f#"$bundle"/} holds no $arch code (lipo: $held)" ;; esac
  done
done
icon=$(plutil -extract CFBundleIconFile raw "$info" 2>/dev/null || true)
[ -n "$icon" ] && [ -f "$bundle/Contents/Resources/${icon%.icns}.icns" ] ||
  fail "no icon: CFBundleIconFile is \"$icon\""

# 5. How it is signed: the hardened runtime and a secure timestamp on everything, with an identity.
signature=$(codesign -d --verbose=4 "$bundle" 2>&1 || true)
if grep -q '^Signature=adhoc' <<<"$signature"; then
  echo "check-bundle: signed ad hoc: Gatekeeper refuses its first open until the operator allows it"
else
  for f in "${machos[@]}" "$bundle"; do
    details=$(codesign -d --verbose=4 "$f" 2>&1 || true)
    grep -Eq '^CodeDirectory .*flags=0x[0-9a-f]*\([^)]*runtime' <<<"$details" ||
      fail "${f#"$bundle"/}: no hardened runtime flag"
    grep -q '^Timestamp=' <<<"$details" || fail "${f#"$bundle"/}: no secure timestamp"
  done
fi

# 6. The disk image, and what Gatekeeper says of it and of the application.
if [ -n "$dmg" ]; then
  codesign --verify --strict "$dmg" 2>/dev/null || fail "$dmg: not validly signed"
  codesign -d --verbose=4 "$dmg" 2>&1 | grep -q '^Authority=Developer ID Application' ||
    fail "$dmg: not signed with a Developer ID Application identity"
  if command -v spctl >/dev/null 2>&1; then
    spctl --assess --type open --context context:primary-signature --verbose=2 "$dmg" ||
      fail "$dmg: Gatekeeper refuses the image"
    spctl --assess --type execute --verbose=2 "$bundle" || fail "Gatekeeper refuses the application"
  fi
  if command -v xcrun >/dev/null 2>&1 && xcrun --find stapler >/dev/null 2>&1; then
    xcrun stapler validate "$dmg" || fail "$dmg: no valid notarisation ticket stapled"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "check-bundle: $failures breach(es) in $app" >&2
  exit 1
fi
echo "check-bundle: $app is sound (${#machos[@]} Mach-O files, $stated, macOS $declared and later)"
