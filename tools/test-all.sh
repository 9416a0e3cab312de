#!/usr/bin/env bash
# Runs every test of the project on a fresh Debian machine: installs what is
# missing, then builds and tests
#   1. the native Linux build (library, tools, panel behaviour, purlaned
#      against mosquitto and in headless Chromium, the Python and Node.js
#      packages),
#   2. the Debian packages: built, checked by lintian, installed, used and
#      purged (tools/test-debian.sh),
#   3. the native build under AddressSanitizer and UndefinedBehaviorSanitizer,
#   4. the 64-bit Windows build under 64-bit Wine on this machine,
#   5. the 32-bit Windows build (the product) under 32-bit Wine, on this
#      machine when its kernel runs 32-bit programs, else in a small QEMU
#      guest (PURLANE_WIN32_IN_GUEST=1 sends it there anyway), and through
#      real HID stacks in that guest (two modules, purlaned and hot-plug),
#   6. each libFuzzer target for a few seconds,
#   7. the cold-start benchmark against Debian's tools for the 16c0:05df
#      boards, 2 runs per command, in the guest: its checks (each side sees
#      its own board, every switch read back, both daemons answer) must
#      pass; its times are printed, never judged,
# and builds the optimised library, tools and program (warnings are errors).
# Build trees go to build/<name>. Exit status: 0 when every step passed.
#
# Each step runs under a time limit (step_limit below): a step that hangs
# is stopped, with everything it started that did not leave its process
# group, and counts as failed; the steps after it still run. Each test has
# its own limit too (CTest's TIMEOUT, or --timeout where it sets none).
#
# Usage: tools/test-all.sh [step...]   steps: native debian asan release win64 win32 fuzz bench (default: all)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
failed=()
passed=()
took=
# Seconds per step: three or more times what each takes on a 2-core machine,
# and together with the others well inside CI's 90 minutes even when one
# of them hangs.
declare -A step_limit=([native]=1500 [debian]=900 [asan]=1500 [release]=900 [win64]=900
  [win32]=2400 [fuzz]=600 [bench]=1200)

log() { printf '\n=== %s (%s)\n' "$*" "$(date +%T)"; }

# The build trees are CMakePresets.json's configure presets, each in
# build/<preset>; a step adds only what belongs to this script's run.
configure_build() { # preset, extra cmake args...
  local preset=$1 dir=$root/build/$1; shift
  cmake --preset "$preset" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1 ||
    { tail -n 60 "$dir.build.log"; return 1; }
}

# A step runs as this script again (--step NAME) under timeout(1), which
# signals the whole process group when the limit passes. timeout puts that
# group out of the terminal's reach, so an interrupt of this script is
# passed on to it.
step_pid=
trap '[ -n "$step_pid" ] && kill -TERM "$step_pid" 2>/dev/null; exit 130' INT TERM
run_step() { # name
  local name=$1 limit=${step_limit[$1]} rc start=$SECONDS
  log "$name"
  timeout --kill-after=30 "$limit" "$root/tools/test-all.sh" --step "$name" &
  step_pid=$!
  wait "$step_pid"
  rc=$?
  step_pid=
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "=== $name: stopped after its limit of $limit s"
  fi
  if [ $rc -eq 0 ]; then passed+=("$name"); else failed+=("$name"); fi
  took+="${took:+, }$name $((SECONDS - start)) s"
}

step_native() {
  mkdir -p build
  configure_build native && (cd build/native && ctest --output-on-failure --timeout 300 -j"$jobs")
}

step_asan() {
  mkdir -p build
  configure_build asan &&
    (cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure --timeout 300 -j"$jobs")
}

