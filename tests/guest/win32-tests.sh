#!/bin/bash
# The 32-bit Windows build's CTest suite under 32-bit Wine, wherever 32-bit
# programs run: on a host whose kernel runs them, else inside the test guest
# (guest-suite.sh calls it there).
#
#   win32-tests.sh WIN32-BUILD PREFIX [EXCLUDE]
#
# EXCLUDE, a CTest regular expression, leaves further tests out of the run.
# Makes or reuses the win32 Wine prefix PREFIX (wine32-prefix.sh), then runs
# three parts: the tests with Wine's own HID devices present, the UI test on
# a virtual display, and the tests with Wine's HID bus switched off. Start it
# through tools/winerun. The wineserver is stopped on return, so PREFIX can
# be copied. Exit status: the number of failed parts.
set -uo pipefail
w32=$(cd "$1" && pwd)
prefix=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
failed=0
result() { # name, status
  if [ "$2" -eq 0 ]; then echo "part passed: $1"; else echo "part FAILED: $1 ($2)"; failed=$((failed + 1)); fi
}

# shellcheck source=tests/guest/wine32-prefix.sh
. "$here/wine32-prefix.sh"
export ODRIN_WINEPREFIX=$prefix
wine32_prefix "$prefix" || exit 3 # no part can run
(cd "$w32" && ctest --output-on-failure --timeout 300 -E "odrin_ui|_absent${3:+|$3}")
result "ctest (Wine's HID devices present)" $?
(cd "$w32" && ctest --output-on-failure --timeout 600 -R 'odrin_ui')
result "ctest (UI)" $?
wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
(
  # A server and services started without the HID bus; the first start
  # after the change takes minutes in the guest, so it happens before the
  # tests. The test command builds these tests with PREFIX as their prefix
  # (PURLANE_WINE_NOHID_PREFIX).
  export WINEDLLOVERRIDES=winebus.sys=d
  wineserver -p
  timeout 900 wine cmd /c exit >>"$wine32_log_file" 2>&1
  cd "$w32" && ctest --output-on-failure --timeout 300 -R '_absent'
)
result "ctest (Wine's HID bus off)" $?
wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
exit "$failed"
