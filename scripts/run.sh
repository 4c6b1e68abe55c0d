#!/usr/bin/env bash
# Builds the worker (Release, in build-release/) and runs it from the current directory; every
# argument is passed on as a configuration override (--Worker:Key=value).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTALLWICK_TESTS=OFF -DTALLWICK_BENCH=OFF >/dev/null
cmake --build "$root/build-release" --target tallwick-worker
exec "$root/build-release/src/tallwick-worker" "$@"
