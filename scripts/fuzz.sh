#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   FUZZ_SECONDS  seconds per target (default: 60)
#   BUILD_DIR     build folder (default: build-fuzz)
#   BUILD_JOBS    parallel compile jobs (default: all cores)
#   FUZZ_ARGS     more libFuzzer options for every target (e.g. "-jobs=2 -workers=2")
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALLWICK_FUZZ=ON -DTALLWICK_TESTS=OFF -DTALLWICK_BENCH=OFF -DTALLWICK_WERROR=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}" --target fuzzers

for target in "$BUILD_DIR"/fuzz/fuzz_*; do
  name=$(basename "$target")
  seeds="fuzz/seeds/${name#fuzz_}"
  corpus="fuzz/corpus-${name#fuzz_}"
  mkdir -p "$corpus"
  echo "== $name for ${SECONDS_PER_TARGET}s"
  "$target" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 ${FUZZ_ARGS:-} "$corpus" "$seeds" 2>&1 | tail -n 12
done
