#!/usr/bin/env bash
# System calls per proxied keep-alive request, ours next to nginx.
# Each proxy runs with one thread (one I/O thread, one nginx worker process) in front of the same
# upstream (an nginx answering every request with 200 and a 13-byte body over keep-alive
# connections); all ports are free ones the kernel picked.
#
# Method, per figure (HTTP/1.1 keep-alive plain and TLS; HTTP/2 with FIGURES="plain tls h2"):
#   - a warm-up run opens the pooled upstream connections;
#   - strace -c -f attaches to the running proxy (every thread of our process; nginx's worker
#     process), the load generator sends requests over CONNECTIONS keep-alive connections
#     (wrk for DURATION seconds; h2load -m STREAMS with REQUESTS requests for HTTP/2), then strace
#     is detached with SIGINT and its counts are divided by the requests that succeeded. The
#     measured run's connection set-up (accept, handshake) is spread over its requests.
#
# Instructions and allocations per request: bench/proxy/callgrind_proxied_request.sh.
#
# The counts are counts, not speed. With one connection every request waits for its own events;
# with more, one epoll_wait returns several and the count per request falls. Under strace (ptrace)
# a proxy is so slow that events pile up, so epoll_wait is rarer than untraced; both proxies are
# measured the same way.
#
#   bash bench/proxy/syscalls_per_request.sh
#   CONNECTIONS=1 DURATION=3 FIGURES="plain tls h2" bash bench/proxy/syscalls_per_request.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

CONNECTIONS=${CONNECTIONS:-16}
DURATION=${DURATION:-4}
REQUESTS=${REQUESTS:-20000}
STREAMS=${STREAMS:-10}
BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD_JOBS=${BUILD_JOBS:-3}
FIGURES=${FIGURES:-plain tls}
TARGETS=${TARGETS:-tallwick nginx}
WORKER=${WORKER:-}

for tool in nginx strace wrk h2load openssl curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/install-deps.sh)"; exit 1; }
done
NGINX=$(command -v nginx)

WORK=$(mktemp -d /tmp/tallwick-syscalls-XXXXXX)
OUR_PID=""
TRACER_PID=""
cleanup() {
  [ -n "$TRACER_PID" ] && kill -INT "$TRACER_PID" 2>/dev/null || true
  if [ -n "$OUR_PID" ]; then kill "$OUR_PID" 2>/dev/null || true; wait "$OUR_PID" 2>/dev/null || true; fi
  local pidfile pid
  for pidfile in "$WORK/nginx-proxy.pid" "$WORK/nginx-upstream.pid"; do
    [ -s "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

if [ -z "$WORKER" ]; then
  echo "Building bench_proxy_worker (Release) in $BUILD_DIR ..."
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLWICK_TESTS=OFF >"$WORK/build.log" 2>&1
  cmake --build "$BUILD_DIR" --target bench_proxy_worker -j "$BUILD_JOBS" >>"$WORK/build.log" 2>&1 ||
    { tail -n 20 "$WORK/build.log"; exit 1; }
  WORKER=$(find "$BUILD_DIR" -name bench_proxy_worker -type f -perm -u+x | head -n 1)
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
UPSTREAM_PLAIN=$(free_port)
declare -A PLAIN_PORT=([tallwick]=$(free_port) [nginx]=$(free_port))
declare -A TLS_PORT=([tallwick]=$(free_port) [nginx]=$(free_port))

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -addext "subjectAltName=DNS:bench.test,IP:127.0.0.1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

nginx_conf() {  # name workers server-block
  mkdir -p "$WORK/temp-$1"
  cat <<EOF
worker_processes $2;
pid $WORK/nginx-$1.pid;
error_log $WORK/nginx-$1-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $WORK/temp-$1/body;
  proxy_temp_path $WORK/temp-$1/proxy;
  fastcgi_temp_path $WORK/temp-$1/fastcgi;
  uwsgi_temp_path $WORK/temp-$1/uwsgi;
  scgi_temp_path $WORK/temp-$1/scgi;
  ssl_certificate $WORK/cert.pem;
  ssl_certificate_key $WORK/key.pem;
  ssl_protocols TLSv1.2 TLSv1.3;
$3
}
EOF
}
nginx_conf upstream 2 "
  server {
    listen 127.0.0.1:$UPSTREAM_PLAIN;
    location / { default_type text/plain; return 200 \"Hello, World!\"; }
  }" >"$WORK/nginx-upstream.conf"
nginx_conf proxy 1 "
  upstream backend {
    server 127.0.0.1:$UPSTREAM_PLAIN;
    keepalive 1024;
    keepalive_requests 100000000;
    keepalive_timeout 120s;
  }
  server {
    listen 127.0.0.1:${PLAIN_PORT[nginx]};
    listen 127.0.0.1:${TLS_PORT[nginx]} ssl http2;
    server_name bench.test 127.0.0.1;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto \$scheme;
      proxy_set_header X-Forwarded-Host \$host;
    }
  }" >"$WORK/nginx-proxy.conf"

start_nginx() {  # name
  "$NGINX" -c "$WORK/nginx-$1.conf" -g "daemon on;" 2>"$WORK/nginx-$1-start.log" ||
    { echo "nginx ($1) did not start:"; cat "$WORK/nginx-$1-start.log"; exit 1; }
  for _ in $(seq 1 100); do [ -s "$WORK/nginx-$1.pid" ] && return 0; sleep 0.1; done
  echo "nginx ($1) did not start"; exit 1
}
start_nginx upstream
start_nginx proxy

"$WORKER" --threads 1 --http-port "${PLAIN_PORT[tallwick]}" --https-port "${TLS_PORT[tallwick]}" \
  --upstream "http://127.0.0.1:$UPSTREAM_PLAIN" --cert "$WORK/cert.pem" --key "$WORK/key.pem" \
  --host bench.test >"$WORK/ours.log" 2>&1 &
OUR_PID=$!
for _ in $(seq 1 600); do
  grep -q '^ready' "$WORK/ours.log" && break
  kill -0 "$OUR_PID" 2>/dev/null || { cat "$WORK/ours.log"; exit 1; }
  sleep 0.1
done

# The process to trace: ours (strace -f takes all its threads); nginx's worker, not its master.
traced_pid() {  # target
  case $1 in
    tallwick) echo "$OUR_PID" ;;
    nginx) pgrep -P "$(cat "$WORK/nginx-proxy.pid")" | head -n 1 ;;
  esac
}

