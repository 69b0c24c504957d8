#!/usr/bin/env bash
# Runs every fuzz target for SECONDS (default 30) from its committed seeds, with ASan and UBSan.
# A crash, a sanitizer report or a failed check fails the run; the input that caused it is left
# in build/fuzz/artifacts/ (add it to fuzz/corpus/NAME as a regression case).
#   cmake --preset fuzz && cmake --build --preset fuzz && fuzz/run.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-30}"
build="$root/build/fuzz"
mkdir -p "$build/artifacts"
for target in settings round_trip fast_vs_reference node_queue decode counts_v2; do
    scratch="$build/corpus-$target"
    mkdir -p "$scratch"
    echo "fuzz_$target: $seconds s"
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=8192 \
        -artifact_prefix="$build/artifacts/$target-" "$scratch" "$root/fuzz/corpus/$target" 2>"$build/$target.log" || {
        tail -n 40 "$build/$target.log"
        echo "fuzz_$target failed" >&2
        exit 1
    }
    grep -E '^stat::number_of_executed_units|^Done' "$build/$target.log" | sed "s/^/  /"
done
