#!/bin/bash
# runner.sh IN-FIFO OUT-FIFO OUTPUT-FILE ERROR-LOG
#
# Runs the command lines it reads from IN-FIFO one at a time (eval, stdin
# from /dev/null, stdout to OUTPUT-FILE, stderr appended to ERROR-LOG) and
# answers each on OUT-FIFO with "STATUS MICROSECONDS": the wall time from
# just before bash forks the command to just after it has been reaped, as a
# script calling the command would see it. Ends at EOF on IN-FIFO.
exec 3<"$1" 4>"$2"
while IFS= read -r line <&3; do
  t0=$EPOCHREALTIME
  eval "$line" </dev/null >"$3" 2>>"$4"
  rc=$?
  t1=$EPOCHREALTIME
  echo "$rc $((10#${t1/./} - 10#${t0/./}))" >&4
done