# Sends the load; prints the number of requests that succeeded.
load() {  # figure target seconds
  case $1 in
    plain | tls)
      # TLS: wrk sends the URL's host as SNI and Host, 127.0.0.1, which both proxies serve.
      local url="https://127.0.0.1:${TLS_PORT[$2]}/" host=()
      [ "$1" = plain ] && url="http://127.0.0.1:${PLAIN_PORT[$2]}/" host=(-H "Host: bench.test")
      timeout -k 5 $(($3 + 30)) wrk -t 1 -c "$CONNECTIONS" -d "${3}s" "${host[@]}" "$url" \
        >"$WORK/load.out" 2>&1 || true
      # "N requests in ...", less the ones that failed.
      awk '/requests in/{n = $1} /Non-2xx or 3xx responses/{bad += $NF}
        /Socket errors/{gsub(/,/, ""); bad += $4 + $6 + $8 + $10} END {print n - bad}' "$WORK/load.out"
      ;;
    h2)
      timeout -k 5 120 h2load -c "$CONNECTIONS" -m "$STREAMS" -n "$REQUESTS" -t 1 \
        --connect-to="127.0.0.1:${TLS_PORT[$2]}" "https://bench.test:${TLS_PORT[$2]}/" \
        >"$WORK/load.out" 2>&1 || true
      awk '/^requests:/{print $8}' "$WORK/load.out"
      ;;
  esac
}

# Prints "requests calls/request details" for one figure and target.
measure() {  # figure target
  load "$1" "$2" 1 >/dev/null
  local pid requests
  pid=$(traced_pid "$2")
  strace -c -f -qq -o "$WORK/trace.out" -p "$pid" </dev/null >/dev/null 2>"$WORK/trace.err" &
  TRACER_PID=$!
  # Attached once the tracer shows up as the traced threads' tracer.
  for _ in $(seq 1 100); do
    [ "$(awk '/^TracerPid/{print $2}' "/proc/$pid/status")" = "$TRACER_PID" ] && break
    sleep 0.05
  done
  requests=$(load "$1" "$2" "$DURATION")
  kill -INT "$TRACER_PID"
  wait "$TRACER_PID" 2>/dev/null || true
  TRACER_PID=""
  [ "${requests:-0}" -gt 0 ] || { echo "0 0 (no request succeeded: $(tail -n 2 "$WORK/load.out"))"; return; }
  # strace -c: % time, seconds, usecs/call, calls, [errors], name; failed calls (EAGAIN) in
  # brackets.
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4, (NF == 6) ? $5 : 0 }' \
    "$WORK/trace.out" | sort -k2 -nr | awk -v n="$requests" '
    { total += $2; if ($2 / n < 0.005) next
      item = sprintf("%s=%.2f", $1, $2 / n)
      if ($3 / n >= 0.005) item = item sprintf("(%.2f failed)", $3 / n)
      items = items " " item }
    END { printf "%d %.2f%s\n", n, total / n, items }'
}

echo "System calls per proxied keep-alive request (strace -c -f; $CONNECTIONS connections, one" \
  "proxy thread; HTTP/2: $STREAMS streams per connection)"
printf '%-6s %-9s %9s %9s   %s\n' figure target requests total "per call"
for figure in $FIGURES; do
  for target in $TARGETS; do
    read -r requests total detail < <(measure "$figure" "$target")
    printf '%-6s %-9s %9s %9s  %s\n' "$figure" "$target" "$requests" "$total" "$detail"
  done
done
