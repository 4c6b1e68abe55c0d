#!/usr/bin/env bash
# The HTTP server side by side with nginx on this machine, both answering every request with
# 200 and the same 13-byte body, with the same number of threads (our I/O threads, nginx's
# worker processes), pinned to the same CPUs; the load generators run on the other CPUs.
#
# Figures (each the median of ROUNDS runs, the two servers taking turns):
#   - HTTP/1.1 keep-alive requests per second, plain and TLS (wrk);
#   - HTTP/2 requests per second over TLS (h2load), when the server has HTTP/2 built in;
#   - full TLS handshakes per second: one request per connection (wrk, "Connection: close");
#   - resident memory per idle TLS connection, after one request each (RSS growth of the
#     server's processes over IDLE connections, fresh servers).
#
#   bash bench/http/server_vs_nginx.sh
#   THREADS=2 ROUNDS=5 DURATION=10 bash bench/http/server_vs_nginx.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

THREADS=${THREADS:-4}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-128}
IDLE=${IDLE:-2000}
BUILD_DIR=${BUILD_DIR:-build-bench}
CPUS=$(nproc)
SERVER_CPUS="0-$((THREADS - 1))"
if [ "$CPUS" -gt "$THREADS" ]; then
  CLIENT_CPUS="$THREADS-$((CPUS - 1))"
  CLIENT_THREADS=$((CPUS - THREADS))
else
  CLIENT_CPUS="0-$((CPUS - 1))"
  CLIENT_THREADS=$THREADS
fi
[ "$CLIENT_THREADS" -gt 8 ] && CLIENT_THREADS=8

for tool in wrk nginx openssl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/install-deps.sh)"; exit 1; }
done
NGINX=$(command -v nginx)

echo "Building bench_http_server (Release) in $BUILD_DIR ..."
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLWICK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target bench_http_server >/dev/null
SERVER="$BUILD_DIR/bench/bench_http_server"

WORK=$(mktemp -d /tmp/tallwick-bench-XXXXXX)
OUR_PID=""
cleanup() {
  [ -n "$OUR_PID" ] && kill "$OUR_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  pkill -f "idle_tls_clients.py 127.0.0.1" 2>/dev/null || true
  sleep 0.3
  rm -rf "$WORK"
}
trap cleanup EXIT

OUR_PLAIN=18080
OUR_TLS=18443
NGINX_PLAIN=19080
NGINX_TLS=19443

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

mkdir -p "$WORK/temp"
cat >"$WORK/nginx.conf" <<EOF
worker_processes $THREADS;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 120s;
  client_body_temp_path $WORK/temp/body;
  proxy_temp_path $WORK/temp/proxy;
  fastcgi_temp_path $WORK/temp/fastcgi;
  uwsgi_temp_path $WORK/temp/uwsgi;
  scgi_temp_path $WORK/temp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PLAIN reuseport;
    listen 127.0.0.1:$NGINX_TLS ssl http2 reuseport;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { default_type text/plain; return 200 "Hello, World!"; }
  }
}
EOF