step_win64() {
  mkdir -p build
  local dir=$root/build/win64
  export WINEPREFIX=$dir/wineprefix WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
  configure_build win64 || return 1
  # One wineserver for the whole run, with Wine's services already up:
  # without it every test waits for the server the previous one left behind.
  timeout 300 tools/winerun /usr/lib/wine/wine64 wineboot -u >/dev/null 2>&1
  timeout 60 /usr/lib/wine/wineserver64 -w
  /usr/lib/wine/wineserver64 -p
  timeout 120 tools/winerun /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1
  local rc=0
  (cd "$dir" && ctest --output-on-failure --timeout 120) || rc=1
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  unset WINEPREFIX
  return $rc
}

step_win32() {
  mkdir -p build
  local dir=$root/build/win32 native=$root/build/native
  # The 32-bit Wine prefix, here and in the guest, where /tmp is tmpfs: a
  # new prefix is 590 MB of files, written in 50 s there against 110 s on a
  # share.
  local prefix=/tmp/purlane-wine32
  # In the guest /root is empty, so the tests use Debian's python3; the
  # tests without Wine's HID bus share the run's prefix (win32-tests.sh
  # restarts the wineserver between the two).
  configure_build win32 \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DPURLANE_WINE_NOHID_PREFIX="$prefix" || return 1
  # The emulated module, the native end-to-end programs, the tools and
  # purlaned come from the native build (configured again: a tree made
  # before a target was added has no rule for it).
  [ -d "$native" ] || configure_build native || return 1
  cmake -S "$root" -B "$native" >/dev/null || return 1
  cmake --build "$native" -j"$jobs" --target purlane-uhid-module hid_e2e hid_modules hid_raw purlane \
    purlane-vm purlaned >/dev/null || return 1
  local rc=0 guest_env=(--env PURLANE_WINEPREFIX="$prefix") hid_only=()
  if [ -z "${PURLANE_WIN32_IN_GUEST:-}" ] && /lib/ld-linux.so.2 --version >/dev/null 2>&1; then
    # This kernel runs 32-bit programs: the CTest suite runs here, in a
    # quarter of the time it takes in the guest, and its prefix, packed,
    # spares the guest making its own.
    tools/winerun tests/guest/win32-tests.sh "$dir" "$prefix" || rc=1
    hid_only=(--hid-only)
    if tar -C "$prefix" -cf "$dir/wineprefix32.tar" .; then
      guest_env+=(--env PURLANE_WINEPREFIX_TAR="$dir/wineprefix32.tar")
    fi
  fi
  # The whole tree is shared writable: the guest puts tmpfs on /tmp and
  # /root, which would hide a tree that lives there. The suite and every
  # Wine process it starts run through winerun.
  tests/guest/run-in-guest.sh --writable "$root" --timeout 1800 --memory 4096 \
    "${guest_env[@]}" -- \
    "$root/tools/winerun" "$root/tests/guest/guest-suite.sh" "$dir" "$native" \
    "${hid_only[@]}" || rc=1
  rm -f "$dir/wineprefix32.tar"
  return $rc
}

# Optimised builds of the product and the benchmark: the optimiser sees, and
# warns about, what a debug build does not.
step_release() {
  mkdir -p build
  configure_build release && configure_build win32-release
}

step_fuzz() {
  tools/fuzz.sh 5
}

# The cold-start benchmark in build/bench (see docs/performance.md).
step_bench() {
  bench/cold-start/run.sh --count 2 --build "$root/build/bench"
}

# The Debian packages: built in build/deb, lintian, installed, used, purged.
step_debian() {
  tools/test-debian.sh
}

if [ "${1:-}" = --step ]; then
  "step_$2"
  exit
fi

steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(native debian asan release win64 win32 fuzz bench)
for s in "${steps[@]}"; do
  [ -n "${step_limit[$s]:-}" ] || { echo "unknown step $s" >&2; exit 2; }
done

tools/install-deps.sh || exit 1

for s in "${steps[@]}"; do
  run_step "$s"
done

log "summary"
echo "took: ${took:-nothing}"
echo "steps passed: ${passed[*]:-none}"
echo "steps failed: ${failed[*]:-none}"
echo "${#passed[@]} passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
