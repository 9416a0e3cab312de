#!/bin/bash
# shellcheck disable=SC2154  # cwd, nonce, env_vars and cmd come from the command file
# PID 1 of the guest after switch_root (the host's own bash, read-only root).
#
# Runs the command from /run/purlane-guest/command, then ends every other
# process (so a wineserver saves its registry), syncs the writable shares,
# prints the exit marker that run-in-guest.sh waits for and powers off.
# The marker carries a per-run nonce so no output of the command can fake it.

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8 TERM=dumb USER=root LOGNAME=root SHELL=/bin/bash
umask 022

# The command file sets: cwd, nonce, env_vars (NAME=VALUE...), cmd (argv).
# shellcheck disable=SC1091
. /run/purlane-guest/command

uptime_s() { cut -d' ' -f1 /proc/uptime; }

# Serial console: no LF -> CR LF translation, so output reaches the host as written.
stty -onlcr 2>/dev/null

for kv in "${env_vars[@]}"; do export "${kv?}"; done
echo "[guest +$(uptime_s)s since boot] running: ${cmd[*]}" >&2

# The command writes into a FIFO that cat copies to the console, so programs
# do not see a terminal (Wine would paint its console output with cursor
# escape codes, one character at a time). A FIFO rather than a pipe: a
# daemon left running (wineserver -p) keeps the write end open, and PID 1
# must not wait for it.
mkfifo /run/purlane-guest/output
cat /run/purlane-guest/output &
cat_pid=$!
cd "$cwd" || cd /
( exec "${cmd[@]}" ) </dev/null >/run/purlane-guest/output 2>&1
rc=$?
echo "[guest +$(uptime_s)s since boot] command ended with status $rc" >&2

# Signals every process other than PID 1 and cat; returns 1 if none is left.
signal_others() {
    local p pid left=1
    for p in /proc/[0-9]*; do
        pid=${p#/proc/}
        [ "$pid" = 1 ] || [ "$pid" = "$cat_pid" ] && continue
        [ -s "$p/cmdline" ] || continue   # kernel threads have no command line
        kill "-$1" "$pid" 2>/dev/null && left=0
    done
    return $left
}
# Let the others end (a wineserver saves its registry on SIGTERM), then cat
# ends too once nothing holds the FIFO open.
for _ in $(seq 50); do
    signal_others TERM || break
    sleep 0.1
done
signal_others KILL
( sleep 3; kill -KILL "$cat_pid" ) 2>/dev/null &
watchdog=$!
wait "$cat_pid" 2>/dev/null
kill "$watchdog" 2>/dev/null
sync

echo "PURLANE_GUEST_EXIT $nonce $rc"
echo o > /proc/sysrq-trigger
sleep 60