start_ours() {
  # A session of its own, as nginx and HAProxy have once they daemonise: with autogroup
  # scheduling, a server left in the script's session shares one CPU weight with the load
  # generators and gets a fraction of its CPUs whenever other processes compete for them.
  setsid taskset -c "$SERVER_CPUS" "$SERVER" --threads "$THREADS" --port "$OUR_PLAIN" \
    --tls-port "$OUR_TLS" --cert "$WORK/cert.pem" --key "$WORK/key.pem" >"$WORK/ours.log" 2>&1 &
  OUR_PID=$!
  for _ in $(seq 1 100); do grep -q ready "$WORK/ours.log" && return 0; sleep 0.1; done
  echo "our server did not start:"; cat "$WORK/ours.log"; exit 1
}
stop_ours() { kill "$OUR_PID" 2>/dev/null || true; wait "$OUR_PID" 2>/dev/null || true; OUR_PID=""; }
start_nginx() {
  taskset -c "$SERVER_CPUS" "$NGINX" -c "$WORK/nginx.conf" -g "daemon on;" 2>"$WORK/nginx-start.log"
  for _ in $(seq 1 100); do [ -s "$WORK/nginx.pid" ] && return 0; sleep 0.1; done
  echo "nginx did not start:"; cat "$WORK/nginx-start.log"; exit 1
}
stop_nginx() {
  [ -f "$WORK/nginx.pid" ] || return 0
  local pid; pid=$(cat "$WORK/nginx.pid")
  kill -QUIT "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  rm -f "$WORK/nginx.pid"
}
nginx_pids() { local master; master=$(cat "$WORK/nginx.pid"); echo "$master $(pgrep -P "$master" | tr '\n' ' ')"; }
rss_kb() { local total=0; for p in "$@"; do total=$((total + $(awk '/VmRSS/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0))); done; echo "$total"; }

wrk_rps() {  # url [header]
  local args=(-t "$CLIENT_THREADS" -c "$CONNECTIONS" -d "${DURATION}s")
  [ $# -gt 1 ] && args+=(-H "$2")
  taskset -c "$CLIENT_CPUS" wrk "${args[@]}" "$1" | awk '/Requests\/sec/{print $2}'
}
h2load_rps() {  # url
  local n=$((CONNECTIONS * 2000))
  taskset -c "$CLIENT_CPUS" h2load -t "$CLIENT_THREADS" -c "$CONNECTIONS" -m 10 -n "$n" "$1" 2>/dev/null |
    awk '/^finished in/{for (i = 1; i <= NF; ++i) if ($i == "req/s,") print $(i - 1)}'
}
idle_bytes() {  # port, pids...
  local port=$1; shift
  local before after
  before=$(rss_kb "$@")
  rm -f "$WORK/idle.out"
  (sleep 3600 | python3 bench/http/idle_tls_clients.py 127.0.0.1 "$port" "$IDLE" >"$WORK/idle.out" 2>&1 &)
  for _ in $(seq 1 600); do grep -q ready "$WORK/idle.out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$WORK/idle.out" || { echo "idle clients failed: $(cat "$WORK/idle.out")" >&2; echo 0; return; }
  sleep 0.5
  after=$(rss_kb "$@")
  pkill -f "idle_tls_clients.py 127.0.0.1 $port" 2>/dev/null || true
  sleep 0.5
  echo $(((after - before) * 1024 / IDLE))
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

declare -A OURS NGINXV
record() { OURS[$1]="${OURS[$1]:-} $2"; NGINXV[$1]="${NGINXV[$1]:-} $3"; }

echo "Threads: $THREADS (CPUs $SERVER_CPUS), load generators: $CLIENT_THREADS threads (CPUs $CLIENT_CPUS)"
echo "Rounds: $ROUNDS x ${DURATION}s, $CONNECTIONS connections; $IDLE idle TLS connections"
start_ours
start_nginx
HTTP2=no
grep -q "http2=yes" "$WORK/ours.log" && HTTP2=yes
command -v h2load >/dev/null || HTTP2=no

for round in $(seq 1 "$ROUNDS"); do
  echo "round $round ..."
  for figure in plain tls handshake h2; do
    [ "$figure" = h2 ] && [ "$HTTP2" = no ] && continue
    case $figure in
      plain) a=$(wrk_rps "http://127.0.0.1:$OUR_PLAIN/"); b=$(wrk_rps "http://127.0.0.1:$NGINX_PLAIN/") ;;
      tls) a=$(wrk_rps "https://127.0.0.1:$OUR_TLS/"); b=$(wrk_rps "https://127.0.0.1:$NGINX_TLS/") ;;
      handshake)
        a=$(wrk_rps "https://127.0.0.1:$OUR_TLS/" "Connection: close")
        b=$(wrk_rps "https://127.0.0.1:$NGINX_TLS/" "Connection: close") ;;
      h2) a=$(h2load_rps "https://127.0.0.1:$OUR_TLS/"); b=$(h2load_rps "https://127.0.0.1:$NGINX_TLS/") ;;
    esac
    record "$figure" "${a:-0}" "${b:-0}"
  done
done

echo "memory per idle TLS connection (fresh servers) ..."
for round in $(seq 1 "$ROUNDS"); do
  stop_ours; stop_nginx; sleep 0.5
  start_ours; start_nginx; sleep 0.5
  curl -sk "https://127.0.0.1:$OUR_TLS/" >/dev/null; curl -sk "https://127.0.0.1:$NGINX_TLS/" >/dev/null
  a=$(idle_bytes "$OUR_TLS" "$OUR_PID")
  # shellcheck disable=SC2046
  b=$(idle_bytes "$NGINX_TLS" $(nginx_pids))
  record memory "$a" "$b"
done

printf '\n%-44s %14s %14s %10s\n' "figure (median)" "tallwick" "nginx" "ratio"
row() {  # key label higher_is_better
  local a b ratio
  a=$(median ${OURS[$1]}); b=$(median ${NGINXV[$1]})
  if [ "$3" = yes ]; then
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf (b > 0) ? "%.2f" : "n/a", a / b}')
  else
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN {printf (a > 0) ? "%.2f" : "n/a", b / a}')
  fi
  printf '%-44s %14s %14s %9sx\n' "$2" "$a" "$b" "$ratio"
}
row plain "HTTP/1.1 keep-alive, plain (req/s)" yes
row tls "HTTP/1.1 keep-alive, TLS (req/s)" yes
if [ "$HTTP2" = yes ]; then
  row h2 "HTTP/2 over TLS, h2load -m 10 (req/s)" yes
else
  printf '%-44s %s\n' "HTTP/2 over TLS" "skipped: no HTTP/2 implementation built in"
fi
row handshake "full TLS handshakes, 1 request each (/s)" yes
row memory "memory per idle TLS connection (bytes)" no
echo "ratio: tallwick's advantage (throughput: tallwick / nginx; memory: nginx / tallwick)."
echo "Per-round values:"
for key in plain tls h2 handshake memory; do
  [ -n "${OURS[$key]:-}" ] && echo "  $key: tallwick${OURS[$key]} | nginx${NGINXV[$key]}"
done
