#!/bin/bash
# The tests that need the guest, run INSIDE it (see run-in-guest.sh):
#
#   guest-suite.sh WIN32-BUILD NATIVE-BUILD [--hid-only]
#
#   1. the 32-bit Windows build's CTest suite under 32-bit Wine (win32-tests.sh:
#      library, Windows backend with Wine's own HID devices and with its HID
#      bus switched off, panel, resources, the UI test, the model test),
#      unless --hid-only says it already ran on the host;
#   2. through a real HID stack, the emulated module (purlane-uhid-module)
#      presented by the guest kernel's uhid, beside it two boards switched by
#      feature reports (hid-relay, 8 and 4 relays) and a foreign device with
#      their USB id:
#      - the native library with its hidapi backend (hid_e2e),
#      - the hid-relay boards straight through hidraw (hid_raw: hidapi's
#        product strings, raw set-feature and get-feature reports),
#      - the udev rule's decisions for the module, the boards and the
#        foreign device (udevadm test, without a udev daemon),
#      - the purlane tool, on both kinds,
#      - a hid-relay board through the module API (hid_modules --board),
#      - two modules at once through the module API (hid_modules: list,
#        switch by serial number, unplug one; two processes on one module),
#      - purlaned against mosquitto while modules come and go, and a
#        hid-relay board's relay 8 (purlaned-hotplug.sh),
#      - the 32-bit Purlane.dll under Wine, found through Wine's SetupAPI,
#      - Odrin with that DLL under Wine, driven through its window;
#      - two modules at once through that DLL's module API (hid_modules.exe),
#        and a hid-relay board through it (Wine's HidD_SetFeature and
#        HidD_GetFeature);
#   3. the emulator saw no malformed output or feature report.
# Both build folders must be writable shares. Exit status: the number of
# failed parts. The test command starts it through tools/winerun, so every
# Wine process here inherits a fixed address space layout.
#
# The prefix is PURLANE_WINEPREFIX (the test command's, on the guest's tmpfs),
# else WIN32-BUILD/wineprefix, kept for the next run; wine32-prefix.sh makes
# it, or unpacks PURLANE_WINEPREFIX_TAR.
set -uo pipefail
w32=$(cd "$1" && pwd)
native=$(cd "$2" && pwd)
hid_only=${3:-}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
failed=0
part() { echo; echo "--- $* (+$(cut -d' ' -f1 /proc/uptime)s)"; }
result() { # name, status
  if [ "$2" -eq 0 ]; then echo "guest part passed: $1"; else echo "guest part FAILED: $1 ($2)"; failed=$((failed + 1)); fi
}

# shellcheck source=wine32-prefix.sh
. "$here/wine32-prefix.sh"
prefix=${PURLANE_WINEPREFIX:-$w32/wineprefix}
export ODRIN_WINEPREFIX=$prefix

if [ "$hid_only" != --hid-only ]; then
  part "32-bit Windows tests under Wine"
  # The tool's whole table (cli_tool) is left to the 64-bit Windows build on
  # the host: under 32-bit Wine in this emulated guest it takes 13 minutes,
  # and its pulse case, which reads the relay while a 1.5 s pulse is on,
  # misses the on phase when starting a Wine program takes that long. The
  # case of a command on one module while another program holds the other
  # runs here on its own (cli_tool_held_neighbour): it once failed only here,
  # because each try at a lock file that another program held opened the
  # file anew, and Wine keeps every descriptor closed on a locked file until
  # the lock goes; the guest's 4096 descriptors ran out within two waits.
  "$here/win32-tests.sh" "$w32" "$prefix" '^cli_tool$'
  result "32-bit Windows tests" $?
fi

