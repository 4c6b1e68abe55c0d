#!/usr/bin/env bash
# User-space instructions and allocations per proxied keep-alive request (callgrind, one I/O
# thread), for HTTP/1.1 plain, HTTP/1.1 over TLS and HTTP/2.
#
# bench_proxy_worker runs under callgrind in front of an nginx upstream that answers 200 with a
# 13-byte body. Per figure, one client connection sends FEW requests and then, on a new
# connection, MANY; callgrind's counters are zeroed before and dumped after each of the two runs,
# and the difference of the two totals divided by MANY - FEW is the cost of one request (the
# connection's set-up, TLS handshake included, cancels out). Instrumentation starts once the
# worker is ready and has served a warm-up run (start-up makes a random RSA key, whose cost varies).
#
# Allocations are the calls callgrind saw into the allocation functions (operator new in all its
# forms, malloc, calloc, realloc, aligned allocations): ours, the standard library's, OpenSSL's
# and nghttp2's alike.
#
#   bash bench/proxy/callgrind_proxied_request.sh            # build/bench/bench_proxy_worker
#   BUILD_DIR=build-bench FEW=200 MANY=2200 FIGURES="plain tls" bash bench/proxy/callgrind_proxied_request.sh
#   KEEP_DUMP=/tmp/cg FIGURES=plain bash bench/proxy/callgrind_proxied_request.sh  # keeps the dump
#   WORKER_ARGS="--telemetry on" bash bench/proxy/callgrind_proxied_request.sh   # spans and metrics on
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
FEW=${FEW:-200}
MANY=${MANY:-1200}
FIGURES=${FIGURES:-plain tls h2}
STREAMS=${STREAMS:-10}
WORKER=${WORKER:-$BUILD_DIR/bench/bench_proxy_worker}
WORKER_ARGS=${WORKER_ARGS:-}
CALLGRIND_ARGS=${CALLGRIND_ARGS:-}  # e.g. --cache-sim=yes (cache misses in the kept dump)
KEEP_DUMP=${KEEP_DUMP:-}  # a path prefix: the last dump of each figure is kept as PREFIX.FIGURE
for tool in valgrind callgrind_control nginx h2load openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
[ -x "$WORKER" ] || { echo "missing: $WORKER (build the bench_proxy_worker target)"; exit 1; }

WORK=$(mktemp -d)
NGINX_PID=""
WORKER_PID=""
cleanup() {
  [ -n "$WORKER_PID" ] && kill -INT "$WORKER_PID" 2>/dev/null && wait "$WORKER_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -addext "subjectAltName=DNS:bench.test,IP:127.0.0.1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

UPSTREAM=$(free_port)
mkdir -p "$WORK/temp"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/temp/body;
  proxy_temp_path $WORK/temp/proxy;
  fastcgi_temp_path $WORK/temp/fastcgi;
  uwsgi_temp_path $WORK/temp/uwsgi;
  scgi_temp_path $WORK/temp/scgi;
  server {
    listen 127.0.0.1:$UPSTREAM;
    location / { default_type text/plain; return 200 "Hello, World!"; }
  }
}
CONF
nginx -c "$WORK/nginx.conf" -g "daemon off; master_process off;" &
NGINX_PID=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$UPSTREAM/" && break; sleep 0.1; done

PLAIN=$(free_port)
TLS=$(free_port)
# Full names on every call line (no name compression), so that the calls into the allocation
# functions can be summed from the dump.
valgrind --tool=callgrind --instr-atstart=no --compress-strings=no --compress-pos=no $CALLGRIND_ARGS \
  --callgrind-out-file="$WORK/callgrind.out" "$WORKER" --threads 1 --http-port "$PLAIN" \
  --https-port "$TLS" --upstream "http://127.0.0.1:$UPSTREAM" --cert "$WORK/cert.pem" \
  --key "$WORK/key.pem" --host bench.test $WORKER_ARGS >"$WORK/worker.log" 2>&1 &
WORKER_PID=$!
for _ in $(seq 1 1200); do
  grep -q '^ready' "$WORK/worker.log" && break
  kill -0 "$WORKER_PID" 2>/dev/null || { cat "$WORK/worker.log"; exit 1; }
  sleep 0.1
done

# One connection sending `count` requests. The site answers for 127.0.0.1 and bench.test; over
# TLS the SNI name and Host are both bench.test.
load() {  # figure count
  local args=(-c 1 -t 1 -n "$2")
  case $1 in
    plain) h2load "${args[@]}" --h1 "http://127.0.0.1:$PLAIN/" ;;
    tls) h2load "${args[@]}" --h1 --connect-to="127.0.0.1:$TLS" "https://bench.test:$TLS/" ;;
    h2) h2load "${args[@]}" -m "$STREAMS" --connect-to="127.0.0.1:$TLS" "https://bench.test:$TLS/" ;;
  esac | awk -v n="$2" '/^requests:/ && $8 != n {print "WARNING: " $8 " of " n " requests succeeded"}' >&2
}

# "instructions allocations" of one dump: the totals line, and the calls into the allocators.
dump_counts() {  # file
  awk '/^totals:/ {instructions += $2}
    /^cfn=/ {allocator = $0 ~ /^cfn=(operator new\(|(malloc|calloc|realloc|posix_memalign|aligned_alloc|memalign)$)/}
    /^calls=/ {if (allocator) {split($1, c, "="); allocations += c[2]}; allocator = 0}
    END {print instructions + 0, allocations + 0}' "$1"
}

# Runs `count` requests with the counters on; prints "instructions allocations".
measured() {  # figure count
  callgrind_control -z "$WORKER_PID" >/dev/null 2>&1
  callgrind_control -i on "$WORKER_PID" >/dev/null 2>&1
  load "$1" "$2"
  callgrind_control -i off "$WORKER_PID" >/dev/null 2>&1
  rm -f "$WORK"/callgrind.out.*
  callgrind_control -d "$WORKER_PID" >/dev/null 2>&1
  local dump=""
  for _ in $(seq 1 100); do
    dump=$(ls "$WORK"/callgrind.out.* 2>/dev/null | head -n 1)
    [ -n "$dump" ] && break
    sleep 0.1
  done
  sleep 0.5  # the dump written in full
  [ -n "$KEEP_DUMP" ] && cp "$dump" "$KEEP_DUMP.$1"
  dump_counts "$dump"
}

echo "Per proxied keep-alive request, one connection, one I/O thread (callgrind; $FEW and $MANY" \
  "requests; HTTP/2: $STREAMS streams)"
printf '%-6s %14s %12s\n' figure instructions allocations
for figure in $FIGURES; do
  load "$figure" 100
  read -r few_i few_a < <(measured "$figure" "$FEW")
  read -r many_i many_a < <(measured "$figure" "$MANY")
  awk -v f="$figure" -v fi="$few_i" -v fa="$few_a" -v mi="$many_i" -v ma="$many_a" \
    -v n=$((MANY - FEW)) 'BEGIN {printf "%-6s %14.0f %12.2f\n", f, (mi - fi) / n, (ma - fa) / n}'
done
