#!/usr/bin/env bash
# Builds the HTTP/1.1 server and the proxy's data plane with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the hostile-request table, the HTTP/1.1 server unit tests
# and the HTTP/2 tests of both sides (the session core they share) under them. Any sanitizer
# report fails the run.
#   BUILD_DIR   build folder (default: build-asan)
#   JOBS        parallel jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}
JOBS=${JOBS:-$(nproc)}

# Unoptimised (with assertions): a third of the optimised build's compile time, and the tests
# that run here mostly wait on sockets.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTALLWICK_SANITIZE=address,undefined -DTALLWICK_WERROR=OFF -DTALLWICK_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target integration_proxy unit_http unit_http2 unit_http_client

# An AddressSanitizer report ends the process with a failure; UndefinedBehaviorSanitizer's would
# only print without halt_on_error.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
"$BUILD_DIR/tests/unit_http" \
  --gtest_filter='Http1*:SmallHeaderLimit*:ReadBuffer*:RequestParser*:RequestTarget*'
"$BUILD_DIR/tests/unit_http2"
"$BUILD_DIR/tests/unit_http_client" --gtest_filter='HttpClientHttp2.*'
scripts/in-netns.sh "$BUILD_DIR/tests/integration_proxy" --gtest_filter='*HostileRequests*'
