#!/bin/sh
# run-with-display.sh <build-dir> <wine-loader> <program> [args...]
#
# Runs a Windows test program that opens windows: under Wine, in the UI
# tests' Wine prefix, on the display in DISPLAY or else a virtual one
# (tools/wine-session.sh). Wine makes no window without a display.
#   ODRIN_WINEPREFIX  Wine prefix to use (default <build-dir>/tests/ui/wineprefix,
#                     the one run-ui-tests.sh uses)
# Exit status: the program's, or 2 when the run could not be set up.
set -u

if [ $# -lt 3 ]; then
    echo "usage: $0 <build-dir> <wine-loader> <program> [args...]" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
WINE=$2
shift 2
SRC=$(cd "$(dirname "$0")/../.." && pwd)

. "$SRC/tools/wine-session.sh"
wine_session_start "$WINE" "${ODRIN_WINEPREFIX:-$BUILD/tests/ui/wineprefix}"
wine_run 300 "$@"
