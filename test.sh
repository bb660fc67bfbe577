#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   ./test.sh             normal build in build/
#   ./test.sh --sanitize  AddressSanitizer + UBSan build in build-san/
set -euo pipefail
cd "$(dirname "$0")"
dir=build
opts=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-san
  opts=(-DVELMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