# wait_devices PHYS...: until the kernel's hidraw devices are exactly these
# (their HID_PHYS, "purlane-virtual/ID.GENERATION"), that is, the emulator has
# made each anew as the state file now says. Bounded: 10 s.
wait_devices() {
  local want got=
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  for _ in $(seq 100); do
    got=$(cat /sys/class/hidraw/hidraw*/device/uevent 2>/dev/null | sed -n 's/^HID_PHYS=//p' | sort | tr '\n' ' ')
    [ "$got" = "$want" ] && return 0
    sleep 0.1
  done
  echo "the emulated devices are '$got', not '$want'"
  return 1
}

part "the emulated module through uhid"
state=/tmp/module.txt
printf 'plugged=1\nversion=7\nserial=E2E-SERIAL-42\n' >"$state"
"$native/tests/guest/uhid-module/purlane-uhid-module" "$state" 2>/tmp/uhid-module.log &
emulator=$!
for _ in $(seq 50); do ls /dev/hidraw* >/dev/null 2>&1 && break; sleep 0.1; done
ls -l /dev/hidraw* 2>&1
vmtool=$native/cli/purlane-vm
# node_where LINE: the hidraw node whose HID device's uevent has that line.
node_where() {
  grep -lx "$1" /sys/class/hidraw/hidraw*/device/uevent 2>/dev/null | sed 's|^/sys/class/hidraw/\([^/]*\)/.*|/dev/\1|'
}
# node_of PHYS: the hidraw node of that device.
node_of() { node_where "HID_PHYS=$1"; }
# wait_present PHYS...: until each of these devices has its node. Bounded: 10 s.
wait_present() {
  local p
  for p in "$@"; do
    for _ in $(seq 100); do [ -n "$(node_of "$p")" ] && break; sleep 0.1; done
    [ -n "$(node_of "$p")" ] || { echo "no device $p"; return 1; }
  done
}
raw=$native/tests/guest/hid_raw
# mask_is NODE HEX: the board's relays as its get-feature report gives them
# (the emulator answers from the state file).
mask_is() {
  local got
  got=$("$raw" get "$1") && [ "${got##* mask }" = "$2" ] || { echo "$1: '$got', want mask $2"; return 1; }
}

part "native library through hidraw"
"$native/tests/guest/hid_e2e" "$state"
result "hidapi end to end" $?
# Time per exchange: hidraw, and the virtual module in the same guest.
"$native/tests/guest/hid_e2e" "$state" --timing | sed 's/^timing:/timing, hidapi:/'
printf 'plugged=1\nversion=7\n' >/tmp/virtual.txt
PURLANE_VIRTUAL_MODULE=/tmp/virtual.txt LD_LIBRARY_PATH=$native/virtual \
  "$native/tests/guest/hid_e2e" /tmp/virtual.txt --timing | sed 's/^timing:/timing, virtual module (native):/'

part "the purlane tool"
tool=$native/cli/purlane
(
  set -e
  "$tool" on 2 && "$tool" read 2 | grep -qx on
  "$tool" off all
  "$tool" --json status | tee /dev/stderr | grep -q '"version":7'
  [ "$("$tool" serial)" = E2E-SERIAL-42 ]
  grep -q '^relay2=0' "$state"
)
result "purlane tool" $?

part "hid-relay boards through hidraw (raw feature reports)"
# Two hid-relay boards (8 and 4 relays; boards 2 and 3) and a foreign
# device with their USB id and another product string (board 4), which no
# part may list.
board8=HRLY8 board4=HRLY4
"$vmtool" --file "$state" add "$board8" hid-relay 8 >/dev/null &&
  "$vmtool" --file "$state" add "$board4" hid-relay 4 >/dev/null &&
  "$vmtool" --file "$state" add FORGN hid-relay 8 >/dev/null &&
  "$vmtool" --file "$state" --serial FORGN set product "Other device" &&
  wait_present purlane-virtual/2.0 purlane-virtual/3.0 purlane-virtual/4.0
# The emulator may have made the foreign device before its product string
# was set; it makes it anew under the new name (bounded: 10 s).
for _ in $(seq 100); do
  grep -qx "HID_NAME=Other device" /sys/class/hidraw/hidraw*/device/uevent && break
  sleep 0.1
