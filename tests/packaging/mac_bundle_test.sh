#!/usr/bin/env bash
# The macOS bundle's fix-up (cmake/MacBundleFixup.cmake) and its check (scripts/check-bundle.sh),
# run on Linux over fake Mach-O files through stand-ins for Apple's tools (macho_tools.sh): a
# backend that links "Homebrew" libraries by absolute path and through a build run path, a
# Java runtime whose libraries refer to each other inside the bundle.
#   bash tests/packaging/mac_bundle_test.sh SOURCE_DIR
# The cases run side by side, each in a folder of its own.
#
# The stand-ins are called some 320 times (about 8 per Mach-O file per fix-up or check: otool
# -hv, -l, -D, -L, vtool, install_name_tool, codesign). Written in Python and started through
# "#!/usr/bin/env python3", each call went through pyenv's shim (a bash script running "pyenv
# exec") and Python's site start-up: 0.39 s a call, 127 s of the test's 134 s. Now plain bash,
# started by this bash itself: about 0.015 s a call.
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The stand-ins' text under a first line naming this bash, not "env bash" (same line numbers).
{ printf '#!%s\n' "$BASH"; tail -n +2 "$src/tests/packaging/macho_tools.sh"; } >"$work/macho_tools.sh"
chmod +x "$work/macho_tools.sh"
for t in otool install_name_tool vtool lipo codesign plutil uname; do
  ln -s "$work/macho_tools.sh" "$work/bin/$t"
done
export PATH="$work/bin:$PATH"
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

macho() {  # path, then its load commands
  local f=$1
  shift
  [ -d "${f%/*}" ] || mkdir -p "${f%/*}"
  { printf '\317\372\355\376\n'; printf '%s\n' "$@"; } >"$f"
}
# Each case works in $dir (its bundle, its "Homebrew", its log, its output), shown as W.
# A bundle as the build folder holds it; $1: the minimum version of the "Homebrew" curl.
make_bundle() {
  brew=$dir/homebrew
  rm -rf "$dir/app" "$brew" "$MACHO_LOG"
  local app=$dir/app/BrisoltInstaller.app/Contents
  local backend=$app/Resources/backend/BrisoltBackend
  macho "$app/MacOS/BrisoltInstaller" "type EXECUTE" "dep /usr/lib/libSystem.B.dylib" \
    "dep /System/Library/Frameworks/AppKit.framework/Versions/C/AppKit" "minos 11.0"
  macho "$backend/BrisoltBackend" "type EXECUTE" "dep $brew/opt/curl/lib/libcurl.4.dylib" \
    "dep $brew/opt/openssl@3/lib/libcrypto.3.dylib" "dep @rpath/libzip.5.dylib" \
    "dep /usr/lib/libc++.1.dylib" "rpath $brew/opt/libzip/lib" "minos 11.0"
  macho "$backend/assets/jre/bin/java" "type EXECUTE" "dep @rpath/libjli.dylib" \
    "rpath @executable_path/../lib" "minos 11.0"
  macho "$backend/assets/jre/lib/libjli.dylib" "type DYLIB" "id @rpath/libjli.dylib" "minos 11.0"
  macho "$backend/assets/flash-tool/esptool" "type EXECUTE" "dep /usr/lib/libSystem.B.dylib" "minos 11.0"
  echo icns >"$app/Resources/Brisolt.icns"
  # A Java class file begins with the universal-file magic; it is no Mach-O file.
  mkdir -p "$backend/assets/verifier"
  printf '\312\376\272\276\000\000\000\075' >"$backend/assets/verifier/InspectApk.class"
  echo '<plist/>' >"$app/Info.plist"
  macho "$brew/opt/curl/lib/libcurl.4.dylib" "type DYLIB" "id $brew/opt/curl/lib/libcurl.4.dylib" \
    "dep $brew/opt/openssl@3/lib/libssl.3.dylib" "dep $brew/Cellar/openssl@3/3.4/lib/libcrypto.3.dylib" \
    "minos $1"
  macho "$brew/Cellar/openssl@3/3.4/lib/libssl.3.dylib" "type DYLIB" \
    "id $brew/opt/openssl@3/lib/libssl.3.dylib" "dep $brew/opt/openssl@3/lib/libcrypto.3.dylib" "minos 11.0"
  macho "$brew/Cellar/openssl@3/3.4/lib/libcrypto.3.dylib" "type DYLIB" \
    "id $brew/opt/openssl@3/lib/libcrypto.3.dylib" "minos 11.0"
  mkdir -p "$brew/opt/openssl@3"
  ln -s ../../Cellar/openssl@3/3.4/lib "$brew/opt/openssl@3/lib"
  macho "$brew/opt/libzip/lib/libzip.5.dylib" "type DYLIB" "id @rpath/libzip.5.dylib" "minos 11.0"
}
fixup() {  # target, identity; the fix-up's output in $dir/out
  cmake -DBRISOLT_BUNDLE="$dir/app/BrisoltInstaller.app" -DBRISOLT_DEPLOYMENT_TARGET="$1" \
    -DBRISOLT_CODESIGN_IDENTITY="$2" -DBRISOLT_JRE_ENTITLEMENTS=/jre.entitlements \
    -DBRISOLT_FLASH_TOOL_ENTITLEMENTS=/flash-tool.entitlements \
    -DCMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM=macos+macho \
    -DCMAKE_GET_RUNTIME_DEPENDENCIES_TOOL=otool \
    -DCMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND="$work/bin/otool" \
    -P "$src/cmake/MacBundleFixup.cmake" >"$dir/out" 2>&1
}
check() {  # the check's output in $1
  bash "$src/scripts/check-bundle.sh" "$dir/app/BrisoltInstaller.app" >"$1" 2>&1
}
commands() { tail -n +2 "$1" | sed "s#$dir#W#g" | sort | paste -sd '|' -; }

