#!/bin/bash
# Installs the named Debian packages if any of them is missing.
#
#   ensure-packages.sh PACKAGE...
#
# Quick (one dpkg-query) when everything is installed already. Installs with
# --no-install-recommends and no prompts; runs `apt-get update` only when the
# first attempt fails (stale or missing package lists). A package named
# NAME:i386 turns on the i386 architecture first. Needs root.
set -euo pipefail

[ $# -gt 0 ] || exit 0

missing=()
for pkg in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "ensure-packages: installing ${missing[*]}" >&2
if [ "$(id -u)" -ne 0 ]; then
    echo "ensure-packages: missing packages and not root; install them: ${missing[*]}" >&2
    exit 1
fi

need_update=0
for pkg in "${missing[@]}"; do
    if [[ "$pkg" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        dpkg --add-architecture i386
        need_update=1
    fi
done

export DEBIAN_FRONTEND=noninteractive
apt_install() {
    apt-get install -y -q --no-install-recommends "${missing[@]}"
}
if [ $need_update -eq 1 ]; then
    apt-get update -q
    apt_install
elif ! apt_install; then
    apt-get update -q
    apt_install
fi
