# wine-session.sh - sourced by the scripts that run Windows programs under
# Wine: a prefix of our own, the wineserver that belongs to the loader, and a
# display (the user's, or a virtual one).
#
#   . tools/wine-session.sh
#   wine_session_start <wine-loader> <prefix>   # sets WINE, WINEPREFIX, WINEARCH,
#                                               # WINESERVER, DISPLAY; traps EXIT
#   wine_run <seconds> <program> [args...]      # runs a program under $WINE,
#                                               # stopped after <seconds>
#
# Afterwards XVFB_PID is set when a virtual display was started. On exit the
# wineserver is stopped (ending every program of the prefix) and the virtual
# display closed. A new prefix takes 20-30 s to create.

XVFB_PID=

wine_session_cleanup() {
    timeout 20 "$WINESERVER" -k >/dev/null 2>&1
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
}

# Wine with a fixed address space layout, like tools/winerun (see there why).
wine_run() {
    limit=$1
    shift
    timeout "$limit" setarch -R "$WINE" "$@"
}

wine_session_start() {
    WINE=$1
    export WINEPREFIX=$2
    export WINEDEBUG=${WINEDEBUG:-fixme-all}
    case $(basename "$WINE") in
        *64*) : "${WINEARCH:=win64}" ;;
        *) : "${WINEARCH:=win32}" ;;
    esac
    export WINEARCH
    if [ -z "${WINESERVER:-}" ]; then
        if [ -x "$(dirname "$WINE")/wineserver" ]; then
            WINESERVER=$(dirname "$WINE")/wineserver
        else
            WINESERVER=wineserver
        fi
    fi
    export WINESERVER
    trap wine_session_cleanup EXIT
    trap 'exit 2' INT TERM

    # A display: the user's, or a virtual one on the first free number.
    if [ -z "${DISPLAY:-}" ]; then
        n=90
        while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        XVFB_PID=$!
        export DISPLAY=":$n"
        i=0
        until [ -e "/tmp/.X11-unix/X$n" ]; do
            i=$((i + 1))
            [ $i -gt 100 ] && { echo "Xvfb did not start" >&2; exit 2; }
            sleep 0.1
        done
    fi

    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "creating the Wine prefix $WINEPREFIX ..."
        mkdir -p "$WINEPREFIX"
        wine_run 300 wineboot -u >/dev/null 2>&1
        timeout 60 "$WINESERVER" -w
        # Wine looks for fonts only in the prefix.
        mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
        cp /usr/share/wine/fonts/*.ttf /usr/share/wine/fonts/*.fon \
            "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null
    fi
    if [ -n "$XVFB_PID" ]; then
        # No window manager: Wine draws the captions itself and closes quickly.
        wine_run 60 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
            >/dev/null 2>&1
    else
        wine_run 60 reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f >/dev/null 2>&1
    fi
    # Keep one server for the whole run.
    "$WINESERVER" -p
}

# The Windows form of a path on this machine (Wine's drive Z: is /).
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
