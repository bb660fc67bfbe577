#!/bin/sh
# Builds the benchmarks optimised in build-bench/ and runs them all; any
# argument goes to the benchmark program, e.g.
#   bench/run.sh --benchmark_filter=-1000000     (all but the largest sets)
#   bench/run.sh --benchmark_filter=jobs/        (the two jobs only)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$top/build-bench" --target velmora_bench -j8 >/dev/null
exec "$top/build-bench/bench/velmora_bench" "$@"
