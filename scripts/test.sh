#!/bin/sh
# Builds everything and runs every test: once plainly, once under ASan + UBSan, the fuzz
# targets for a short while, and the Windows cross build's suites under Wine.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh
sh scripts/check-format.sh
# dev first: the Windows cross build takes its build-time generator from it.
for preset in dev asan; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    ctest --preset "$preset"
done
# What a packager builds: a plain Release build (-O3, no tests) and the product preset, both
# with warnings as errors so the optimizers' warnings are seen.
cmake -S . -B build/plain-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPL_WARNINGS_AS_ERRORS=ON \
    >/dev/null
cmake --build build/plain-release
cmake --preset release >/dev/null
cmake --build --preset release
# The fuzz targets (clang, libFuzzer): each for 20 s on a copy of its seeds; a find fails.
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPL_WARNINGS_AS_ERRORS=ON \
    >/dev/null
cmake --build build/fuzz
ctest --test-dir build/fuzz --output-on-failure -j2
cmake --preset windows >/dev/null
cmake --build --preset windows
ctest --preset windows
