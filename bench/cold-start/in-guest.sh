#!/bin/bash
# in-guest.sh SOURCE-DIR BUILD-DIR RESULTS-DIR [COUNT]
#
# The cold-start benchmark against the peer tools, run INSIDE the test guest
# (as root, with /dev/uhid; run.sh boots it). purlane-uhid-module --memory
# --like-hardware presents, from memory, our module (serial PRLBENCH) and a
# 16C0:05DF USBRelay8 board (serial BNCH1). Each side runs in a mount namespace of its
# own where sysfs lists only its own board (only-nodes.sh): "ours" sees the
# module, "peer" sees the board; our tool also runs on the board in the
# peer's namespace (third column), on the board's relay 2 while the peer
# switches relay 1. A runner shell per namespace (runner.sh)
# times each command; the commands are interleaved, peer then ours then the
# third, COUNT times (default 100). Relays are switched on and off in turn
# and each side's relay is read back on the device after every switching row.
# Then: the C loop (hid_raw bench), the Python loops, MQTT command to state
# (usbrelayd vs purlaned on a mosquitto on 127.0.0.1), strace -c -f call
# counts and python3 -X importtime. Raw figures go to RESULTS-DIR; summary.py
# prints the Markdown table. Exit status: the number of failed checks.
set -u
src=$(cd "$1" && pwd) || exit 2
build=$(cd "$2" && pwd) || exit 2
res=$3
count=${4:-100}
here=$src/bench/cold-start
py=/usr/bin/python3
mkdir -p "$res" && rm -f "$res"/*
work=$(mktemp -d /tmp/cold-start.XXXXXX)
failed=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
fail() { echo "FAIL $*"; failed=$((failed + 1)); }

{
  echo "guest: $(nproc) CPU(s), kernel $(uname -r), $(awk '/MemTotal/ {print int($2/1024)" MiB"}' /proc/meminfo)"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "runs per command: $count"
  echo "peer: usbrelay $(dpkg-query -W -f='${Version}' usbrelay), python3-usbrelay $(dpkg-query -W -f='${Version}' python3-usbrelay), usbrelayd $(dpkg-query -W -f='${Version}' usbrelayd)"
  echo "ours: $(git -C "$src" log -1 --format='%h %s' 2>/dev/null | cut -c1-100), build type $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")"
  echo "python: $($py -c 'import sys; print(sys.version.split()[0])'), libhidapi-hidraw0 $(dpkg-query -W -f='${Version}' libhidapi-hidraw0)"
} >"$res/conditions"
cat "$res/conditions"

# Our library found as an installed one is, through the loader's cache
# (the build has no run-time search path: a build tree's would be searched,
# and fail, for every library first).
printf 'include /etc/ld.so.conf\n%s\n' "$build" >"$work/ld.so.conf"
ldconfig -X -C "$work/ld.so.cache" -f "$work/ld.so.conf" && mount --bind "$work/ld.so.cache" /etc/ld.so.cache ||
  { fail "our library in the loader's cache"; exit 1; }

# The boards, answered from memory.
state=$work/state
printf 'plugged=1\nserial=PRLBENCH\n' >"$state"
"$build/cli/purlane-vm" --file "$state" add BNCH1 hid-relay 8 >/dev/null || { fail "purlane-vm add"; exit 1; }
"$build/tests/guest/uhid-module/purlane-uhid-module" --memory --like-hardware "$state" 2>"$work/emulator.log" &
pids+=($!)
node_of() { # PHYS: the hidraw node of that device
  grep -lx "HID_PHYS=$1" /sys/class/hidraw/hidraw*/device/uevent 2>/dev/null |
    sed 's|^/sys/class/hidraw/\([^/]*\)/.*|/dev/\1|'
}
for _ in $(seq 100); do [ -n "$(node_of purlane-virtual/2.0)" ] && break; sleep 0.1; done
module_node=$(node_of purlane-virtual/1.0)
board_node=$(node_of purlane-virtual/2.0)
[ -n "$module_node" ] && [ -n "$board_node" ] || { fail "the emulated boards did not appear"; exit 1; }
echo "module PRLBENCH at $module_node, USBRelay8 board BNCH1 at $board_node"

# One runner per side, each in its own mount namespace.
ours_env="PYTHONPATH=$build/python"
purlane=$build/cli/purlane
for side in ours peer; do
  mkfifo "$work/$side.in" "$work/$side.out"
  node=$module_node
  [ "$side" = peer ] && node=$board_node
  unshare -m --propagation private "$here/only-nodes.sh" "$node" -- \
    "$here/runner.sh" "$work/$side.in" "$work/$side.out" "$work/$side.stdout" "$work/$side.stderr" &
  pids+=($!)
done
exec {ours_in}>"$work/ours.in" {ours_out}<"$work/ours.out" {peer_in}>"$work/peer.in" {peer_out}<"$work/peer.out"
# run SIDE COMMAND-LINE: runs it on that side; sets rc and us.
run() {
  local in=ours_in out=ours_out
  [ "$1" = peer ] && in=peer_in out=peer_out
  echo "$2" >&"${!in}"
  read -r rc us <&"${!out}"
}
output() { cat "$work/$1.stdout"; }

