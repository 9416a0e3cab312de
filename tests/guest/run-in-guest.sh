#!/bin/bash
# Runs a command as root inside a small Linux guest under QEMU (TCG), whose
# Debian kernel runs 32-bit x86 code (this host's kernel cannot).
#
#   run-in-guest.sh [OPTIONS] -- COMMAND [ARGS...]
#
# Options:
#   --writable DIR   share DIR writable, mounted in the guest at the same
#                    absolute path (repeatable; DIR is created if missing)
#   --timeout SEC    kill QEMU after SEC seconds (default 1800)
#   --env NAME=VAL   set an environment variable for COMMAND (repeatable)
#   --memory MIB     guest memory (default 3072)
#   --smp N          guest CPUs (default 2)
#   --verbose        show kernel messages and the guest's boot steps
#
# The guest sees the host's / read-only, tmpfs on /tmp /run /var/tmp /root,
# and the writable shares. COMMAND runs in the current directory when that is
# inside a writable share, else in / (so give paths outside the shares in
# full). Its stdout and stderr, merged on the guest's console, are copied to
# stdout as they come, followed by the line "PURLANE_GUEST_EXIT <nonce>
# <status>"; progress lines go to stderr.
#
# Exit status: COMMAND's own; 124 when the timeout hit; 125 when QEMU could
# not run or the guest never reported a status.
#
# Kernel and initramfs are cached in $PURLANE_GUEST_CACHE (default
# <repo>/build-guest/cache); delete that folder to fetch a newer kernel.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
cache=${PURLANE_GUEST_CACHE:-$repo/build-guest/cache}

# The modules the guest loads, in insmod order (dependencies first).
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
         netfs fscache 9pnet 9pnet_virtio 9p hid uhid hid-generic)

t_start=$(date +%s%3N)
progress() {
    local ms=$(($(date +%s%3N) - t_start))
    printf '[run-in-guest +%d.%ds] %s\n' $((ms / 1000)) $((ms % 1000 / 100)) "$*" >&2
}
die() {   # die STATUS MESSAGE
    echo "run-in-guest: $2" >&2
    exit "$1"
}
usage() {
    sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"
    exit "$1"
}

writable=() env_vars=()
timeout=1800 memory=3072 smp=2 verbose=0
while [ $# -gt 0 ]; do
    case "$1" in
        --writable) [ $# -ge 2 ] || usage 2; writable+=("$2"); shift 2 ;;
        --timeout)  [ $# -ge 2 ] || usage 2; timeout=$2; shift 2 ;;
        --env)      [ $# -ge 2 ] || usage 2; env_vars+=("$2"); shift 2 ;;
        --memory)   [ $# -ge 2 ] || usage 2; memory=$2; shift 2 ;;
        --smp)      [ $# -ge 2 ] || usage 2; smp=$2; shift 2 ;;
        --verbose)  verbose=1; shift ;;
        -h|--help)  usage 0 ;;
        --)         shift; break ;;
        *)          echo "run-in-guest: unknown option $1" >&2; usage 2 ;;
    esac
