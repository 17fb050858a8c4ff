#!/bin/sh
# Builds the development program, starts the local development support server and runs the
# program against it: in a real window where a display exists; otherwise under Xvfb, where
# it saves a screenshot of the window, prints its path and closes the window.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target pl-helpdock pl-devserver
build=build/dev
program=$build/app/src/main/pl-helpdock
work=$(mktemp -d)
server=""
xvfb=""
openbox_pid=""
# Only what this script started, by its id.
cleanup() {
    for pid in $openbox_pid $xvfb $server; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # file text seconds
    i=0
    until grep -q "$2" "$1" 2>/dev/null; do
        i=$((i + 1))
        if [ "$i" -gt $(($3 * 10)) ]; then
            echo "timed out waiting for: $2" >&2
            cat "$1" >&2 || true
            return 1
        fi
        sleep 0.1
    done
}

"$build/tools/devserver/pl-devserver" --port=8443 >"$work/server.log" 2>&1 &
server=$!
wait_for "$work/server.log" "pl-devserver listening on" 10

# Without a session bus GLib would start a D-Bus daemon that outlives the program.
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || export DBUS_SESSION_BUS_ADDRESS=disabled:

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    status=0
    "$program" "$@" || status=$?
    exit "$status"
fi

Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
wait_for "$work/display" "[0-9]" 10
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
openbox >/dev/null 2>&1 &
openbox_pid=$!

"$program" "$@" &
app=$!
title="Pelloran Remote Support"
i=0
until xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -le 200 ] || { echo "the window did not appear" >&2; exit 1; }
    sleep 0.1
done
# Time for the session to start and the page to show the code.
wait_for "$work/server.log" "heartbeat" 20
sleep 1
shot=$PWD/$build/pl-helpdock-window.png
import -window "$(xdotool search --onlyvisible --name "^$title\$" | head -n 1)" "$shot"
echo "screenshot: $shot"
# A real close request, so the session ends and cleans up as it would for a customer.
wmctrl -c "$title"
status=0
wait "$app" || status=$?
exit "$status"