# 1. The build folder's bundle breaks every rule of the check.
case_check_refuses_build_bundle() {
  make_bundle 11.0
  MACHO_DECLARED=11.0 check "$dir/out" && fail "check-bundle accepted a bundle that loads from Homebrew"
  for breach in "run path W/homebrew/opt/libzip/lib is outside the bundle" \
                "loads W/homebrew/opt/curl/lib/libcurl.4.dylib from outside the bundle" \
                "@rpath/libzip.5.dylib reaches no file of the bundle"; do
    sed "s#$dir#W#g" "$dir/out" | grep -qF "$breach" || fail "check-bundle did not say: $breach"
  done
}

# 2. Fixed up, ad hoc: four libraries copied in, every reference rewritten, signed inside out.
case_fixup_ad_hoc() {
  make_bundle 12.0
  if ! fixup 12.0 ""; then
    fail "the fix-up failed: $(cat "$dir/out")"
    return
  fi
  local app=$dir/app/BrisoltInstaller.app/Contents got signed
  [ "$(ls "$app/Frameworks" | paste -sd ' ' -)" = "libcrypto.3.dylib libcurl.4.dylib libssl.3.dylib libzip.5.dylib" ] ||
    fail "Frameworks holds: $(ls "$app/Frameworks")"
  got=$(commands "$app/Resources/backend/BrisoltBackend/BrisoltBackend")
  [ "$got" = "dep /usr/lib/libc++.1.dylib|dep @rpath/libcrypto.3.dylib|dep @rpath/libcurl.4.dylib|dep @rpath/libzip.5.dylib|minos 11.0|rpath @loader_path/../../../Frameworks|type EXECUTE" ] ||
    fail "the backend's load commands: $got"
  got=$(commands "$app/Frameworks/libcurl.4.dylib")
  [ "$got" = "dep @rpath/libcrypto.3.dylib|dep @rpath/libssl.3.dylib|id @rpath/libcurl.4.dylib|minos 12.0|rpath @loader_path|type DYLIB" ] ||
    fail "libcurl's load commands: $got"
  got=$(commands "$app/Resources/backend/BrisoltBackend/assets/jre/bin/java")
  [ "$got" = "dep @rpath/libjli.dylib|minos 11.0|rpath @executable_path/../lib|type EXECUTE" ] ||
    fail "the Java launcher was changed: $got"
  grep -qx "plutil -replace LSMinimumSystemVersion -string 12.0 $app/Info.plist" "$MACHO_LOG" ||
    fail "LSMinimumSystemVersion was not set to 12.0"
  signed=$(grep '^codesign --force' "$MACHO_LOG" | sed "s#$dir#W#g")
  [ "$(wc -l <<<"$signed")" -eq 9 ] || fail "not every Mach-O file signed once: $signed"
  [ "$(tail -1 <<<"$signed")" = "codesign --force --sign - W/app/BrisoltInstaller.app" ] ||
    fail "the bundle was not signed last: $signed"
  grep -q -- '--options runtime\|--entitlements' <<<"$signed" && fail "an ad hoc signature with the hardened runtime"
  tail -1 "$MACHO_LOG" | grep -q '^codesign --verify --deep --strict' || fail "the signature was not verified"
  # The two checks only read the fixed-up bundle: side by side.
  MACHO_DECLARED=12.0 check "$dir/out12" &
  local sound=$!
  MACHO_DECLARED=11.0 check "$dir/out11" &
  local low=$!
  wait "$sound" || fail "check-bundle refused the fixed-up bundle: $(cat "$dir/out12")"
  wait "$low" && fail "check-bundle accepted LSMinimumSystemVersion 11.0 under a 12.0 library"
  return 0
}

