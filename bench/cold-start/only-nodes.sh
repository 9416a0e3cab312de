#!/bin/bash
# only-nodes.sh NODE... -- COMMAND [ARGS...]
#
# Runs COMMAND (exec) with only the given hidraw nodes' devices left in
# sysfs's hidraw class and HID bus listings, so that a program enumerating
# HID devices finds those and no other. Meant to run as root in a mount
# namespace of its own (unshare -m --propagation private): the listings are
# replaced by tmpfs folders holding links to the kept devices only; the
# devices themselves, their /dev nodes and everything else stay as they are.
set -eu
keep=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do keep+=("$1"); shift; done
[ $# -ge 2 ] || { echo "usage: only-nodes.sh NODE... -- COMMAND [ARGS...]" >&2; exit 2; }
shift
declare -A class=() bus=()
for node in "${keep[@]}"; do
  name=${node##*/}
  class[$name]=$(readlink -f "/sys/class/hidraw/$name")
  hid=$(readlink -f "/sys/class/hidraw/$name/device")
  bus[${hid##*/}]=$hid
done
mount -t tmpfs -o mode=0755 only-nodes /sys/class/hidraw
for name in "${!class[@]}"; do ln -s "${class[$name]}" "/sys/class/hidraw/$name"; done
mount -t tmpfs -o mode=0755 only-nodes /sys/bus/hid/devices
for name in "${!bus[@]}"; do ln -s "${bus[$name]}" "/sys/bus/hid/devices/$name"; done
exec "$@"
