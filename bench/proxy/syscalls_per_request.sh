#!/usr/bin/env bash
# System calls per proxied keep-alive request: ours next to nginx, each as a reverse proxy with one
# thread (one I/O thread, one nginx worker process) in front of the same upstream (an nginx
# answering every request with 200 and a 13-byte body over keep-alive connections).
#
# Method: after a warm-up (connections to the client and pooled upstream connections open), a
# tracer (perf trace -s, or strace -c -f with TRACER=strace; every thread of the proxy) counts the
# system calls while h2load sends a fixed number of
# requests over CONNECTIONS keep-alive connections (HTTP/1.1 plain and TLS with --h1; HTTP/2 with
# -m STREAMS). The counts are divided by the number of requests; the connection set-up of the
# measured run (accept, handshake) is spread over them. Per figure: the total per request and the
# calls that make it up.
#
#   bash bench/proxy/syscalls_per_request.sh
#   REQUESTS=50000 CONNECTIONS=16 bash bench/proxy/syscalls_per_request.sh
#
# With INSTRUCTIONS=1 the script then also counts the instructions our proxy runs in user space
# per request (callgrind, one I/O thread, instrumentation switched on after the warm-up), for
# INSTRUCTION_REQUESTS requests per figure over the same connections.
#
# The figures are counts, not speed. With one connection every request waits for its own events;
# with more, one epoll_wait returns several events and the count per request falls. A proxy under
# strace (ptrace) is so slow that events pile up and epoll_wait is rarer than in an untraced run.
set -euo pipefail
cd "$(dirname "$0")/../.."

REQUESTS=${REQUESTS:-20000}
CONNECTIONS=${CONNECTIONS:-1}
STREAMS=${STREAMS:-10}
BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD_JOBS=${BUILD_JOBS:-3}
PORT_BASE=${PORT_BASE:-29000}
FIGURES=${FIGURES:-plain tls h2}
TARGETS=${TARGETS:-tallwick nginx}
# perf (perf trace -s: little overhead, so batching is close to an untraced run) or strace (-c -f).
TRACER=${TRACER:-perf}
INSTRUCTIONS=${INSTRUCTIONS:-0}
INSTRUCTION_REQUESTS=${INSTRUCTION_REQUESTS:-2000}

for tool in nginx "$TRACER" h2load openssl curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/install-deps.sh)"; exit 1; }
done
NGINX=$(command -v nginx)

WORK=$(mktemp -d /tmp/tallwick-syscalls-XXXXXX)
OUR_PID=""
cleanup() {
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

echo "Building bench_proxy_worker (Release) in $BUILD_DIR ..."
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLWICK_TESTS=OFF >"$WORK/build.log" 2>&1
cmake --build "$BUILD_DIR" --target bench_proxy_worker -j "$BUILD_JOBS" >>"$WORK/build.log" 2>&1 ||
  { tail -n 20 "$WORK/build.log"; exit 1; }
WORKER=$(find "$BUILD_DIR" -name bench_proxy_worker -type f -perm -u+x | head -n 1)

UPSTREAM_PLAIN=$((PORT_BASE + 80))
declare -A PLAIN_PORT=([tallwick]=$((PORT_BASE + 180)) [nginx]=$((PORT_BASE + 280)))
declare -A TLS_PORT=([tallwick]=$((PORT_BASE + 543)) [nginx]=$((PORT_BASE + 643)))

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
    listen 127.0.0.1:$UPSTREAM_PLAIN reuseport;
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
    listen 127.0.0.1:${PLAIN_PORT[nginx]} reuseport;
    listen 127.0.0.1:${TLS_PORT[nginx]} ssl http2 reuseport;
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
start_ours() {  # [runner...]
  "$@" "$WORKER" --threads 1 --http-port "${PLAIN_PORT[tallwick]}" --https-port "${TLS_PORT[tallwick]}" \
  --upstream "http://127.0.0.1:$UPSTREAM_PLAIN" --cert "$WORK/cert.pem" --key "$WORK/key.pem" \
  --host bench.test >"$WORK/ours.log" 2>&1 &
  OUR_PID=$!
  for _ in $(seq 1 600); do
    grep -q '^ready' "$WORK/ours.log" && break
    kill -0 "$OUR_PID" 2>/dev/null || { cat "$WORK/ours.log"; exit 1; }
    sleep 0.1
  done
  sleep 0.5
}
stop_ours() {
  kill "$OUR_PID" 2>/dev/null || true
  wait "$OUR_PID" 2>/dev/null || true
  OUR_PID=""
}
start_ours

# The threads to trace: every thread of our process; nginx's worker process (not the master).
traced_tids() {  # target
  case $1 in
    tallwick) ls "/proc/$OUR_PID/task" ;;
    nginx) pgrep -P "$(cat "$WORK/nginx-proxy.pid")" ;;
  esac
}

