#!/bin/sh
# Runs one fuzz target for a fixed time on a fresh copy of its seeds, so that nothing it finds
# is written into the committed corpus. Any crash, leak, timeout or broken invariant fails it;
# the input that did it is left in <work>/artifacts/.
# usage: run_target.sh <fuzzer> <seed folder> <work folder> <seconds>
set -eu
fuzzer=$1 seeds=$2 work=$3 seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp -R "$seeds/." "$work/corpus/"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