# 3. With an identity: the hardened runtime and a timestamp; the Java launcher's entitlements.
case_fixup_identity() {
  make_bundle 11.0
  fixup 11.0 "Developer ID Application: Brisolt" || fail "the fix-up with an identity failed: $(cat "$dir/out")"
  grep -q "^codesign --force --sign Developer ID Application: Brisolt --options runtime --timestamp --entitlements /jre.entitlements .*/assets/jre/bin/java$" "$MACHO_LOG" ||
    fail "the Java launcher was not signed with its entitlements"
  grep -q "^codesign --force --sign Developer ID Application: Brisolt --options runtime --timestamp --entitlements /flash-tool.entitlements .*/assets/flash-tool/esptool$" "$MACHO_LOG" ||
    fail "the flashing tool was not signed with its entitlements"
  [ "$(grep -c -- '--entitlements' "$MACHO_LOG")" -eq 2 ] ||
    fail "entitlements given to more than the Java launcher and the flashing tool"
  # What codesign shows of such a signature, and of one without the runtime flag or the timestamp.
  local hardened='Authority=Developer ID Application: Brisolt\nTimestamp=17 Dec 2026 at 01:00:00\nCodeDirectory v=20500 size=300 flags=0x10000(runtime) hashes=4+7 location=embedded'
  MACHO_DECLARED=11.0 MACHO_SIGNATURE=$hardened check "$dir/out-hardened" ||
    fail "check-bundle refused a hardened, timestamped signature: $(cat "$dir/out-hardened")"
  MACHO_DECLARED=11.0 MACHO_SIGNATURE=${hardened/flags=0x10000(runtime)/flags=0x0(none)} check "$dir/out-plain" &&
    fail "check-bundle accepted a signature without the hardened runtime"
  grep -q "no hardened runtime flag" "$dir/out-plain" || fail "check-bundle did not name the missing runtime flag"
  MACHO_DECLARED=11.0 MACHO_SIGNATURE=${hardened/Timestamp=/Signed Time=} check "$dir/out-untimed" &&
    fail "check-bundle accepted a signature without a secure timestamp"
  grep -q "no secure timestamp" "$dir/out-untimed" || fail "check-bundle did not name the missing timestamp"
  return 0
}

# 4. Refusals: a library newer than the deployment target, a link out of the bundle, a library
# that cannot be found.
case_refuses_newer_library() {
  make_bundle 13.0
  fixup 12.0 "" && fail "the fix-up accepted a library for macOS 13.0 under a 12.0 target"
  grep -q "libcurl.4.dylib (13.0)" "$dir/out" || fail "the fix-up did not name the library above the target"
}
case_refuses_link_out() {
  make_bundle 11.0
  ln -s /usr/bin/java "$dir/app/BrisoltInstaller.app/Contents/Resources/backend/BrisoltBackend/assets/jre/bin/java2"
  fixup 11.0 "" && fail "the fix-up accepted a link out of the bundle"
  grep -q "links out of the bundle" "$dir/out" || fail "the fix-up did not name the link: $(cat "$dir/out")"
}
case_refuses_missing_library() {
  make_bundle 11.0
  rm "$brew/opt/libzip/lib/libzip.5.dylib"
  fixup 11.0 "" && fail "the fix-up accepted a library it cannot find"
  grep -q "cannot be found: @rpath/libzip.5.dylib" "$dir/out" || fail "the fix-up did not name the missing library: $(cat "$dir/out")"
}

# 5. The check refuses a Mach-O file without the architecture Info.plist states, and a bundle
# without its icon.
case_check_refuses_other_arch_and_no_icon() {
  make_bundle 11.0
  fixup 11.0 "" || fail "the fix-up failed: $(cat "$dir/out")"
  local jli=$dir/app/BrisoltInstaller.app/Contents/Resources/backend/BrisoltBackend/assets/jre/lib/libjli.dylib
  echo "arch x86_64" >>"$jli"
  rm "$dir/app/BrisoltInstaller.app/Contents/Resources/Brisolt.icns"
  MACHO_DECLARED=11.0 check "$dir/out" && fail "check-bundle accepted an x86_64-only library in an arm64 bundle"
  grep -q "libjli.dylib holds no arm64 code" "$dir/out" || fail "check-bundle did not name the library: $(cat "$dir/out")"
  grep -q "no icon" "$dir/out" || fail "check-bundle did not miss the icon"
}

# Every case at once, each in a subshell of its own (set -e holds there: an unforeseen failure
# ends the case, and fails it); what a case said is shown after it ends, in the cases' order.
cases=(case_check_refuses_build_bundle case_fixup_ad_hoc case_fixup_identity case_refuses_newer_library
       case_refuses_link_out case_refuses_missing_library case_check_refuses_other_arch_and_no_icon)
pids=()
for c in "${cases[@]}"; do
  (
    dir=$work/$c
    mkdir "$dir"
    export MACHO_LOG=$dir/log
    failures=0
    "$c"
    [ "$failures" -eq 0 ]
  ) >"$work/$c.said" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!cases[@]}"; do
  if wait "${pids[$i]}"; then
    cat "$work/${cases[$i]}.said" >&2
  else
    { cat "$work/${cases[$i]}.said"; echo "FAIL: ${cases[$i]}"; } >&2
    failed=$((failed + 1))
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "mac_bundle_test: all cases passed"
