#!/bin/sh
# Builds everything and runs every test: once plainly, once under ASan + UBSan, and the
# Windows cross build's suites under Wine.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
# dev first: the Windows cross build takes its build-time generator from it.
for preset in dev asan windows; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
