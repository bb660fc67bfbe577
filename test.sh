#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   ./test.sh             normal build in build/
#   ./test.sh --sanitize  AddressSanitizer + UBSan build in build-san/
#   ./test.sh --clang     the same suite built with clang++ in build-clang/
#   ./test.sh --format    fails on a source file that clang-format would
#                         change (run clang-format -i on it to mend it)
# Every warning is an error here; a plain cmake build only shows them.
set -euo pipefail
cd "$(dirname "$0")"
dir=build
opts=(-DVELMORA_WERROR=ON)
case "${1:-}" in
  --sanitize)
    dir=build-san
    opts+=(-DVELMORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  --clang)
    dir=build-clang
    opts+=(-DCMAKE_CXX_COMPILER=clang++) ;;
  --format)
    git ls-files -- 'src/*.cpp' 'src/*.h' 'engine/*.cpp' 'engine/*.h' \
        'admin/*.cpp' 'admin/*.h' 'bench/*.cpp' 'bench/*.h' \
        'tests/*.cpp' 'tests/*.h' |
      xargs clang-format --dry-run --Werror
    echo "formatting: every source file as clang-format gives it"
    exit 0 ;;
  "") ;;
  *) echo "usage: $0 [--sanitize | --clang | --format]" >&2; exit 2 ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