# Each side sees its own board and no other.
run ours "$purlane --json list"
n=$(grep -o '"serial"' "$work/ours.stdout" | wc -l)
[ "$rc" = 0 ] && [ "$n" = 1 ] && grep -q PRLBENCH "$work/ours.stdout" || fail "ours sees only PRLBENCH: $(output ours)"
run peer "$purlane --json list"
n=$(grep -o '"serial"' "$work/peer.stdout" | wc -l)
[ "$rc" = 0 ] && [ "$n" = 1 ] && grep -q BNCH1 "$work/peer.stdout" || fail "peer side sees only BNCH1: $(output peer)"
run peer "usbrelay"
grep -q '^BNCH1_1=' "$work/peer.stdout" || fail "usbrelay sees BNCH1: $(output peer)"

# relay_is SIDE SERIAL RELAY 0|1 ROW: that relay of that board, read by our
# tool on the board's side: each switching row must have left it as its
# last command asked.
relay_is() {
  run "$1" "$purlane --serial $2 read $3"
  local want=off
  [ "$4" = 1 ] && want=on
  [ "$rc" = 0 ] && [ "$(output "$1")" = "$want" ] || fail "$5: relay $3 of $2 is '$(output "$1")', not $want"
}
# checked ROW 0|1: the peer's relay 1, the third column's relay 2 of the
# board and our module's relay 1 are all as the last round left them.
checked() {
  relay_is peer BNCH1 1 "$2" "$1"
  relay_is peer BNCH1 2 "$2" "$1"
  relay_is ours PRLBENCH 1 "$2" "$1"
}

