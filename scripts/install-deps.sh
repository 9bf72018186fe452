#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need,
# only those that are missing, in one apt-get line (as root, or through sudo). On macOS, the
# Homebrew formulae of the build and its tests instead, likewise only those that are missing.
set -euo pipefail

if [ "$(uname)" = Darwin ]; then
  # The maker's adb, Java runtime and APK signature library are build settings, not formulae
  # (README, "macOS"); a JDK compiles the verifier.
  formulae=(cmake ninja pkg-config openssl@3 curl libzip nlohmann-json googletest openjdk ccache)
  if ! command -v brew >/dev/null 2>&1; then
    echo "Homebrew is needed to install: ${formulae[*]}" >&2
    exit 1
  fi
  missing=()
  for f in "${formulae[@]}"; do
    brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "Installing: ${missing[*]}"
  brew install "${missing[@]}"
  exit 0
fi

packages=(
  # build
  cmake ninja-build g++ pkg-config libssl-dev libcurl4-openssl-dev libzip-dev nlohmann-json3-dev
  # a quicker build: the compiler cache and the mold linker (cmake/BuildSpeed.cmake)
  ccache mold
  # the sanitizer and fuzz builds of the tests
  clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl hyperfine wrk zip unzip nginx-light
  # the backend's outside tools: adb, a Java runtime and compiler, the APK signature library
  adb default-jdk-headless apksigner libapksig-java aapt android-framework-res
  # the lab's virtual USB bus for the real adb (its libusb headers)
  libusb-1.0-0-dev
  # the modules the real flashing tool (esptool) imports, for the lab's bridge tests and demo
  python3-serial python3-click python3-rich-click python3-rich python3-intelhex
  # the desktop shell and its tests under Xvfb; the page's browser tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev xvfb xauth xdotool wmctrl imagemagick
  chromium
  # the macOS binding's compile check (tests/macos_compile_check.sh): GNUstep's AppKit and
  # Foundation headers, on GCC's Objective-C runtime headers
  libgnustep-gui-dev libobjc-12-dev gcc
  # the Debian package: CPack's dpkg-shlibdeps, the checks of its desktop entry and AppStream
  # metainfo, of its hardening (devscripts' hardening-check), lintian's, its manual page's (groff),
  # and the clean Debian 12 root that scripts/test-package.sh installs it into
  dpkg-dev desktop-file-utils appstream lintian devscripts groff-base mmdebstrap
)
# Node.js and npm (for the page's browser tests) come with this kind of machine; Debian's are
# installed only where there is none.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
