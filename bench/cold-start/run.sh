#!/bin/bash
# bench/cold-start/run.sh [--count N] [--build DIR]
#
# The cold-start benchmark against the peer tools for 16C0:05DF boards
# (Debian's usbrelay, python3-usbrelay, usbrelayd), on the host: builds what
# it needs in DIR (default build/bench, configured RelWithDebInfo, -O2 -g as
# Debian builds packages), boots the test guest with one CPU and runs
# in-guest.sh there, N runs per command (default 100). Prints the Markdown
# tables and keeps them with the raw figures in DIR/cold-start/. Not a test:
# it measures and judges no time, but fails when a command or a check fails.
# Needs root (the guest) and, once, Debian's package registry.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
count=100 build=$src/build/bench
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: run.sh [--count N] [--build DIR]" >&2; exit 2 ;;
  esac
done
[[ "$count" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --count needs a positive number" >&2; exit 2; }

"$src/tools/install-deps.sh" guest benchmark
# No build-tree search path in the programs: in the guest they find the
# library as installed ones do, through the loader's cache (in-guest.sh).
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_SKIP_BUILD_RPATH=ON >/dev/null
cmake --build "$build" -j2 --target purlane purlane-vm Purlane purlaned purlane-uhid-module hid_raw >/dev/null
build=$(cd "$build" && pwd)
# The Python package as an installation has it, compiled to byte code
# (Debian's packages compile theirs when installed); the guest sees the
# source tree read-only and would compile it again in every run.
rm -rf "$build/python"
mkdir -p "$build/python"
cp -r "$src/bindings/python/src/purlane" "$build/python/"
/usr/bin/python3 -m compileall -q "$build/python/purlane"
results=$build/cold-start
mkdir -p "$results"
# About 6 s of guest time per round under TCG on a quiet host; room for a busy one.
"$src/tests/guest/run-in-guest.sh" --smp 1 --timeout $((600 + count * 30)) --writable "$results" -- \
  "$here/in-guest.sh" "$src" "$build" "$results" "$count" | tee "$results/log"
status=${PIPESTATUS[0]}
python3 "$here/summary.py" "$results" >"$results/summary.md"
exit "$status"
