#!/bin/bash
# odrin-hid.sh WIN32-BUILD STATE-FILE
#
# Odrin with the real 32-bit Purlane.dll against the emulated module, run
# INSIDE the guest: purlane-uhid-module must already present the module,
# following STATE-FILE (a path in the guest, with version=7 and
# serial=E2E-SERIAL-42), and the caller must have prepared a win32 Wine prefix
# after the device appeared (WINEPREFIX exported, see wine32-prefix.sh).
#
# Copies Odrin.exe, the real Purlane.dll (not the virtual one) and
# odrin_ui_driver.exe into WIN32-BUILD/tests/guest/odrin-hid, starts Xvfb when
# DISPLAY is unset, runs `odrin_ui_driver --hid` under Wine and prints its
# log. Exit status: the driver's (the number of failed checks), 124 when it
# timed out, or 2 when the run could not be set up.
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 WIN32-BUILD STATE-FILE" >&2
    exit 2
fi
w32=$(cd "$1" && pwd) || exit 2
state=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") || exit 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${WINEPREFIX:-}" ]; then
    echo "odrin-hid: WINEPREFIX is not set (prepare the prefix with wine32-prefix.sh)" >&2
    exit 2
fi
[ -f "$state" ] || { echo "odrin-hid: no state file $state" >&2; exit 2; }

odrin=$w32/relay-panel/Odrin.exe
dll=$w32/Purlane.dll
driver=$w32/tests/ui/odrin_ui_driver.exe
for f in "$odrin" "$dll" "$driver"; do
    [ -f "$f" ] || { echo "odrin-hid: missing $f (build Odrin, Purlane, odrin_ui_driver)" >&2; exit 2; }
done

run=$w32/tests/guest/odrin-hid
rm -rf "$run"
mkdir -p "$run"
cp "$odrin" "$dll" "$driver" "$run/" || exit 2

# A display for the dialog: a virtual one on the first free number.
xvfb=
if [ -z "${DISPLAY:-}" ]; then
    # shellcheck source=tests/guest/wine32-prefix.sh
    . "$here/wine32-prefix.sh"
    n=99
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    start_xvfb "$n" || exit 2
    xvfb=$! # start_xvfb's only background job
fi

# Wine's drive Z: is the guest's root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

cd "$run" || exit 2
timeout 300 wine odrin_ui_driver.exe --hid "$(winpath "$run")" "$(winpath "$state")" \
    >"$run/driver.log" 2>&1
status=$?
tr -d '\r' <"$run/driver.log"
[ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null
exit "$status"
