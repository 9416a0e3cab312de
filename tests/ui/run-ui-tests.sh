#!/bin/sh
# run-ui-tests.sh <build-dir> <wine-loader>
#
# Runs Odrin's UI tests: starts Odrin.exe from <build-dir> beside the virtual
# module's Purlane.dll (<build-dir>/virtual) under Wine and lets the driver
# odrin_ui_driver.exe work its window. Uses the display in DISPLAY, or starts
# a virtual one (Xvfb) when there is none. Screenshots of the connected dialog
# and of a message box go to docs/ (or to ODRIN_SHOT_DIR).
#
#   <wine-loader>  e.g. /usr/lib/wine/wine64 for an x86_64 build, wine for an
#                  i686 build.
# Environment (all optional):
#   ODRIN_WINEPREFIX  Wine prefix to use (default <build-dir>/tests/ui/wineprefix,
#                     created on first use, about 20-30 s)
#   WINEARCH          win32 or win64 for a new prefix (default from the loader)
#   WINESERVER        the wineserver matching the loader
#   ODRIN_SHOT_DIR    where the screenshots go (default <source>/docs)
# Exit status: the driver's (the number of failed checks), or 2 when the
# test could not be set up.
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 <build-dir> <wine-loader>" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
WINE=$2
SRC=$(cd "$(dirname "$0")/../.." && pwd)

ODRIN=$BUILD/relay-panel/Odrin.exe
VDLL=$BUILD/virtual/Purlane.dll
DRIVER=$BUILD/tests/ui/odrin_ui_driver.exe
for f in "$ODRIN" "$VDLL" "$DRIVER"; do
    [ -f "$f" ] || { echo "missing $f (build the targets Odrin, PurlaneVirtual, odrin_ui_driver)" >&2; exit 2; }
done

. "$SRC/tools/wine-session.sh"
wine_session_start "$WINE" "${ODRIN_WINEPREFIX:-$BUILD/tests/ui/wineprefix}"

# Odrin beside the virtual module's library, in a folder of its own.
RUN=$BUILD/tests/ui/run
rm -rf "$RUN"
mkdir -p "$RUN"
cp "$ODRIN" "$VDLL" "$DRIVER" "$RUN/"

SHOTS=${ODRIN_SHOT_DIR:-$SRC/docs}
mkdir -p "$SHOTS"

cd "$RUN" || exit 2
wine_run 600 odrin_ui_driver.exe "$(winpath "$RUN")" "$(winpath "$RUN/vm.txt")" \
    >"$RUN/driver.log" 2>&1 &
DRIVER_PID=$!
# Take the screenshots the driver asks for while it runs.
while kill -0 "$DRIVER_PID" 2>/dev/null; do
    if [ -f "$RUN/shot-request.txt" ]; then
        name=$(tr -d '\r\n' <"$RUN/shot-request.txt")
        if [ -n "$name" ]; then
            sleep 0.5 # let the window finish painting
            import -window root "$SHOTS/$name.png" || echo "screenshot $name failed" >&2
            rm -f "$RUN/shot-request.txt"
        fi
    fi
    sleep 0.1
done
wait "$DRIVER_PID"
STATUS=$?
tr -d '\r' <"$RUN/driver.log"
exit $STATUS
