#!/bin/sh
# Builds the program for the local development server and runs it with the given arguments.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target pl-helpdock
exec ./build/dev/app/src/main/pl-helpdock "$@"