done
node8=$(node_of purlane-virtual/2.0) node4=$(node_of purlane-virtual/3.0)
boards_off() { "$raw" set "$node8" fc && "$raw" set "$node4" fc; }
(
  set -e
  # hidapi's product strings: hidraw has no USB parent to ask, so they come
  # from the uhid device's name; no serial number of the device's own.
  "$raw" list 16c0 05df | tee /tmp/raw-list.txt
  grep -qx "$node8		USBRelay8" /tmp/raw-list.txt
  grep -qx "$node4		USBRelay4" /tmp/raw-list.txt
  grep -q "	Other device\$" /tmp/raw-list.txt
  [ "$("$raw" get "$node8")" = "serial $board8 mask 00" ]
  [ "$("$raw" get "$node4")" = "serial $board4 mask 00" ]
  # node, the mask afterwards, bytes of the set-feature report (each
  # command on its own line: set -e ignores a failure before an &&)
  while read -r node want bytes; do
    # shellcheck disable=SC2086 # the bytes are separate arguments
    "$raw" set "$node" $bytes
    mask_is "$node" "$want"
  done <<CASES
$node8 80 ff 08
$node8 81 ff 01
$node4 0f fe
$node8 01 fd 08
$node4 0b fd 03
$node8 ff fe
$node8 00 fc
$node4 00 fc
CASES
)
result "hid-relay boards through hidraw" $?

part "the udev rule on the emulated devices (udevadm test)"
# udevadm test runs the rules for a device without a udev daemon and says
# what they decide. Without a USB parent (uhid), the module is matched by
# its HID parent's name and a board by its imported HID_NAME; the foreign
# device with the boards' id is left alone. The group exists only in this
# check's own copy of /etc/group. Every failure says what it saw.
udev_rule_check() {
  local rules=/run/udev/rules.d foreign module node line out want rc=0
  mkdir -p "$rules" && cp "$root/relay-library/udev/70-purlane.rules" "$rules/" ||
    { echo "cannot install the rule in $rules"; return 1; }
  cp /etc/group /tmp/group && echo "purlane:x:4242:" >>/tmp/group && mount --bind /tmp/group /etc/group ||
    { echo "cannot add the group"; rm -f "$rules/70-purlane.rules"; return 1; }
  # The module by its id: its physical path counts its replugs.
  module=$(node_where "HID_ID=0003:000004D8:0000003F" | head -1)
  foreign=$(node_where "HID_NAME=Other device" | head -1)
  # node, the rule's line that must decide its access (none: no line)
  while read -r node line; do
    [ -n "$line" ] || { echo "a device is missing: $(grep -H HID_NAME /sys/class/hidraw/hidraw*/device/uevent)"; rc=1; continue; }
    out=$(udevadm test --action=add "/sys/class/hidraw/${node##*/}" 2>&1) ||
      { echo "$node: udevadm test failed:"; tail -5 <<<"$out"; rc=1; continue; }
    if [ "$line" = none ]; then
      if grep -q "70-purlane.rules:[0-9]* \(MODE\|GROUP\)" <<<"$out" || grep -q "^TAGS=.*uaccess" <<<"$out"; then
        echo "$node: given access"; grep "70-purlane\|TAGS=" <<<"$out"; rc=1
      else
        echo "$node: left alone"
      fi
      continue
    fi
    for want in "70-purlane.rules:$line GROUP 4242" "70-purlane.rules:$line MODE 0660" "gid=4242, mode=0660"; do
      grep -q "$want" <<<"$out" || { echo "$node: no '$want'"; grep "70-purlane\|TAGS=\|mode=" <<<"$out"; rc=1; continue 2; }
    done
    grep -q "^TAGS=.*:uaccess:" <<<"$out" || { echo "$node: no uaccess tag"; rc=1; continue; }
    echo "$node: line $line, group purlane, mode 0660, uaccess"
  done <<CASES
${module:-} 10
$node8 21
$node4 21
${foreign:-} none
CASES
  umount /etc/group
  rm -f "$rules/70-purlane.rules"
  return $rc
}
udev_rule_check
result "the udev rule" $?