done
[ $# -gt 0 ] || usage 2
[[ "$timeout" =~ ^[0-9]+$ ]] || die 2 "--timeout needs a number of seconds"
for kv in "${env_vars[@]}"; do
    [[ "$kv" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || die 2 "--env needs NAME=VALUE, got '$kv'"
done

# --- host packages -----------------------------------------------------------
if ! command -v qemu-system-x86_64 >/dev/null || ! command -v depmod >/dev/null ||
   ! command -v cpio >/dev/null || ! command -v xz >/dev/null || [ ! -x /bin/busybox ]; then
    progress "installing host packages"
    "$here/ensure-packages.sh" qemu-system-x86 busybox-static kmod cpio xz-utils ||
        die 125 "cannot install the packages QEMU needs"
fi

# --- kernel and initramfs (cached) ---------------------------------------------
# Fetches Debian's kernel package into a scratch folder and keeps only vmlinuz,
# the listed modules and modules.dep. Prints the kernel folder.
fetch_kernel() {
    local pkg ver dir scratch
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null |
          sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
    if [ -z "$pkg" ]; then
        progress "apt-get update (no package lists for linux-image-amd64)"
        apt-get update -q >&2
        pkg=$(apt-cache depends linux-image-amd64 |
              sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n1)
    fi
    [ -n "$pkg" ] || die 125 "cannot tell which kernel package linux-image-amd64 depends on"
    ver=${pkg#linux-image-}
    dir=$cache/kernel-$ver
    progress "fetching kernel package $pkg"
    scratch=$cache/scratch
    rm -rf "$scratch" "$dir"
    mkdir -p "$scratch" "$dir/modules"
    (cd "$scratch" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >&2) ||
        die 125 "apt-get download $pkg failed"
    dpkg -x "$scratch"/"$pkg"_*.deb "$scratch/root"
    depmod -b "$scratch/root" "$ver"
    cp "$scratch/root/boot/vmlinuz-$ver" "$dir/vmlinuz"
    cp "$scratch/root/lib/modules/$ver/modules.dep" "$dir/modules.dep"
    local m path
    for m in "${modules[@]}"; do
        path=$(grep -m1 -E "/$m\.ko:" "$dir/modules.dep" | cut -d: -f1) ||
            die 125 "kernel $ver has no module $m"
        cp "$scratch/root/lib/modules/$ver/$path" "$dir/modules/"
    done
    rm -rf "$scratch"
    echo "$ver" > "$cache/kernel-version"
    echo "$dir"
}

# Unpacks the ELF kernel (vmlinux) from the xz-compressed bzImage. QEMU boots
# it directly through its PVH entry point, which spares the guest the kernel
# decompression: several seconds under TCG.
extract_vmlinux() {
    local dir=$1 pos
    pos=$(LC_ALL=C grep -abo -m1 $'\xfd7zXZ' "$dir/vmlinuz" | head -n1 | cut -d: -f1)
    [ -n "$pos" ] || return 1
    # xz complains about the data after the stream; the ELF header decides.
    tail -c +$((pos + 1)) "$dir/vmlinuz" | xz -dc > "$dir/vmlinux.new" 2>/dev/null || true
    [ "$(head -c4 "$dir/vmlinux.new" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || return 1
    mv "$dir/vmlinux.new" "$dir/vmlinux"
}

# Checks that each module's dependencies come earlier in the insmod order.
check_module_order() {
    local dep_file=$1 i j m deps d found
    for ((i = 0; i < ${#modules[@]}; i++)); do
        m=${modules[i]}
        deps=$(grep -m1 -E "/$m\.ko:" "$dep_file" | cut -d: -f2)
        for d in $deps; do
            d=$(basename "$d" .ko); found=0
            for ((j = 0; j < i; j++)); do [ "${modules[j]}" = "$d" ] && found=1; done
            [ $found = 1 ] || die 125 "module $m needs $d earlier in the insmod order"
        done
    done
}

# Packs busybox, the modules and guest-init.sh into initrd.cpio (not
# compressed: unpacking is quicker for the guest than decompressing).
build_initramfs() {
    local dir=$1 tree=$1/initramfs-tree
    rm -rf "$tree"
    mkdir -p "$tree"/{bin,dev,proc,sys,lib/modules,newroot}
    cp /bin/busybox "$tree/bin/busybox"
    cp "$here/guest-init.sh" "$tree/init"
    chmod 755 "$tree/init"
    cp "$dir"/modules/*.ko "$tree/lib/modules/"
    printf '%s\n' "${modules[@]}" > "$tree/modules"
    (cd "$tree" && find . | cpio -o -H newc --quiet) > "$dir/initrd.cpio.new"
    mv "$dir/initrd.cpio.new" "$dir/initrd.cpio"
    rm -rf "$tree"
}

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
kdir=
if [ -s "$cache/kernel-version" ]; then
    kdir=$cache/kernel-$(cat "$cache/kernel-version")
    [ -f "$kdir/vmlinuz" ] && [ -f "$kdir/modules.dep" ] || kdir=
fi
if [ -z "$kdir" ]; then
    kdir=$(fetch_kernel) || exit 125
fi
check_module_order "$kdir/modules.dep"
if [ ! -f "$kdir/vmlinux" ] && [ ! -f "$kdir/vmlinux.none" ]; then
    progress "unpacking vmlinux for a PVH boot"
    extract_vmlinux "$kdir" || { rm -f "$kdir/vmlinux.new"; touch "$kdir/vmlinux.none"
                                 progress "no vmlinux found; booting the compressed kernel"; }
fi
kernel_image=$kdir/vmlinux
[ -f "$kernel_image" ] || kernel_image=$kdir/vmlinuz
initrd_key=$(cat "$here/guest-init.sh" /bin/busybox <(printf '%s\n' "${modules[@]}") | sha256sum | cut -c1-16)
if [ ! -f "$kdir/initrd.cpio" ] || [ "$(cat "$kdir/initrd.key" 2>/dev/null)" != "$initrd_key" ]; then
    progress "building initramfs"
    build_initramfs "$kdir"
    echo "$initrd_key" > "$kdir/initrd.key"
fi
flock -u 9
exec 9>&-
progress "kernel $(basename "$kdir" | sed 's/^kernel-//') ready"

# --- the run directory -------------------------------------------------------------
rundir=$(mktemp -d "${TMPDIR:-/tmp}/purlane-guest.XXXXXX")
qemu_pid=
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
    rm -rf "$rundir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Writable shares: real paths, parents before children, no duplicates.
shares=()
for d in "${writable[@]}"; do
    mkdir -p "$d" || die 2 "cannot create writable folder $d"
    shares+=("$(realpath "$d")")
done
if [ ${#shares[@]} -gt 0 ]; then
    mapfile -t shares < <(printf '%s\n' "${shares[@]}" | sort -u)
fi

cwd=/
here_now=$(pwd -P)
for d in "${shares[@]}"; do
    case "$here_now/" in "$d"/*) cwd=$here_now ;; esac
done

nonce=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
{
    printf 'cwd=%q\nnonce=%q\n' "$cwd" "$nonce"
    printf 'env_vars=('
    [ ${#env_vars[@]} -eq 0 ] || printf '%q ' "${env_vars[@]}"
    printf ')\ncmd=('; printf '%q ' "$@"; printf ')\n'
} > "$rundir/command"
cp "$here/guest-stage2.sh" "$rundir/stage2.sh"

# shellcheck disable=SC2054 # commas belong to QEMU option values
qemu_args=(
    -accel tcg,thread=multi -cpu max,-smap -m "$memory" -smp "$smp"
    -nodefaults -no-user-config -display none -vga none -monitor none -parallel none
    -nic none -no-reboot
    -serial "file:$rundir/console.log"
    -kernel "$kernel_image" -initrd "$kdir/initrd.cpio"
    -fsdev "local,id=hostroot,path=/,readonly=on,security_model=none,multidevs=remap"
    -device "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot"
)
: > "$rundir/mounts"
i=0
for d in "${shares[@]}"; do
    qemu_args+=(-fsdev "local,id=rw$i,path=$d,security_model=none,multidevs=remap"
                -device "virtio-9p-pci,fsdev=rw$i,mount_tag=rw$i")
    echo "rw$i $d" >> "$rundir/mounts"
    i=$((i + 1))
done
cmdline="console=ttyS0 panic=-1 mitigations=off purlane.run=$rundir"
if [ $verbose = 1 ]; then
    cmdline+=" purlane.verbose=1"
else
    cmdline+=" quiet loglevel=3"
fi
qemu_args+=(-append "$cmdline")

# --- boot ----------------------------------------------------------------------------
progress "starting QEMU (TCG, ${smp} CPUs, ${memory} MiB, timeout ${timeout}s): $*"
: > "$rundir/console.log"
timeout -k 5 "$timeout" qemu-system-x86_64 "${qemu_args[@]}" 2> "$rundir/qemu.err" &
qemu_pid=$!
# Copy the console to stdout as it grows, without CR of the guest's line ends.
tail -s 0.2 -n +1 -f --pid="$qemu_pid" "$rundir/console.log" | tr -d '\r' &
tail_pid=$!
qemu_status=0
wait "$qemu_pid" || qemu_status=$?
qemu_pid=
wait "$tail_pid" || true

status=$(sed -n "s/^PURLANE_GUEST_EXIT $nonce \([0-9]*\)\r*$/\1/p" "$rundir/console.log" | tail -n1)
if [ -n "$status" ]; then
    progress "guest powered off; command exit status $status"
    exit "$status"
fi
if [ "$qemu_status" = 124 ] || [ "$qemu_status" = 137 ]; then
    die 124 "timed out after ${timeout}s; QEMU killed"
fi
grep -v 'TCG doesn.t support requested feature' "$rundir/qemu.err" >&2 || true
die 125 "the guest never reported an exit status (QEMU exit status $qemu_status)"
