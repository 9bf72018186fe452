#!/usr/bin/env bash
# Compiles, syntax only, what only a Mac builds: the AppKit/WebKit binding (shell/macos/*.mm) with
# the shell's core, and the Apple branches of the backend's OS layer and runner. Against Debian's
# GNUstep headers, with tests/macos-sdk-gaps/ standing in for what GNUstep lacks of Apple's SDK.
#  1. GNUstep's Objective-C runtime, this machine's target: the binding and the core under
#     -Wall -Wextra -Werror with ARC and blocks;
#  2. the target x86_64-apple-macos11.0 (the oldest system the application runs on): the same
#     files, and os_posix.cpp and run.cpp with __APPLE__ set by the compiler itself and every
#     Linux-only call poisoned, under -Werror=unguarded-availability-new, so that an API newer
#     than macOS 11.0 used outside an @available check fails.
# What it cannot tell: whether the program links, and anything at run time.
#
#   tests/macos_compile_check.sh [SOURCE_DIR]        the check itself
#   tests/macos_compile_check.sh --catches SOURCE_DIR  proof that the check is live: broken copies
#                                                      (an unguarded macOS 11.3 call; an unused
#                                                      named parameter) must each fail it
set -euo pipefail

fail() {
  echo "macOS compile check: $*" >&2
  exit 1
}

check() {  # source folder
  local src=$1 gaps=$1/tests/macos-sdk-gaps
  command -v clang >/dev/null || fail "clang is missing (scripts/install-deps.sh installs it)"
  command -v gnustep-config >/dev/null ||
    fail "gnustep-config is missing (scripts/install-deps.sh installs libgnustep-gui-dev)"
  local gnustep=() flag
  # GNUstep's own headers as system headers; its build's dependency files, debug and optimisation
  # flags and warnings are not the check's.
  for flag in $(gnustep-config --objc-flags); do
    case $flag in
      -MMD | -MP | -g | -O* | -W*) ;;
      -I*) gnustep+=(-isystem "${flag#-I}") ;;
      *) gnustep+=("$flag") ;;
    esac
  done
  local common=(-fsyntax-only -std=c++20 -Wall -Wextra -Werror -I"$src" -isystem "$gaps"
    -DBRISOLT_SHELL_HOST='"updates.brisolt.example"' -DBRISOLT_SHELL_SITE_DOMAIN='"brisolt.example"')
  local objc=(-x objective-c++ -fobjc-arc -fblocks "${gnustep[@]}"
    -idirafter "$(gcc -print-file-name=include)")
  # The Apple target with this machine's C and C++ libraries: libstdc++ named explicitly, GNU
  # extensions on as g++ has them, and clang's Apple nullability spellings out of glibc's way.
  local gcc_version arch
  gcc_version=$(gcc -dumpversion) arch=$(gcc -print-multiarch)
  local apple=(-target x86_64-apple-macos11.0 -Werror=unguarded-availability-new -nostdinc++
    -isystem "/usr/include/c++/$gcc_version" -isystem "/usr/include/$arch/c++/$gcc_version"
    -isystem "/usr/include/$arch" -U__nonnull -U__nullable -D_GNU_SOURCE)
  local shell_files=("$src"/shell/macos/*.mm "$src"/shell/core/*.cpp)
  local backend_files=("$src"/backend/core/os_posix.cpp "$src"/backend/core/run.cpp)
  # The proof below compiles the binding alone.
  [ -z "${ONLY_BINDING:-}" ] || { shell_files=("$src"/shell/macos/MacPlatform.mm); backend_files=(); }
  local status=0 f
  for f in "${shell_files[@]}"; do
    clang "${common[@]}" "${objc[@]}" -fobjc-runtime=gnustep-2.0 "$f" || status=1
    clang "${common[@]}" "${objc[@]}" "${apple[@]}" "$f" || status=1
  done
  for f in "${backend_files[@]}"; do
    clang "${common[@]}" "${apple[@]}" -include "$gaps/linux-only.h" -x c++ "$f" || status=1
  done
  return $status
}

if [ "${1:-}" != --catches ]; then
  check "${1:-$(cd "$(dirname "$0")/.." && pwd)}"
  echo "macOS compile check: passed"
  exit 0
fi

src=${2:?--catches takes the source folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each fault in a copy of its own; the check must fail on it and name it.
faults=(
  "s/@available(macOS 11\.3, \*)/true/|is only available on macOS 11.3 or newer"
  "s/NSURLResponse\*, NSError\*/NSURLResponse* response, NSError* error/|unused parameter 'response'"
)
for fault in "${faults[@]}"; do
  edit=${fault%%|*} expected=${fault#*|}
  rm -rf "$work/copy"
  mkdir -p "$work/copy/tests"
  cp -r "$src/shell" "$work/copy/"
  cp -r "$src/tests/macos-sdk-gaps" "$work/copy/tests/"
  sed -i "$edit" "$work/copy/shell/macos/MacPlatform.mm"
  cmp -s "$src/shell/macos/MacPlatform.mm" "$work/copy/shell/macos/MacPlatform.mm" &&
    fail "the fault '$edit' changed nothing: the source no longer has what it breaks"
  if (ONLY_BINDING=1 check "$work/copy") >"$work/out" 2>&1; then
    fail "a copy broken with '$edit' passed"
  fi
  grep -qF "$expected" "$work/out" || { cat "$work/out" >&2; fail "no '$expected' for '$edit'"; }
  echo "caught: $expected"
done