# row KEY PEER-CMD OURS-CMD [THIRD-CMD]: COUNT rounds, interleaved; @V@ is
# 1/0 and @ONOFF@ on/off in turn. Times in RESULTS-DIR/KEY.{peer,ours,third}.
row() {
  local key=$1 i v onoff col side cmd
  local -A cmds=([peer]=$2 [ours]=$3 [third]=${4:-})
  echo "row $key"
  for i in $(seq "$count"); do
    v=$((i % 2)); onoff=off
    [ "$v" = 1 ] && onoff=on
    for col in peer ours third; do
      cmd=${cmds[$col]}
      [ -n "$cmd" ] || continue
      side=ours
      [ "$col" = ours ] || side=peer
      cmd=${cmd//@V@/$v}
      cmd=${cmd//@ONOFF@/$onoff}
      run "$side" "$cmd"
      if [ "$rc" != 0 ]; then
        fail "$key $col run $i: status $rc: $cmd"
        tail -3 "$work/$side.stderr"
        return
      fi
      echo "$us" >>"$res/$key.$col"
    done
  done
}
last_v=$((count % 2))

# Every program once, untimed, on each side: no row pays for reading its
# files into the page cache.
for warm in /bin/true "$py -c pass" "$purlane --help" "usbrelay -V" "$ours_env $py -c 'import purlane'" \
  "$py -c 'import usbrelay_py'"; do
  run ours "$warm"
  run peer "$warm"
done

# The guest is busy for a while after booting (in a 100-run table the first
# 40 runs of the first row scattered to 2.5 times the rest): wait until
# /bin/true takes a steady time, 20 runs in a row within 1.5 times their
# median, or 300 runs at most.
settle() {
  local -a last=()
  local i median max
  for i in $(seq 300); do
    run ours /bin/true
    last+=("$us")
    [ ${#last[@]} -gt 20 ] && last=("${last[@]:1}")
    [ ${#last[@]} -lt 20 ] && continue
    median=$(printf '%s\n' "${last[@]}" | sort -n | sed -n 10p)
    max=$(printf '%s\n' "${last[@]}" | sort -n | tail -1)
    if [ $((max * 2)) -le $((median * 3)) ]; then
      echo "settled after $i runs of /bin/true" | tee -a "$res/conditions"
      return
    fi
  done
  echo "not settled after 300 runs of /bin/true" | tee -a "$res/conditions"
}
settle

row true "/bin/true" "/bin/true"
row python-pass "$py -c pass" "$py -c pass"
row switch "usbrelay BNCH1_1=@V@" "$purlane @ONOFF@ 1" "$purlane @ONOFF@ 2"
checked switch "$last_v"
row switch-serial "usbrelay BNCH1_1=@V@" "$purlane --serial PRLBENCH @ONOFF@ 1" "$purlane --serial BNCH1 @ONOFF@ 2"
checked switch-serial "$last_v"
row read "usbrelay" "$purlane status" "$purlane status"
row startup "usbrelay -V" "$purlane --help" ""
row py-switch \
  "$py -c 'import usbrelay_py; usbrelay_py.board_count(); b = usbrelay_py.board_details(); usbrelay_py.board_control(b[0][0], 1, @V@)'" \
  "$ours_env $py -c 'import purlane; m = purlane.open(); m.relay(1).@ONOFF@()'" \
  "$ours_env $py -c 'import purlane; m = purlane.open(); m.relay(2).@ONOFF@()'"
checked py-switch "$last_v"
row py-import "$py -c 'import usbrelay_py'" "$ours_env $py -c 'import purlane'" ""

# Loops in one process: rounds of COUNT switches, interleaved.
rounds=5
echo "row py-loop"
for i in $(seq "$rounds"); do
  run peer "$py $here/loop.py peer BNCH1 $count"
  [ "$rc" = 0 ] && output peer >>"$res/py-loop.peer" || fail "py-loop peer: $(tail -2 "$work/peer.stderr")"
  run ours "$ours_env $py $here/loop.py ours PRLBENCH $count"
  [ "$rc" = 0 ] && output ours >>"$res/py-loop.ours" || fail "py-loop ours: $(tail -2 "$work/ours.stderr")"
  run peer "$ours_env $py $here/loop.py ours BNCH1 $count 2"
  [ "$rc" = 0 ] && output peer >>"$res/py-loop.third" || fail "py-loop third: $(tail -2 "$work/peer.stderr")"
done
checked py-loop 1

# The raw hidraw floors and our library's C loop (all boards visible here).
echo "row hid_raw bench"
"$build/tests/guest/hid_raw" bench "$module_node" PRLBENCH "$board_node" BNCH1 "$count" >"$res/hid_raw" 2>&1 ||
  fail "hid_raw bench: $(cat "$res/hid_raw")"

# strace call counts, one run each.
echo "row strace"
run ours "strace -f -c -o $res/strace.ours $purlane on 1"
[ "$rc" = 0 ] || fail "strace purlane on 1"
run peer "strace -f -c -o $res/strace.peer usbrelay BNCH1_1=1"
[ "$rc" = 0 ] || fail "strace usbrelay"
run peer "strace -f -c -o $res/strace.third $purlane on 2"
[ "$rc" = 0 ] || fail "strace purlane on 1 (board)"
# One full trace each, with the time of every call (-r: since the last).
run ours "strace -f -r -o $res/trace.ours $purlane on 1"
run peer "strace -f -r -o $res/trace.peer usbrelay BNCH1_1=1"
run ours "$ours_env strace -f -c -o $res/strace.py-ours $py -c 'import purlane; m = purlane.open(); m.relay(1).on()'"
run peer "strace -f -c -o $res/strace.py-peer $py -c 'import usbrelay_py; usbrelay_py.board_count(); b = usbrelay_py.board_details(); usbrelay_py.board_control(b[0][0], 1, 1)'"
run ours "$ours_env $py -X importtime -c 'import purlane' 2>$res/importtime.ours"
run ours "$ours_env $py -X importtime -c 'import purlane; m = purlane.open(); m.relay(1).on()' 2>$res/importtime.ours-switch"
run peer "$py -X importtime -c 'import usbrelay_py' 2>$res/importtime.peer"
run ours "$py -X importtime -c pass 2>$res/importtime.pass"

# MQTT: usbrelayd and purlaned, each on its own side, against one mosquitto.
echo "row mqtt"
port=1883
printf 'listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' "$port" >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
pids+=($!)
for _ in $(seq 100); do
  mosquitto_pub -h 127.0.0.1 -p "$port" -t bench/hello -m hello 2>/dev/null && break
  sleep 0.1
done
printf '[MQTT]\nBROKER = 127.0.0.1\nCLIENTNAME = usbrelayd-bench\n' >"$work/usbrelayd.conf"
unshare -m --propagation private "$here/only-nodes.sh" "$board_node" -- \
  sh -c "mount --bind $work/usbrelayd.conf /etc/usbrelayd.conf && exec $py /usr/sbin/usbrelayd 127.0.0.1" \
  >"$work/usbrelayd.log" 2>&1 &
pids+=($!)
unshare -m --propagation private "$here/only-nodes.sh" "$module_node" -- \
  "$build/purlaned/purlaned" --mqtt-host 127.0.0.1 --mqtt-port "$port" --instance bench \
  --http-listen off 2>"$work/purlaned.log" &
pids+=($!)
$py "$here/mqtt_latency.py" "$port" "$count" "$res" \
  peer cmnd/BNCH1/1 stat/BNCH1/1 \
  ours purlane/bench/PRLBENCH/relay/1/set purlane/bench/PRLBENCH/relay/1 >"$work/mqtt.log" 2>&1 ||
  { fail "mqtt: $(cat "$work/mqtt.log")"; echo "--- usbrelayd"; tail -5 "$work/usbrelayd.log";
    echo "--- purlaned"; tail -5 "$work/purlaned.log"; }

echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$res/conditions"
exec {ours_in}>&- {peer_in}>&-
if [ -s "$work/emulator.log" ]; then echo "--- emulator"; cat "$work/emulator.log"; fi
$py "$here/summary.py" "$res" || fail "summary"
echo "in-guest: $failed failed check(s)"
exit "$failed"