part "two modules at once (native library through hidraw)"
second=E2E-SECOND-9
"$vmtool" --file "$state" add "$second" >/dev/null && "$vmtool" --file "$state" --serial "$second" set version 9
# Board 5 (module 1 has been replugged by now: another generation).
for _ in $(seq 100); do grep -qx HID_PHYS=purlane-virtual/5.0 /sys/class/hidraw/hidraw*/device/uevent && break; sleep 0.1; done
"$tool" list | tee /tmp/list.txt
grep -q "^E2E-SERIAL-42	7	" /tmp/list.txt && grep -q "^$second	9	" /tmp/list.txt
result "purlane list shows both modules" $?
# Both kinds in one list, in JSON with their kinds and relay counts; the
# foreign device with the boards' USB id is not among them.
"$tool" --json list | python3 -c '
import json, sys
listed = {m["serial"]: m for m in json.load(sys.stdin)["modules"]}
want = {"E2E-SERIAL-42": ("purlane", 2), "'"$second"'": ("purlane", 2),
        "'"$board8"'": ("hid-relay", 8), "'"$board4"'": ("hid-relay", 4)}
for serial, (kind, relays) in want.items():
    m = listed.get(serial)
    assert m and m.get("kind") == kind and m.get("relays") == relays, (serial, m)
assert len(listed) == len(want), sorted(listed)
' && "$tool" list | grep -q "^$board8	" && ! "$tool" list | grep -q FORGN
result "purlane list shows both kinds, not the foreign device" $?
# Each board picked by serial number; "all" means every relay of that board.
boards_off
(
  set -e # each command on its own line: set -e ignores a failure before an &&
  "$tool" --serial "$board4" on all
  mask_is "$node4" 0f
  "$tool" --serial "$board4" --json status >/tmp/status.json
  cat /tmp/status.json
  grep -q '"relay4":"on"' /tmp/status.json # the board's every relay, no more
  if grep -q '"relay5"' /tmp/status.json; then false; fi
  "$tool" --serial "$board8" on 8
  mask_is "$node8" 80
  mask_is "$node4" 0f
  [ "$("$tool" --serial "$board8" read 8)" = on ]
  [ "$("$tool" --serial "$board8" read 7)" = off ]
  if "$tool" --serial "$board4" on 5; then false; fi
  mask_is "$node4" 0f
  "$tool" --serial "$board8" on all
  mask_is "$node8" ff
  "$tool" --serial "$board8" off all
  "$tool" --serial "$board4" off all
  mask_is "$node8" 00
  mask_is "$node4" 00
  [ "$("$tool" --serial E2E-SERIAL-42 read 2)" = off ] # the module untouched
)
result "purlane tool on hid-relay boards by serial number" $?
boards_off
for args in "$board8 8" "$board4 4"; do
  # shellcheck disable=SC2086
  "$native/tests/guest/hid_modules" "$state" --board $args
  result "hid-relay board ${args% *} through the module API" $?
done
mask_is "$node8" 80 && mask_is "$node4" 08
result "the module API left the last relay of each board on" $?
"$raw" set "$node8" fc && "$raw" set "$node4" fc
"$native/tests/guest/hid_modules" "$state" E2E-SERIAL-42 "$second" --replug
result "two modules: by serial number, one unplugged, plugged back" $?
# Two processes on one module at once, each checking every reply it gets.
"$tool" --serial E2E-SERIAL-42 on 2 &&
  { "$native/tests/guest/hid_modules" "$state" --switch E2E-SERIAL-42 3 & switcher=$!
    "$native/tests/guest/hid_modules" "$state" --read E2E-SERIAL-42 3; reader=$?
    wait "$switcher" && [ "$reader" -eq 0 ]; }
result "two processes on one module, no crossed reply" $?
"$vmtool" --file "$state" --serial "$second" remove
"$tool" --serial E2E-SERIAL-42 off all # the Wine end-to-end test starts from both relays off

