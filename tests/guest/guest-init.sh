#!/bin/busybox sh
# shellcheck shell=dash
# /init of the guest's initramfs (busybox sh). run-in-guest.sh packs it.
#
# Loads the modules listed in /modules (in order), mounts the host's root
# read-only over 9p, puts tmpfs on /run /tmp /var/tmp /root, mounts each
# writable share at its host path, and switch_roots into the host's root with
# the run's stage2.sh (bash) as PID 1.
#
# The run directory (purlane.run= on the kernel command line) is a host
# folder read through the root share. It holds:
#   mounts     one "TAG PATH" line per writable share
#   stage2.sh  what PID 1 runs after switch_root
#   command    the command, its working directory and environment
/bin/busybox --install -s /bin
export PATH=/bin

fail() {
    echo "guest-init: $*"
    echo "guest-init: giving up" >&2
    echo o > /proc/sysrq-trigger
    sleep 60
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

verbose=0
run=
for arg in $(cat /proc/cmdline); do
    case "$arg" in
        purlane.run=*) run=${arg#purlane.run=} ;;
        purlane.verbose=1) verbose=1 ;;
    esac
done
log() { [ $verbose = 1 ] && echo "guest-init: $*"; true; }

for m in $(cat /modules); do
    insmod "/lib/modules/$m.ko" || fail "insmod $m failed"
done
log "modules loaded"

opts=trans=virtio,version=9p2000.L,msize=524288,cache=loose
mkdir -p /newroot
mount -t 9p -o "$opts,ro" hostroot /newroot || fail "cannot mount the host root share"
[ -n "$run" ] && [ -f "/newroot$run/stage2.sh" ] || fail "no run directory '$run' on the root share"
mkdir /purlane
cp "/newroot$run/mounts" "/newroot$run/stage2.sh" "/newroot$run/command" /purlane/ ||
    fail "cannot read the run directory"

for d in /run:0755 /tmp:1777 /var/tmp:1777 /root:0700; do
    mount -t tmpfs -o "mode=${d#*:}" tmpfs "/newroot${d%:*}" || fail "cannot mount tmpfs on ${d%:*}"
done
mkdir -p /newroot/run/purlane-guest /newroot/run/lock
cp /purlane/* /newroot/run/purlane-guest/

# Shares are listed parents first, so a share inside another one lands on top.
while read -r tag path; do
    [ -n "$tag" ] || continue
    mkdir -p "/newroot$path" 2>/dev/null
    mount -t 9p -o "$opts" "$tag" "/newroot$path" || fail "cannot mount writable share $path"
    log "writable share $path"
done < /purlane/mounts

mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ip link set lo up 2>/dev/null
hostname localhost   # resolvable through /etc/hosts without a network

mount --move /dev /newroot/dev
mount --move /proc /newroot/proc
mount --move /sys /newroot/sys
log "switching root"
exec switch_root /newroot /bin/bash /run/purlane-guest/stage2.sh
