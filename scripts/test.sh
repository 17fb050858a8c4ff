#!/bin/sh
# Builds everything and runs every test: once plainly, once under ASan + UBSan.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
for preset in dev asan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