load() {  # figure target requests
  local port common=(-c "$CONNECTIONS" -n "$3" -t 1)
  case $1 in
    plain) h2load "${common[@]}" --h1 --connect-to="127.0.0.1:${PLAIN_PORT[$2]}" "http://bench.test:${PLAIN_PORT[$2]}/" ;;
    tls) h2load "${common[@]}" --h1 --connect-to="127.0.0.1:${TLS_PORT[$2]}" "https://bench.test:${TLS_PORT[$2]}/" ;;
    h2) h2load "${common[@]}" -m "$STREAMS" --connect-to="127.0.0.1:${TLS_PORT[$2]}" "https://bench.test:${TLS_PORT[$2]}/" ;;
  esac
}

# Starts the tracer on the proxy's threads; prints its pid.
start_tracer() {  # target
  local tid args=()
  if [ "$TRACER" = perf ]; then
    for tid in $(traced_tids "$1"); do args+=("$tid"); done
    perf trace -s -o "$WORK/trace.out" --tid "$(IFS=,; echo "${args[*]}")" >/dev/null 2>"$WORK/trace.err" &
  else
    for tid in $(traced_tids "$1"); do args+=(-p "$tid"); done
    strace -c -f -o "$WORK/trace.out" "${args[@]}" 2>"$WORK/trace.err" &
  fi
  echo $!
}

# The tracer's counts as lines "name calls errors", summed over threads.
counts() {
  if [ "$TRACER" = perf ]; then
    # Per thread: syscall, calls, errors, times.
    awk '$1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ { c[$1] += $2; e[$1] += $3 }
      END { for (s in c) print s, c[s], e[s] }' "$WORK/trace.out"
  else
    # % time, seconds, usecs/call, calls, [errors], name.
    awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { print $NF, $4, (NF == 6) ? $5 : 0 }' \
      "$WORK/trace.out"
  fi
}

# Prints the total per request, then each call per request (failed ones, e.g. EAGAIN, in
# brackets), for one figure and target.
measure() {  # figure target
  load "$1" "$2" $((REQUESTS / 4)) >"$WORK/warm.out" 2>&1
  local tracer_pid
  tracer_pid=$(start_tracer "$2")
  sleep 1  # attached
  load "$1" "$2" "$REQUESTS" >"$WORK/load.out" 2>&1
  sleep 0.3
  kill -INT "$tracer_pid"
  wait "$tracer_pid" 2>/dev/null || true
  local ok
  ok=$(awk '/^requests:/{print $8}' "$WORK/load.out")
  [ "${ok:-0}" = "$REQUESTS" ] || echo "WARNING: $2 ($1): ${ok:-0} of $REQUESTS requests succeeded" >&2
  counts | sort -k2 -nr | awk -v n="$REQUESTS" '
    { total += $2; if ($2 / n < 0.005) next
      item = sprintf("%s=%.2f", $1, $2 / n)
      if ($3 / n >= 0.005) item = item sprintf("(%.2f failed)", $3 / n)
      items = items " " item }
    END { printf "%.2f%s\n", total / n, items }'
}

echo "System calls per proxied request ($REQUESTS requests, $CONNECTIONS connections," \
  "one proxy thread; HTTP/2: $STREAMS streams per connection)"
for figure in $FIGURES; do
  for target in $TARGETS; do
    # A tracer that failed to attach reports nothing: once more.
    for _ in 1 2 3; do
      read -r total detail < <(measure "$figure" "$target")
      [ "$total" != 0.00 ] && break
      echo "($target $figure: the tracer counted nothing: $(head -n 1 "$WORK/trace.err"); again)" >&2
    done
    printf '%-6s %-9s %6s   %s\n' "$figure" "$target" "$total" "$detail"
  done
done

[ "$INSTRUCTIONS" = 1 ] || exit 0
command -v valgrind >/dev/null || { echo "missing: valgrind"; exit 1; }
stop_ours
start_ours valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$WORK/callgrind.%p"
echo "Instructions per proxied request in user space (callgrind; $INSTRUCTION_REQUESTS requests," \
  "$CONNECTIONS connections)"
for figure in $FIGURES; do
  load "$figure" tallwick 200 >"$WORK/warm.out" 2>&1
  callgrind_control -i on "$OUR_PID" >/dev/null 2>&1
  callgrind_control -z "$OUR_PID" >/dev/null 2>&1
  load "$figure" tallwick "$INSTRUCTION_REQUESTS" >"$WORK/load.out" 2>&1
  callgrind_control -i off "$OUR_PID" >/dev/null 2>&1
  rm -f "$WORK"/callgrind.*
  callgrind_control -d "$OUR_PID" >/dev/null 2>&1
  sleep 1
  instructions=$(awk '/^totals:/{n += $2} END {print n + 0}' "$WORK"/callgrind.*.*)
  printf '%-6s %-9s %8.0f\n' "$figure" tallwick "$(awk -v i="${instructions:-0}" -v n="$INSTRUCTION_REQUESTS" 'BEGIN {print i / n}')"
done
