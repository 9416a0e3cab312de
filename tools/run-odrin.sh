#!/bin/sh
# run-odrin.sh [<build-dir> <wine-loader> [screenshot.png]]
#
# With no arguments (the README's main job): installs what is missing, builds
# Odrin and the virtual module's Purlane.dll for 32-bit Windows when this
# machine runs 32-bit programs (else for 64-bit Windows, under wine64) in
# build/win32 or build/win64, and purlane-vm for this machine in build/native,
# and runs it as below.
#
# Starts Odrin from <build-dir> under Wine against the virtual module (the
# PurlaneVirtual build of Purlane.dll from <build-dir>/virtual), clicks
# Connect, and once the dialog says it is connected saves a picture of its
# window (default <build-dir>/odrin-demo/odrin.png). Prints the purlane-vm
# command that changes the module while Odrin runs.
#
# With DISPLAY set, Odrin opens on that display and runs until you close it.
# Without it, a virtual display (Xvfb) is started; Odrin is closed again after
# the screenshot.
#
#   <wine-loader>  /usr/lib/wine/wine64 for an x86_64 build, wine for i686.
# Environment (optional): ODRIN_WINEPREFIX (default <build-dir>/odrin-demo/
# wineprefix, created on first use), WINEARCH, WINESERVER,
# PURLANE_VIRTUAL_MODULE (the module's state file, a path on this machine;
# default <build-dir>/odrin-demo/module.txt, created plugged in with both
# relays off), PURLANE_VM (purlane-vm for this machine; default
# build/native/cli/purlane-vm).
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
    echo "building purlane-vm in $ROOT/build/native ..."
    cmake -S "$ROOT" -B "$ROOT/build/native" >/dev/null &&
        cmake --build "$ROOT/build/native" -j"$(nproc)" --target purlane-vm >/dev/null || exit 1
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

# Odrin beside the virtual module's library; the state file is handed to it
# as a Windows path, to the user as this machine's.
cp "$ODRIN" "$VDLL" "$DEMO/"
STATE=${PURLANE_VIRTUAL_MODULE:-$DEMO/module.txt}
case $STATE in /*) ;; *) STATE=$(pwd)/$STATE ;; esac
[ -f "$STATE" ] || printf 'plugged=1\nrelay1=0\nrelay2=0\n' >"$STATE"
PURLANE_VIRTUAL_MODULE=$(winpath "$STATE")
export PURLANE_VIRTUAL_MODULE
VM=${PURLANE_VM:-$ROOT/build/native/cli/purlane-vm}

cd "$DEMO" || exit 2
if [ -n "$XVFB_PID" ]; then LIMIT=60; else LIMIT=86400; fi
wine_run "$LIMIT" Odrin.exe >"$DEMO/odrin.log" 2>&1 &
ODRIN_PID=$!

# Wait for the window, click Connect (the first control has the focus: a
# space presses it), wait until the title says connected, then take the
# picture of the window.
wait_window() { # title pattern, tenths of a second; prints the window's id
    n=0
    until xdotool search --name "$1" 2>/dev/null | head -n 1 | grep .; do
        n=$((n + 1))
        if [ $n -gt "$2" ] || ! kill -0 "$ODRIN_PID" 2>/dev/null; then
            return 1
        fi
        sleep 0.1
    done
}
WID=$(wait_window '^Odrin' 300) || {
    echo "Odrin's window did not appear; see $DEMO/odrin.log" >&2
    exit 1
}
# A key pressed before the dialog has its controls goes nowhere: press again.
tries=0
until xdotool windowfocus --sync "$WID" key space 2>/dev/null &&
    CONNECTED=$(wait_window ' Connected$' 50); do
    tries=$((tries + 1))
    if [ $tries -ge 6 ] || ! kill -0 "$ODRIN_PID" 2>/dev/null; then
        echo "Odrin did not connect to the virtual module; see $DEMO/odrin.log" >&2
        exit 1
    fi
done
import -window "$CONNECTED" "$SHOT" && echo "screenshot: $SHOT"

echo "The module's state file: $STATE"
echo "Change the module while Odrin runs, for example:"
echo "  PURLANE_VIRTUAL_MODULE=$STATE $VM unplug"
echo "  PURLANE_VIRTUAL_MODULE=$STATE $VM plug"
echo "  PURLANE_VIRTUAL_MODULE=$STATE $VM set relay1 1"
[ -x "$VM" ] || echo "($VM is built by: cmake -S $ROOT -B $ROOT/build/native && cmake --build $ROOT/build/native --target purlane-vm)"

if [ -n "$XVFB_PID" ]; then
    exit 0 # cleanup closes Odrin and the virtual display
fi
echo "Odrin runs on $DISPLAY; close its window to end."
wait "$ODRIN_PID"
