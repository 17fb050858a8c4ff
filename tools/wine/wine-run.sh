#!/bin/sh
# Runs a Windows program under Wine in a prefix of its own:
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# Test runs start many programs at once; the first one makes the prefix while the others
# wait for it, instead of all racing to make it.
set -eu
WINEPREFIX="$1"
shift
export WINEPREFIX WINEDEBUG=-all
if [ ! -f "$WINEPREFIX.ready" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    flock "$WINEPREFIX.lock" sh -c '
        [ -f "$WINEPREFIX.ready" ] && exit 0
        wineboot --init >/dev/null 2>&1
        wineserver --wait
        touch "$WINEPREFIX.ready"'
fi
# A wineserver ends a few seconds after its last program; a program starting just then loses
# its connection ("recvmsg: Connection reset by peer"). One that waits 30 s idle outlasts the
# gaps between tests. Exit status 2: one is running already.
wineserver -p30 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
