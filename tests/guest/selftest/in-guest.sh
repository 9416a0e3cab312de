#!/bin/bash
# Guest half of selftest.sh: 32-bit Wine prints to the console, SetupAPI lists
# HID interfaces, and a message box shows on Xvfb (screenshot taken).
#
#   in-guest.sh DIR     DIR holds selftest.exe and receives the results
set -euo pipefail
dir=$1
# shellcheck source=../wine32-prefix.sh
. "$(dirname "$0")/../wine32-prefix.sh"

uptime_s() { cut -d' ' -f1 /proc/uptime; }
step() { echo "[selftest +$(uptime_s)s since boot] $*"; }

start_xvfb
t=$(uptime_s)
wine32_prefix
step "Wine ready ($(awk "BEGIN{print $(uptime_s) - $t}") s for prefix, wineserver and services)"

t=$(uptime_s)
wine "$dir/selftest.exe" hid | tr -d '\r' | tee "$dir/hid.txt"
step "selftest.exe hid took $(awk "BEGIN{print $(uptime_s) - $t}") s"
grep -q '^hello from a 32-bit Windows program$' "$dir/hid.txt"
grep -q '^HID interfaces: [0-9]* (enumeration ended with error 259)$' "$dir/hid.txt"

t=$(uptime_s)
wine "$dir/selftest.exe" gui > "$dir/gui.txt" &
gui=$!
wine "$dir/selftest.exe" find
sleep 1   # let the box paint
import -window root "$dir/screenshot.png"
wine "$dir/selftest.exe" close
wait "$gui"
tr -d '\r' < "$dir/gui.txt"
step "message box shown, captured and closed in $(awk "BEGIN{print $(uptime_s) - $t}") s"
