#!/bin/bash
# kinds-bench.sh NATIVE-BUILD [COUNT]
#
# The cost of both board kinds through hidraw, run INSIDE the guest (as
# root, with /dev/uhid): for each layout of modules + hid-relay boards
# (1+1, 1+4, 4+1), purlane-uhid-module presents them and `hid_raw bench`
# times COUNT rounds (default 100) of each floor (the module's 65-byte write
# and read, the hid-relay board's set-feature and get-feature), each command
# through the library, and prl_list_boards. Prints the "bench, ..." lines
# and the guest's conditions; measures, never judges a time. Exit status:
# the number of layouts whose bench failed.
#
#   tests/guest/run-in-guest.sh --writable "$PWD/build/native" -- \
#       "$PWD/tests/guest/kinds-bench.sh" "$PWD/build/native" 100
set -u
native=$(cd "$1" && pwd) || exit 2
count=${2:-100}
vmtool=$native/cli/purlane-vm
failed=0
echo "guest: $(nproc) CPUs, kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg), $count rounds each"

node_of() { # PHYS: the hidraw node of that device
  grep -lx "HID_PHYS=$1" /sys/class/hidraw/hidraw*/device/uevent 2>/dev/null |
    sed 's|^/sys/class/hidraw/\([^/]*\)/.*|/dev/\1|'
}

for layout in "1 1" "1 4" "4 1"; do
  read -r modules boards <<<"$layout"
  state=$(mktemp /tmp/kinds-bench.XXXXXX)
  printf 'plugged=1\nserial=BENCH-MODULE-1\n' >"$state"
  for i in $(seq 2 "$modules"); do "$vmtool" --file "$state" add "BENCH-MODULE-$i" >/dev/null; done
  for i in $(seq "$boards"); do "$vmtool" --file "$state" add "BNCH$i" hid-relay 8 >/dev/null; done
  "$native/tests/guest/uhid-module/purlane-uhid-module" "$state" 2>"$state.log" &
  emulator=$!
  # Ready when every board has its node (bounded: 10 s).
  last=$((modules + boards))
  for _ in $(seq 100); do [ -n "$(node_of "purlane-virtual/$last.0")" ] && break; sleep 0.1; done
  echo "--- $modules module(s) + $boards hid-relay board(s)"
  "$native/tests/guest/hid_raw" bench "$(node_of purlane-virtual/1.0)" BENCH-MODULE-1 \
    "$(node_of "purlane-virtual/$((modules + 1)).0")" BNCH1 "$count" || failed=$((failed + 1))
  kill -TERM "$emulator"
  wait "$emulator" || { echo "the emulator failed:"; cat "$state.log"; failed=$((failed + 1)); }
  rm -f "$state" "$state".*
done
echo "guest load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$failed"