part "purlaned: modules plugged and unplugged through the kernel"
# A long poll interval: only the kernel's device events meet the 2 s bound.
"$here/purlaned-hotplug.sh" "$native" "$state" 30 "$board8" "$node8"
result "purlaned hot-plug" $?

part "32-bit Purlane.dll under Wine, through SetupAPI"
# Wine enumerates HID devices when its services start: the device exists now.
wine32_prefix "$prefix" || exit 1
run=$w32/tests/guest/run
mkdir -p "$run"
cp "$w32/Purlane.dll" "$w32/tests/guest/hid_e2e.exe" "$run/"
(cd "$run" && timeout 120 wine hid_e2e.exe 'Z:\tmp\module.txt' --timing | tr -d '\r' |
  sed 's/^timing:/timing, Wine HID class:/')
(cd "$run" && timeout 300 wine hid_e2e.exe 'Z:\tmp\module.txt' --no-replug | tr -d '\r')
result "Wine end to end" $?
vrun=$w32/tests/guest/run-virtual
mkdir -p "$vrun"
cp "$w32/virtual/Purlane.dll" "$w32/tests/guest/hid_e2e.exe" "$vrun/"
(cd "$vrun" && PURLANE_VIRTUAL_MODULE='Z:\tmp\virtual.txt' timeout 120 wine hid_e2e.exe \
  'Z:\tmp\virtual.txt' --timing | tr -d '\r' | sed 's/^timing:/timing, virtual module (Wine):/')
wineserver -k 2>/dev/null

part "Odrin with the 32-bit Purlane.dll under Wine, through SetupAPI"
# A fresh module state (generation 0, so the emulator makes the device anew),
# then Wine's services start again and enumerate the device as it is now.
printf 'plugged=1\nversion=7\nserial=E2E-SERIAL-42\n' >"$state.new" && mv "$state.new" "$state"
wait_devices purlane-virtual/1.0
wine32_prefix "$prefix" || exit 1
"$root/tests/guest/odrin-hid.sh" "$w32" "$state"
result "Odrin through the emulated module" $?
wineserver -k 2>/dev/null

part "two modules at once under Wine (32-bit Purlane.dll, module API)"
# Both present before Wine's services start, and a hid-relay board (board
# 3). Wine sees no hot-plug: no replug, and it keeps listing the unplugged
# one (--stale).
printf 'plugged=1\nversion=7\nserial=E2E-SERIAL-42\n' >"$state.new" && mv "$state.new" "$state"
"$vmtool" --file "$state" add "$second" >/dev/null && "$vmtool" --file "$state" --serial "$second" set version 9
"$vmtool" --file "$state" add "$board8" hid-relay 8 >/dev/null
wait_devices purlane-virtual/1.0 purlane-virtual/2.0 purlane-virtual/3.0
wine32_prefix "$prefix" || exit 1
cp "$w32/tests/guest/hid_modules.exe" "$run/"
(cd "$run" && timeout 120 wine hid_modules.exe 'Z:\tmp\module.txt' E2E-SERIAL-42 "$second" --stale | tr -d '\r')
result "two modules under Wine" $?
# The hid-relay board was there before Wine's services started. Its relays
# through Wine's HidD_SetFeature and HidD_GetFeature, checked on the device.
node8=$(node_of purlane-virtual/3.0)
mask_is "$node8" 00 &&
  (cd "$run" && timeout 120 wine hid_modules.exe 'Z:\tmp\module.txt' --board "$board8" 8 | tr -d '\r') &&
  mask_is "$node8" 80
result "hid-relay board under Wine (module API)" $?
"$raw" set "$node8" fc
wineserver -k 2>/dev/null

part "the emulator's own verdict"
kill -TERM "$emulator"; wait "$emulator"; rc=$?
cat /tmp/uhid-module.log
result "no malformed output or feature report" $rc

echo
echo "guest suite: $failed failed parts"
exit "$failed"
