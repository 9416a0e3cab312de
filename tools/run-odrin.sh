#!/bin/sh
# run-odrin.sh <build-dir> <wine-loader> [screenshot.png]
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

export WINEPREFIX=${ODRIN_WINEPREFIX:-$DEMO/wineprefix}
export WINEDEBUG=fixme-all
case $(basename "$WINE") in
    *64*) : "${WINEARCH:=win64}" ;;
    *) : "${WINEARCH:=win32}" ;;
esac
export WINEARCH
if [ -z "${WINESERVER:-}" ]; then
    if [ -x "$(dirname "$WINE")/wineserver" ]; then
        WINESERVER=$(dirname "$WINE")/wineserver
    else
        WINESERVER=wineserver
    fi
fi
export WINESERVER

XVFB_PID=
cleanup() {
    timeout 20 "$WINESERVER" -k >/dev/null 2>&1
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
}
trap cleanup EXIT
trap 'exit 2' INT TERM

if [ -z "${DISPLAY:-}" ]; then
    n=90
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=":$n"
    i=0
    until [ -e "/tmp/.X11-unix/X$n" ]; do
        i=$((i + 1))
        [ $i -gt 100 ] && { echo "Xvfb did not start" >&2; exit 2; }
        sleep 0.1
    done
fi

mkdir -p "$DEMO"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "creating the Wine prefix $WINEPREFIX ..."
    mkdir -p "$WINEPREFIX"
    timeout 300 "$WINE" wineboot -u >/dev/null 2>&1
    timeout 60 "$WINESERVER" -w
    mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
    cp /usr/share/wine/fonts/*.ttf /usr/share/wine/fonts/*.fon \
        "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
fi
if [ -n "$XVFB_PID" ]; then
    # No window manager: Wine draws the captions itself.
    timeout 60 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
        >/dev/null 2>&1
else
    timeout 60 "$WINE" reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f >/dev/null 2>&1
fi
"$WINESERVER" -p

# Odrin beside the virtual module's library.
cp "$ODRIN" "$VDLL" "$DEMO/"
if [ -z "${PURLANE_VIRTUAL_MODULE:-}" ]; then
    [ -f "$DEMO/module.txt" ] || printf 'plugged=1\nrelay1=0\nrelay2=0\n' >"$DEMO/module.txt"
    PURLANE_VIRTUAL_MODULE=$(printf 'Z:%s' "$DEMO/module.txt" | tr / '\\')
fi
export PURLANE_VIRTUAL_MODULE
printf "virtual module state: %s\n" "$PURLANE_VIRTUAL_MODULE"

cd "$DEMO" || exit 2
if [ -n "$XVFB_PID" ]; then LIMIT=60; else LIMIT=86400; fi
timeout "$LIMIT" "$WINE" Odrin.exe >"$DEMO/odrin.log" 2>&1 &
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
