#!/bin/sh
# run-odrin.sh [<build-dir> <wine-loader> [screenshot.png]]
#
# With no arguments (the README's main job): installs what is missing, builds
# Odrin and the virtual module's Purlane.dll for 32-bit Windows when this
# machine runs 32-bit programs (else for 64-bit Windows, under wine64) in
# build/win32 or build/win64, and runs it as below.
#
# Starts Odrin from <build-dir> under Wine against the virtual module (the
# PurlaneVirtual build of Purlane.dll from <build-dir>/virtual), and saves a
# screenshot of the screen once its window is up (default
# <build-dir>/odrin-demo/odrin.png).
#
# With DISPLAY set, Odrin opens on that display and runs until you close it.
# Without it, a virtual display (Xvfb) is started; Odrin is closed again after
# the screenshot.
#
#   <wine-loader>  /usr/lib/wine/wine64 for an x86_64 build, wine for i686.
# Environment (optional): ODRIN_WINEPREFIX (default <build-dir>/odrin-demo/
# wineprefix, created on first use), WINEARCH, WINESERVER,
# PURLANE_VIRTUAL_MODULE (the module's state file as a Windows path; default
# <build-dir>/odrin-demo/module.txt, created plugged in with both relays off).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -eq 0 ]; then
    "$ROOT/tools/install-deps.sh" native windows wine display || exit 1
    # A kernel without 32-bit support refuses the 32-bit loader outright.
    if /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
        set -- "$ROOT/build/win32" wine "$ROOT/cmake/mingw-i686.cmake"
    else
        echo "this machine cannot run 32-bit programs: using the 64-bit build under wine64"
        set -- "$ROOT/build/win64" /usr/lib/wine/wine64 "$ROOT/cmake/mingw-x86_64.cmake"
    fi
    echo "building Odrin in $1 ..."
    cmake -S "$ROOT" -B "$1" -DCMAKE_TOOLCHAIN_FILE="$3" >/dev/null &&
        cmake --build "$1" -j"$(nproc)" --target Odrin PurlaneVirtual >/dev/null || exit 1
    set -- "$1" "$2"
fi

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 <build-dir> <wine-loader> [screenshot.png]" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
WINE=$2
DEMO=$BUILD/odrin-demo
SHOT=${3:-$DEMO/odrin.png}

ODRIN=$BUILD/relay-panel/Odrin.exe
VDLL=$BUILD/virtual/Purlane.dll
for f in "$ODRIN" "$VDLL"; do
    [ -f "$f" ] || { echo "missing $f (build the targets Odrin and PurlaneVirtual)" >&2; exit 2; }
done

mkdir -p "$DEMO"
. "$ROOT/tools/wine-session.sh"
wine_session_start "$WINE" "${ODRIN_WINEPREFIX:-$DEMO/wineprefix}"

# Odrin beside the virtual module's library.
cp "$ODRIN" "$VDLL" "$DEMO/"
if [ -z "${PURLANE_VIRTUAL_MODULE:-}" ]; then
    [ -f "$DEMO/module.txt" ] || printf 'plugged=1\nrelay1=0\nrelay2=0\n' >"$DEMO/module.txt"
    PURLANE_VIRTUAL_MODULE=$(winpath "$DEMO/module.txt")
fi
export PURLANE_VIRTUAL_MODULE
printf "virtual module state: %s\n" "$PURLANE_VIRTUAL_MODULE"

cd "$DEMO" || exit 2
if [ -n "$XVFB_PID" ]; then LIMIT=60; else LIMIT=86400; fi
wine_run "$LIMIT" Odrin.exe >"$DEMO/odrin.log" 2>&1 &
ODRIN_PID=$!

# Wait for the window, then take the picture.
i=0
until xdotool search --name '^Odrin' >/dev/null 2>&1; do
    i=$((i + 1))
    if [ $i -gt 300 ] || ! kill -0 "$ODRIN_PID" 2>/dev/null; then
        echo "Odrin's window did not appear; see $DEMO/odrin.log" >&2
        exit 1
    fi
    sleep 0.1
done
sleep 1
import -window root "$SHOT" && echo "screenshot: $SHOT"

if [ -n "$XVFB_PID" ]; then
    exit 0 # cleanup closes Odrin and the virtual display
fi
echo "Odrin runs on $DISPLAY; close its window to end."
wait "$ODRIN_PID"
