#!/usr/bin/env bash
# Measures purlaned on two virtual modules with a broker of its own; prints
# the figures of docs/performance.md. Bounded: purlaned-load's waits are.
#
#   purlaned/bench/run-load.sh BUILD_DIR [COUNT] [WINDOW]
#
# BUILD_DIR holds purlaned, purlaned-load, purlane-vm and virtual/ (an
# optimised build: cmake -DCMAKE_BUILD_TYPE=Release). Needs mosquitto.
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-1000}
window=${3:-16}
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The broker as it comes (Nagle on): what the service meets in use.
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
"$mosquitto" -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
pids+=($!)

export PURLANE_VIRTUAL_MODULE=$work/modules.txt
"$build/cli/purlane-vm" set serial LOAD-1 >/dev/null
"$build/cli/purlane-vm" add LOAD-2 >/dev/null
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.1
done

LD_LIBRARY_PATH=$build/virtual "$build/purlaned/purlaned" --mqtt-host 127.0.0.1 --mqtt-port "$port" \
  --instance load --http-listen off 2>"$work/purlaned.log" &
daemon=$!
pids+=($daemon)
# Ready once it has published its modules (bounded: 10 s).
for _ in $(seq 100); do
  grep -q "module(s) published" "$work/purlaned.log" && break
  sleep 0.1
done
LD_LIBRARY_PATH=$build/virtual "$build/purlaned/purlaned-load" --port "$port" --serial LOAD-1 \
  --pid "$daemon" --count "$count" --window "$window"
