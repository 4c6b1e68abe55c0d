#!/usr/bin/env bash
# Time from a controller's "configHint" to the new configuration serving requests, through the
# real worker, with a 10-site and a 10,000-site bootstrap (or the sizes given as arguments).
# Builds build-release/ and runs in a network namespace of its own (the worker binds 80 and 443).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j 3 --target bench_sync_hint tallwick-worker
exec scripts/in-netns.sh build-release/bench/bench_sync_hint "$@"
