#!/bin/bash
# purlaned-hotplug.sh NATIVE-BUILD STATE-FILE [POLL-SECONDS [BOARD-SERIAL BOARD-NODE]]
#
# purlaned on the real library while modules come and go, run INSIDE the
# guest: purlane-uhid-module must already present the modules of STATE-FILE
# (uhid creates and destroys their devices, the kernel announces them). Starts
# mosquitto on 127.0.0.1 and purlaned against it, then with purlane-vm adds a
# module, unplugs it, plugs it back and removes it. Each change must reach
# the broker within 2 s: online, offline, online with both relay states
# published anew (read from the module after the plug), offline. Times are
# the broker client's receive times against the time before the change.
# POLL-SECONDS is purlaned's poll interval (default 1); with a long one only
# the kernel's device events can meet the bound. With BOARD-SERIAL, an
# 8-relay hid-relay board the emulator presents on hidraw node BOARD-NODE
# with all relays off: published with its relay 8, which is switched on and
# off through the broker and checked on the device (a raw get-feature).
# Leaves STATE-FILE and the board as it found them. Exit status: the number
# of failed checks.
set -u
native=$(cd "$1" && pwd) || exit 2
state=$2
poll=${3:-1}
board=${4:-}
board_node=${5:-}
vmtool=$native/cli/purlane-vm
serial=E2E-HOTPLUG-7
port=18831
bound=2.0
work=$(mktemp -d /tmp/purlaned-hotplug.XXXXXX)
failed=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

check() { # ok(0/1), what
  if [ "$1" -eq 0 ]; then echo "ok   $2"; else echo "FAIL $2"; failed=$((failed + 1)); fi
}

printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' "$port" \
  >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
pids+=($!)
# Ready when it takes a message (bounded: 10 s).
for _ in $(seq 100); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t purlane-test/hello -m hello 2>/dev/null && break
  sleep 0.1
done
# Every message with its receive time: "SECONDS.NANOS TOPIC PAYLOAD". The
# subscription is ready once a probe published after it comes back.
mosquitto_sub -h 127.0.0.1 -p "$port" -F '%U %t %p' -t 'purlane/#' >"$work/messages" 2>"$work/sub.log" &
sub=$!
pids+=("$sub")
ready=1
for n in $(seq 100); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t purlane/test-probe -m "probe-$n" 2>/dev/null
  sleep 0.1
  if grep -q " purlane/test-probe probe-" "$work/messages"; then ready=0; break; fi
  kill -0 "$sub" 2>/dev/null || break
done
check "$ready" "the broker listens and the subscription delivers"
"$native/purlaned/purlaned" --mqtt-host 127.0.0.1 --mqtt-port "$port" --instance guest \
  --http-listen off --poll-interval "$poll" 2>"$work/purlaned.log" &
pids+=($!)

# wait_for TOPIC PAYLOAD AFTER LIMIT: the first such message received after
# AFTER (epoch seconds); prints its delay. Fails after LIMIT seconds.
wait_for() {
  local delay end=$((${3/./} / 1000 + ${4%%.*} * 1000 + 1000)) # ms
  while :; do
    delay=$(awk -v t="$1" -v p="$2" -v a="$3" \
      '$2 == t && $3 == p && $1 > a { printf "%.2f", $1 - a; exit }' "$work/messages")
    if [ -n "$delay" ]; then
      echo "$delay"
      awk -v d="$delay" -v l="$4" 'BEGIN { exit !(d <= l) }'
      return
    fi
    [ $((${EPOCHREALTIME/./} / 1000)) -lt "$end" ] || return 1
    sleep 0.1
  done
}
step() { # what, topic, payload, after, limit
  local delay
  delay=$(wait_for "$2" "$3" "$4" "$5")
  check $? "$1 (${delay:-nothing} s after the change)"
}

t=$EPOCHREALTIME
step "the service is up and publishes the present module" purlane/guest/E2E-SERIAL-42/availability online "$t" 30
if [ -n "$board" ]; then
  mask_is() { # the board's relay mask in hex, read on the device
    local got
    got=$("$native/tests/guest/hid_raw" get "$board_node")
    [ "${got##* mask }" = "$1" ]
    check $? "the board's relays on the device: mask $1 ($got)"
  }
  step "the hid-relay board is published" "purlane/guest/$board/availability" online "$t" 30
  step "its relay 8 is published (OFF)" "purlane/guest/$board/relay/8" OFF "$t" 30
  for value in ON OFF; do
    t=$EPOCHREALTIME
    mosquitto_pub -h 127.0.0.1 -p "$port" -t "purlane/guest/$board/relay/8/set" -m "$value"
    step "the board's relay 8 switched $value through the broker" "purlane/guest/$board/relay/8" "$value" "$t" 5
    if [ "$value" = ON ]; then mask_is 80; else mask_is 00; fi
  done
fi
relays() { # the module's relays in the state file as ON/OFF words
  "$vmtool" --file "$state" --serial "$serial" show |
    awk -F= '$1 == "relay1" { r1 = $2 } $1 == "relay2" { r2 = $2 }
             END { print (r1 == 1 ? "ON" : "OFF"), (r2 == 1 ? "ON" : "OFF") }'
}

t=$EPOCHREALTIME
"$vmtool" --file "$state" add "$serial" >/dev/null
step "added: online" "purlane/guest/$serial/availability" online "$t" "$bound"
mosquitto_pub -h 127.0.0.1 -p "$port" -t "purlane/guest/$serial/relay/1/set" -m ON
step "relay 1 switched on through the broker" "purlane/guest/$serial/relay/1" ON "$t" 5

t=$EPOCHREALTIME
"$vmtool" --file "$state" --serial "$serial" unplug
step "unplugged: offline" "purlane/guest/$serial/availability" offline "$t" "$bound"
# Relay 2 changed while it was away: after the plug the service must read
# the module again, not repeat what it published before.
"$vmtool" --file "$state" --serial "$serial" set relay2 1
read -r r1 r2 <<<"$(relays)" # no /dev/fd in the guest
t=$EPOCHREALTIME
"$vmtool" --file "$state" --serial "$serial" plug
step "plugged again: online" "purlane/guest/$serial/availability" online "$t" "$bound"
step "plugged again: relay 1 published ($r1)" "purlane/guest/$serial/relay/1" "$r1" "$t" "$bound"
step "plugged again: relay 2 published ($r2)" "purlane/guest/$serial/relay/2" "$r2" "$t" "$bound"
[ "$r2" = ON ]
check $? "relay 2 was switched on while unplugged"

t=$EPOCHREALTIME
"$vmtool" --file "$state" --serial "$serial" remove
step "removed: offline" "purlane/guest/$serial/availability" offline "$t" "$bound"

if [ "$failed" -ne 0 ]; then
  echo "--- messages"; cat "$work/messages"
  echo "--- purlaned"; cat "$work/purlaned.log"
  echo "--- mosquitto"; cat "$work/mosquitto.log"
fi
echo "$failed failed checks"
exit "$failed"
