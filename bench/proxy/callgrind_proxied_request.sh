#!/usr/bin/env bash
# User-space instructions per proxied HTTP/1.1 keep-alive request (callgrind, one I/O thread).
# bench_proxy_worker runs under callgrind in front of an nginx upstream that answers 200 with a
# 13-byte body; one keep-alive connection sends FEW and then MANY requests in two runs, and the
# difference of the two totals divided by the difference of the counts is the cost of one request.
# Instrumentation starts once the worker is ready (start-up makes a random RSA key, whose cost
# varies from run to run), and the first connection's set-up cancels out in the difference.
#
#   bash bench/proxy/callgrind_proxied_request.sh            # build/bench/bench_proxy_worker
#   BUILD_DIR=build-bench FEW=200 MANY=2200 bash bench/proxy/callgrind_proxied_request.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${BUILD_DIR:-build}
FEW=${FEW:-200}
MANY=${MANY:-1200}
WORKER=$BUILD_DIR/bench/bench_proxy_worker
for tool in valgrind callgrind_control nginx h2load openssl python3 curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool"; exit 1; }
done
[ -x "$WORKER" ] || { echo "missing: $WORKER (build the bench_proxy_worker target)"; exit 1; }

WORK=$(mktemp -d)
NGINX_PID=""
cleanup() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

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

# Total instructions of one run of the worker serving `count` requests.
run() {
  local count=$1 port out
  port=$(free_port)
  out="$WORK/callgrind.$count"
  : >"$WORK/worker.$count.log"
  valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out" "$WORKER" --threads 1 \
    --http-port "$port" --https-port "$(free_port)" --upstream "http://127.0.0.1:$UPSTREAM" \
    --cert "$WORK/cert.pem" --key "$WORK/key.pem" --host bench.test >"$WORK/worker.$count.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do grep -q ready "$WORK/worker.$count.log" && break; sleep 0.1; done
  callgrind_control -i on "$pid" >/dev/null 2>&1
  # The site answers for 127.0.0.1 too, so the URL's host is the request's Host.
  h2load --h1 -n "$count" -c 1 "http://127.0.0.1:$port/" | grep -E "^requests:" >&2
  kill -INT "$pid"
  wait "$pid" || true
  callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }'
}

few=$(run "$FEW")
many=$(run "$MANY")
echo "instructions per proxied request: $(( (many - few) / (MANY - FEW) ))"
