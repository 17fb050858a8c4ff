#!/bin/sh
# Makes, outside Wine, what the HostLinks tests sweep: a stale work folder holding a link to a
# folder elsewhere, and a work-folder name that is itself such a link.
#   host_links.sh FOLDER
set -eu
root="$1"
rm -rf "$root"
mkdir -p "$root/outside/inner" "$root/base/pl-helpdock-old/sub"
printf keep > "$root/outside/inner/keep.txt"
printf agent > "$root/base/pl-helpdock-old/sub/meshagent64.exe"
ln -s "$root/outside" "$root/base/pl-helpdock-old/sub/link"
ln -s "$root/outside" "$root/base/pl-helpdock-link"
touch -h -d '25 hours ago' "$root/base/pl-helpdock-old" "$root/base/pl-helpdock-link"
