#!/bin/bash
# Smoke test of the test guest: boots it, prepares 32-bit Wine, runs a 32-bit
# Windows program that prints to the console and lists HID interfaces through
# SetupAPI, shows a message box on Xvfb and takes a screenshot of it.
#
#   selftest.sh [--fresh-prefix]
#
#   --fresh-prefix   delete the cached Wine prefix first (times its creation)
#
# Builds into and keeps results in $PURLANE_GUEST_BUILD (default
# <repo>/build-guest): selftest/selftest.exe, hid.txt, gui.txt,
# screenshot.png. Exits 0 when every check passed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${PURLANE_GUEST_BUILD:-$repo/build-guest}
out=$build/selftest

if [ "${1:-}" = --fresh-prefix ]; then
    rm -rf "${PURLANE_WINEPREFIX:-$build/wineprefix32}"
elif [ $# -gt 0 ]; then
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"
    exit 2
fi

echo "[selftest] host packages"
"$here/ensure-packages.sh" gcc-mingw-w64-i686 wine wine32:i386 fonts-wine xvfb imagemagick

echo "[selftest] building selftest.exe"
mkdir -p "$out"
rm -f "$out"/{hid.txt,gui.txt,screenshot.png}
i686-w64-mingw32-gcc -Wall -Wextra -Werror -O2 -static-libgcc \
    -o "$out/selftest.exe" "$here/selftest/selftest.c" -lsetupapi

echo "[selftest] running in the guest"
"$here/run-in-guest.sh" --writable "$build" --timeout 1500 \
    ${PURLANE_WINEPREFIX:+--env "PURLANE_WINEPREFIX=$PURLANE_WINEPREFIX"} \
    -- bash "$here/selftest/in-guest.sh" "$out"

# The screenshot must be the whole virtual screen with more on it than a
# plain background.
size=$(identify -format '%wx%h' "$out/screenshot.png")
colours=$(identify -format '%k' "$out/screenshot.png")
echo "[selftest] screenshot $out/screenshot.png: $size, $colours colours"
[ "$size" = 1024x768 ] && [ "$colours" -gt 8 ] || {
    echo "[selftest] the screenshot does not show the message box" >&2
    exit 1
}
grep -q '^message box closed with 1' "$out/gui.txt" || {
    echo "[selftest] the message box was not closed with OK" >&2
    exit 1
}
echo "[selftest] passed"
