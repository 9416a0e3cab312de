#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build/fuzz and runs
# each for the given number of seconds (default 10), starting from its corpus
# in tests/fuzz/corpus/<target>/. With --keep, inputs that reach new code are
# merged back into that folder (when it grows past 40 files it is minimised
# afresh); without it the tree is left as it was.
# Prints the executions each target reached. Exit status: 0 when no target
# found a fault; the inputs that broke one are kept in build/fuzz/artifacts/.
#
# Usage: tools/fuzz.sh [--keep] [seconds-per-target]
set -uo pipefail
keep=0
if [ "${1:-}" = --keep ]; then keep=1; shift; fi
seconds=${1:-10}
case $seconds in ''|*[!0-9]*) echo "usage: $0 [--keep] [seconds-per-target]" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets=(fuzz_replies fuzz_hardware_id fuzz_discovery fuzz_panel)
max_files=40

for tool in clang clang++ cmake; do
  command -v $tool >/dev/null || { echo "$tool is missing (Debian: clang, libclang-rt-14-dev, cmake)" >&2; exit 1; }
done

mkdir -p "$build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DPURLANE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >"$build/build.log" 2>&1 ||
  { tail -n 60 "$build/build.log"; exit 1; }

failed=()
for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/$t
  corpus=$root/tests/fuzz/corpus/$t
  work=$build/work/$t
  artifacts=$build/artifacts/$t
  log=$build/$t.log
  rm -rf "$work"
  mkdir -p "$corpus" "$work" "$artifacts"
  # New inputs go to the work folder; the corpus in the tree is only read.
  "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$work" "$corpus" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    echo "$t: FAULT after ${execs:-?} executions (exit $rc); log $log, input in $artifacts/"
    grep -m 3 -E 'check failed|ERROR:|runtime error' "$log"
    continue
  fi
  if [ $keep -eq 0 ]; then
    echo "$t: ${execs:-?} executions in ${seconds} s"
    continue
  fi
  # Keep in the tree only what reaches code the corpus does not reach yet
  # (edges, not hit counts, so the folder stays small).
  "$bin" -merge=1 -use_counters=0 "$corpus" "$work" >"$build/$t.merge.log" 2>&1 ||
    echo "$t: merge failed, see $build/$t.merge.log"
  if [ "$(ls "$corpus" | wc -l)" -gt $max_files ]; then
    fresh=$build/fresh/$t
    rm -rf "$fresh"; mkdir -p "$fresh"
    if "$bin" -merge=1 -use_counters=0 "$fresh" "$corpus" >"$build/$t.minimise.log" 2>&1; then
      rm -f "$corpus"/*
      cp "$fresh"/* "$corpus"/
    fi
  fi
  echo "$t: ${execs:-?} executions in ${seconds} s, corpus $(ls "$corpus" | wc -l) files"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "faults found by: ${failed[*]}"
  exit 1
fi
echo "no faults found"
