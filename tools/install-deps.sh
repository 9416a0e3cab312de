#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages, when missing.
# Usage: tools/install-deps.sh [native] [windows] [wine] [display] [guest] [fuzz] [browser] [benchmark]
#   native   compiler, CMake, GoogleTest, Google Benchmark, hidapi, libacl and setfacl, nlohmann-json,
#            pytest, setuptools, wheel, pip, venv, Node.js and npm (the bindings),
#            libmosquitto, libudev, libsystemd, Boost.Program_options and
#            the mosquitto broker and clients, openssl, cpp-httplib (purlaned and its tests),
#            stress-ng (to try the test command on a busy machine)
#   windows  MinGW-w64 cross compilers (32 and 64 bit), nlohmann-json for purlane.exe
#   wine     Wine for 64-bit programs (host) and 32-bit ones (QEMU guest)
#   display  Xvfb, ImageMagick, xdotool, Wine's fonts
#   guest    QEMU, busybox, kmod, cpio for the test guest, udev for its check of the rule
#   fuzz     clang and its sanitizer runtime for the libFuzzer targets
#   browser  Chromium, for the test of purlaned's web panel (about 350 MB)
#   benchmark  the peer tools for 16C0:05DF relay boards (usbrelay, python3-usbrelay,
#            usbrelayd with paho-mqtt) and strace, for bench/cold-start (run in the test
#            guest; usbrelayd's own service is disabled: the benchmark starts it by hand)
# With no argument: all of them. Needs root (or sudo) only when something is missing.
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(native windows wine display guest fuzz browser benchmark)

want=()
for g in "${groups[@]}"; do
  case "$g" in
    native)  want+=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev libhidapi-dev libacl1-dev acl nlohmann-json3-dev python3 \
               python3-pytest python3-setuptools python3-wheel python3-pip python3-venv pypy3 pypy3-venv nodejs \
               libmosquitto-dev libudev-dev libsystemd-dev libboost-program-options-dev libcpp-httplib-dev mosquitto mosquitto-clients openssl \
               stress-ng)
             # Debian's npm; a Node.js that brings its own npm conflicts with it
             command -v npm >/dev/null || want+=(npm) ;;
    windows) want+=(g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 nlohmann-json3-dev) ;;
    wine)    want+=(wine wine64 wine32:i386) ;;
    display) want+=(xvfb imagemagick xdotool fonts-wine xauth) ;;
    guest)   want+=(qemu-system-x86 busybox-static kmod cpio udev) ;;
    fuzz)    want+=(clang libclang-rt-14-dev) ;;
    browser) want+=(chromium) ;;
    benchmark) want+=(usbrelay python3-usbrelay usbrelayd python3-paho-mqtt strace) ;;
    *) echo "install-deps: unknown group $g" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "install-deps: installing ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# usbrelayd's package enables its service, which would keep restarting against
# a broker named "mqtt": the benchmark runs it by hand in the guest instead.
if printf '%s\n' "${missing[@]}" | grep -qx usbrelayd; then
  $SUDO systemctl disable usbrelayd.service || true # works without a running systemd too
  [ -d /run/systemd/system ] && $SUDO systemctl stop usbrelayd.service || true
fi
