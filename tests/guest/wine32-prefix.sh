#!/bin/bash
# shellcheck disable=SC2120  # start_xvfb takes an optional display number
# 32-bit Wine for tests, where 32-bit programs run: inside the guest
# (run-in-guest.sh), or on a host whose kernel runs them.
#
#   wine32-prefix.sh [--prefix DIR] [--xvfb] [--no-winebus] [--] [COMMAND [ARGS...]]
#
# Makes (or reuses) a WINEARCH=win32 prefix, starts a persistent wineserver
# for it and runs COMMAND with WINEPREFIX, WINEARCH, WINEDEBUG (and DISPLAY)
# set. Without COMMAND it only prepares the prefix.
#
#   --prefix DIR    the prefix (default $PURLANE_WINEPREFIX, else
#                   <repo>/build-guest/wineprefix32); it must be on a
#                   writable share so it is kept across guest runs
#   --xvfb          start Xvfb on :99 (1024x768x24) and set DISPLAY
#   --no-winebus    start Wine without its HID bus (winebus.sys disabled):
#                   SetupAPI then lists no HID device at all
#
# A new prefix gets: Wine's own fonts copied into C:\windows\Fonts (else
# dialogs render in another font), winebus "Enable SDL"=0 (else Wine's hidraw
# bus never starts) and X11 Driver Managed=N (captions drawn by Wine and fast
# window closes without a window manager); winemenubuilder is switched off
# (no desktop menus to make, one process less at each start). A prefix is
# reused when its stamp file names the installed Wine version and the
# revision of these settings (wine32_settings below: raise it when they
# change, so cached prefixes are made anew). Where a prefix must be made and
# PURLANE_WINEPREFIX_TAR names a packed prefix (the test command packs the
# one a host made), it is unpacked instead when its stamp matches: 13 s in
# the guest against about 55 s for wineboot.
#
# Wine enumerates HID devices only when its services start (there is no udevd
# in the guest), so create any uhid device BEFORE calling this.
#
# The functions can also be sourced:  . wine32-prefix.sh
#   wine32_prefix [DIR]   prepare the prefix, export WINEPREFIX etc, start
#                         the persistent wineserver
#   start_xvfb [N]        start Xvfb :N and export DISPLAY
# Everything started here keeps running until the guest powers off, which
# stops the wineserver cleanly (it saves the registry on SIGTERM).

wine32_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
wine32_settings=1
# Output of the background Wine processes (services, wineserver).
wine32_log_file=/tmp/wine32-background.log

wine32_log() {
    echo "[wine32 +$(cut -d' ' -f1 /proc/uptime)s since boot] $*" >&2
}

# Prepares the prefix in $1 (see above) and starts `wineserver -p` for it.
wine32_prefix() {
    local prefix=${1:-${PURLANE_WINEPREFIX:-$wine32_here/../../build-guest/wineprefix32}}
    local stamp version fonts
    mkdir -p "$prefix" && prefix=$(cd "$prefix" && pwd -P) || {
        echo "wine32-prefix: cannot create $prefix (is it on a writable share?)" >&2
        return 1
    }
    if ! [ -x /usr/lib/wine/wine ]; then
        echo "wine32-prefix: 32-bit Wine is not installed (wine32:i386)" >&2
        return 1
    fi
    export WINEPREFIX=$prefix WINEARCH=win32
    export WINEDEBUG=${WINEDEBUG:-fixme-all}
    version="$(wine --version), settings $wine32_settings"
    stamp=$prefix/.purlane-prefix
    if [ "$(cat "$stamp" 2>/dev/null)" != "$version" ] && [ -n "${PURLANE_WINEPREFIX_TAR:-}" ]; then
        wine32_log "unpacking $PURLANE_WINEPREFIX_TAR into $prefix"
        wineserver -k 2>/dev/null || true
        find "$prefix" -mindepth 1 -delete
        tar -C "$prefix" -xf "$PURLANE_WINEPREFIX_TAR" ||
            wine32_log "cannot unpack $PURLANE_WINEPREFIX_TAR"
    fi
    if [ "$(cat "$stamp" 2>/dev/null)" != "$version" ]; then
        wine32_log "creating a win32 prefix in $prefix ($version)"
        wineserver -k 2>/dev/null || true
        find "$prefix" -mindepth 1 -delete
        # No Mono or Gecko: they are not needed and would ask to be installed.
        WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY='' wineboot -i || {
            echo "wine32-prefix: wineboot failed" >&2
            return 1
        }
        fonts=$prefix/drive_c/windows/Fonts
        mkdir -p "$fonts"
        cp /usr/share/wine/fonts/*.ttf /usr/share/wine/fonts/*.fon "$fonts/"
        wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
            /v 'Enable SDL' /t REG_DWORD /d 0 /f >/dev/null &&
        wine reg add 'HKCU\Software\Wine\X11 Driver' \
            /v Managed /t REG_SZ /d N /f >/dev/null &&
        wine reg add 'HKCU\Software\Wine\DllOverrides' \
            /v winemenubuilder.exe /t REG_SZ /d '' /f >/dev/null || {
            echo "wine32-prefix: reg add failed" >&2
            return 1
        }
        # Let the server exit so the registry is on disk before the stamp.
        wineserver -w
        echo "$version" > "$stamp"
        sync
        wine32_log "prefix ready"
    fi
    # Start Wine's services now, so the first test does not wait for them.
    # The server and the services outlive this call: they must not hold the
    # caller's stdout or stderr open, so their output goes to a log file.
    wineserver -p >>"$wine32_log_file" 2>&1
    wine cmd /c exit >>"$wine32_log_file" 2>&1
    wine32_log "wineserver running for $prefix"
}

# Starts Xvfb on display :$1 (default 99) and waits until it accepts clients.
start_xvfb() {
    local n=${1:-99}
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp -noreset >/tmp/xvfb-$n.log 2>&1 &
    for _ in $(seq 100); do
        [ -S "/tmp/.X11-unix/X$n" ] && break
        sleep 0.1
    done
    if ! [ -S "/tmp/.X11-unix/X$n" ]; then
        echo "wine32-prefix: Xvfb :$n did not start:" >&2
        cat "/tmp/xvfb-$n.log" >&2
        return 1
    fi
    export DISPLAY=:$n
    wine32_log "Xvfb running on :$n"
}

# Run as a program (not sourced): parse the options and run the command.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    prefix='' xvfb=0
    while [ $# -gt 0 ]; do
        case "$1" in
            --prefix)     prefix=$2; shift 2 ;;
            --xvfb)       xvfb=1; shift ;;
            --no-winebus) export WINEDLLOVERRIDES="winebus.sys=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"; shift ;;
            -h|--help)    sed -n '3,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
            --)           shift; break ;;
            -*)           echo "wine32-prefix: unknown option $1" >&2; exit 2 ;;
            *)            break ;;
        esac
    done
    [ $xvfb = 0 ] || start_xvfb
    wine32_prefix "$prefix"
    [ $# -eq 0 ] || exec "$@"
fi
