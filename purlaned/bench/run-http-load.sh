#!/usr/bin/env bash
# Measures purlaned's HTTP API on two virtual modules (MQTT off): GET
# /api/modules and PUT with 1 and 16 clients, then GET again with 40 slow
# clients attached (one header line every 3 s), then one request with 50 MB
# of headers and the service's resident memory after it. Bounded: a fixed
# number of requests per run. Prints the figures of docs/performance.md.
#
#   purlaned/bench/run-http-load.sh BUILD_DIR [COUNT]
#
# BUILD_DIR holds purlaned, purlaned-http-load, purlane-vm and virtual/ (an
# optimised build: cmake -DCMAKE_BUILD_TYPE=Release).
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-4000}
work=$(mktemp -d)
daemon=
cleanup() {
  [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export PURLANE_VIRTUAL_MODULE=$work/modules.txt
"$build/cli/purlane-vm" set serial LOAD-1 >/dev/null
"$build/cli/purlane-vm" add LOAD-2 >/dev/null
LD_LIBRARY_PATH=$build/virtual "$build/purlaned/purlaned" --mqtt-host off --http-listen 127.0.0.1:0 \
  --http-token-file "$work/token" 2>"$work/purlaned.log" &
daemon=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's#.*HTTP API and panel on http://127.0.0.1:\([0-9]*\)/.*#\1#p' "$work/purlaned.log")
  [ -n "$port" ] && grep -q "LOAD-1 online" "$work/purlaned.log" && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/purlaned.log"; exit 1; }
load() { "$build/purlaned/purlaned-http-load" --port "$port" --token "$(cat "$work/token")" "$@"; }
rss() { awk '/VmRSS/ {print $2, $3}' "/proc/$daemon/status"; }
for kind in get put; do
  for clients in 1 16; do
    load --module LOAD-1 --kind "$kind" --clients "$clients" --count "$count"
  done
done
echo "resident memory of purlaned afterwards: $(rss)"
for clients in 1 16; do
  load --kind get --clients "$clients" --count "$count" --slow 40
done
echo "resident memory of purlaned with the slow clients gone: $(rss)"
load --big-header 50
echo "resident memory of purlaned after it: $(rss)"
