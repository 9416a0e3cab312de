#!/bin/sh
# tools/winerun: the command, and what it starts, run with address space
# randomisation off (ADDR_NO_RANDOMIZE, 0x0040000 in the personality), and the
# command gets its arguments, input and exit status unchanged.
#
#   winerun_test.sh <path of tools/winerun>
winerun=$1
failed=0
check() { # name, condition
    if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failed=$((failed + 1)); fi
}
norandom() { [ $((0x$1 & 0x40000)) -ne 0 ]; }

own=$("$winerun" cat /proc/self/personality)
check "randomisation off for the command ($own)" 'norandom "$own"'
child=$("$winerun" sh -c 'cat /proc/self/personality')
check "randomisation off for what it starts ($child)" 'norandom "$child"'

out=$(printf 'in' | "$winerun" sh -c 'cat; printf " [%s] [%s]" "$1" "$2"; exit 3' sh 'a b' c)
rc=$?
check "arguments and input passed: $out" '[ "$out" = "in [a b] [c]" ]'
check "exit status kept ($rc)" '[ $rc -eq 3 ]'
exit $failed
