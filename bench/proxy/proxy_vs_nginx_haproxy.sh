#!/usr/bin/env bash
# The proxy side by side with nginx and HAProxy on this machine. Each is a reverse proxy in front
# of the same upstream, with the same number of threads (our I/O threads, nginx's worker
# processes, HAProxy's nbthread), pinned to the same CPUs. The upstream is a separate nginx
# answering every request with 200 and a 13-byte body over keep-alive connections, on CPUs of its
# own; the load generators run on the remaining CPUs. The upstream answering the load generator
# itself, without a proxy in between, is the ceiling ("direct").
#
# Figures (per target the median of ROUNDS runs, the targets taking turns in a rotating order):
#   - HTTP/1.1 keep-alive, plain and TLS (wrk --latency): requests/s, p50 and p99 latency as wrk
#     reports them;
#   - HTTP/2 over TLS (h2load -m 10): requests/s, and p50/p99 of h2load's per-request times
#     (--log-file: from sending the request to the end of its response);
#   - 16 KiB bodies: HTTP/1.1 keep-alive, plain, GET /16k answered by the upstream with a
#     16384-byte body (wrk --latency);
#   - full TLS handshakes: HTTP/1.1 over TLS with "Connection: close", one request per connection
#     (wrk --latency): requests/s, which is handshakes/s, p50 and p99.
# Each figure's median is taken on its own (the p99 shown need not come from the round whose
# requests/s is shown). Requests that did not succeed (wrk: non-2xx/3xx responses and socket
# errors; h2load: requests not counted as succeeded) are summed per target and printed; a proxy
# that answers errors quickly must not pass for a fast one.
#
# Requests and names:
#   - plain HTTP: "Host: bench.test";
#   - TLS with wrk: https://127.0.0.1:PORT/. wrk sends the URL's host as SNI, so SNI and Host are
#     both 127.0.0.1, a host name the bench worker serves too (a Host other than the SNI name
#     would be refused);
#   - HTTP/2 with h2load: https://bench.test:PORT/ with --connect-to=127.0.0.1:PORT, so SNI and
#     :authority are bench.test.
#
# Proxies (all with X-Forwarded-For/-Proto/-Host like ours, no access log unless ACCESS_LOG=1, no
# per-connection request limit on either side, the same EC P-256 certificate, TLS 1.2 and 1.3,
# ALPN h2 and http/1.1):
#   - ours: build-bench's bench_proxy_worker (skipped when the target does not build);
#   - nginx: proxy_pass to an upstream block with keepalive connections, HTTP/1.1 upstream,
#     default proxy buffering;
#   - HAProxy: mode http, http-reuse always, option forwardfor.
#
#   bash bench/proxy/proxy_vs_nginx_haproxy.sh
#   THREADS=2 ROUNDS=5 DURATION=10 CONNECTIONS=256 bash bench/proxy/proxy_vs_nginx_haproxy.sh
#
# An A/B of two builds of ours: ALT_WORKER names a second bench_proxy_worker, which runs as target
# "ours_b" next to the first, in the same rotation (ALT_SETSID=0 starts it in the script's session
# instead of one of its own, to measure what the session does). ONLY_FIGURES and ONLY_TARGETS keep
# the run to some figures and targets:
#   ALT_WORKER=/tmp/other/bench_proxy_worker ONLY_FIGURES=plain ONLY_TARGETS="tallwick ours_b nginx" \
#     ROUNDS=7 bash bench/proxy/proxy_vs_nginx_haproxy.sh
#
# ACCESS_LOG=1 turns every proxy's access log on, written to a file as a service manager would
# capture it: nginx's default "combined" log to a file, HAProxy's "option httplog" lines on its
# standard output (run in the foreground, redirected to a file), and our worker's summary and
# detail lines on its console (standard output, redirected to a file). Without it (ACCESS_LOG=0)
# ours runs with --access-log off: the same pipeline without the access-log middleware, so no
# line is written and no entry is queued for the controller. With ACCESS_LOG=1 a second nginx
# without its log (target nginx_b) runs in the same rotation, for nginx's side of the comparison. With the log on, ours also queues
# every entry for the controller; ACCESS_LOG_READER says what becomes of them: "drain" (the
# default) takes them in batches as the shipper does while the controller is reachable, "none"
# leaves the queue full, so that every entry drops the oldest one, as while it is away.
#
# TELEMETRY_SINK=1 starts one more nginx (one worker, answering 200 to anything) on a CPU of its
# own, taken from the load generators', and passes its URL to our workers in TELEMETRY_SINK_URL:
# a wrapper that execs bench_proxy_worker "$@" --telemetry upstream --telemetry-endpoint
# "$TELEMETRY_SINK_URL" exports its spans and metrics there, so that the controller's side of the
# export runs neither on the proxy's CPUs nor on the upstream's (with --telemetry upstream alone,
# the upstream nginx takes the exports on the CPUs that also serve every proxied request).
set -euo pipefail
cd "$(dirname "$0")/../.."

THREADS=${THREADS:-2}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-2}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-5}
CONNECTIONS=${CONNECTIONS:-128}
STREAMS=${STREAMS:-10}
UPSTREAM_KEEPALIVE=${UPSTREAM_KEEPALIVE:-1024}
BUILD_DIR=${BUILD_DIR:-build-bench}
BUILD_JOBS=${BUILD_JOBS:-4}
PORT_BASE=${PORT_BASE:-28000}
ALT_WORKER=${ALT_WORKER:-}
ALT_SETSID=${ALT_SETSID:-1}
ACCESS_LOG=${ACCESS_LOG:-0}
ACCESS_LOG_READER=${ACCESS_LOG_READER:-drain}
OUR_ACCESS_LOG=off
[ "$ACCESS_LOG" = 1 ] && OUR_ACCESS_LOG=on

for tool in wrk nginx haproxy openssl curl taskset; do
  command -v "$tool" >/dev/null || { echo "missing: $tool (bash scripts/install-deps.sh)"; exit 1; }
done
NGINX=$(command -v nginx)
HAPROXY=$(command -v haproxy)
HTTP2=yes
command -v h2load >/dev/null || HTTP2=no

# CPU layout, from the CPUs this process may run on: the proxies first, then the upstream, then
# the load generators. With too few CPUs the upstream shares the load generators' CPUs, and with
# fewer still everything shares all of them.
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t ALL_CPUS < <(expand_cpus "$(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)")
CPUS=${#ALL_CPUS[@]}
cpu_list() { local IFS=,; echo "${ALL_CPUS[*]:$1:$2}"; }  # first count
if [ "$CPUS" -ge $((THREADS + UPSTREAM_THREADS + 1)) ]; then
  PROXY_CPUS=$(cpu_list 0 "$THREADS")
  UPSTREAM_CPUS=$(cpu_list "$THREADS" "$UPSTREAM_THREADS")
  CLIENT_CPUS=$(cpu_list $((THREADS + UPSTREAM_THREADS)) "$CPUS")
  CLIENT_THREADS=$((CPUS - THREADS - UPSTREAM_THREADS))
  LAYOUT="separate CPUs"
elif [ "$CPUS" -gt "$THREADS" ]; then
  PROXY_CPUS=$(cpu_list 0 "$THREADS")
  UPSTREAM_CPUS=$(cpu_list "$THREADS" "$CPUS")
  CLIENT_CPUS=$UPSTREAM_CPUS
  CLIENT_THREADS=$((CPUS - THREADS))
  LAYOUT="upstream and load generators share CPUs"
else
  PROXY_CPUS=$(cpu_list 0 "$CPUS")
  UPSTREAM_CPUS=$PROXY_CPUS
  CLIENT_CPUS=$PROXY_CPUS
  CLIENT_THREADS=$CPUS
  LAYOUT="all processes share all CPUs"
fi
TELEMETRY_SINK=${TELEMETRY_SINK:-0}
SINK_CPUS=$UPSTREAM_CPUS
if [ "$TELEMETRY_SINK" = 1 ] && [ "$LAYOUT" = "separate CPUs" ] && [ "$CLIENT_THREADS" -gt 1 ]; then
  CLIENT_THREADS=$((CLIENT_THREADS - 1))
  CLIENT_CPUS=$(cpu_list $((THREADS + UPSTREAM_THREADS)) "$CLIENT_THREADS")
  SINK_CPUS=$(cpu_list $((THREADS + UPSTREAM_THREADS + CLIENT_THREADS)) 1)
fi
[ "$CLIENT_THREADS" -gt 8 ] && CLIENT_THREADS=8
[ "$CLIENT_THREADS" -gt "$CONNECTIONS" ] && CLIENT_THREADS=$CONNECTIONS

# File descriptors: as many as the hard limit allows, up to 65536.
NOFILE=$(ulimit -Hn)
[ "$NOFILE" = unlimited ] || [ "$NOFILE" -gt 65536 ] && NOFILE=65536
ulimit -n "$NOFILE"
MAXCONN=$((NOFILE / 2 - 100))

WORK=$(mktemp -d /tmp/tallwick-proxy-bench-XXXXXX)
OUR_PIDS=()
cleanup() {
  local our
  for our in "${OUR_PIDS[@]}"; do kill "$our" 2>/dev/null || true; wait "$our" 2>/dev/null || true; done
  local pidfile pid
  for pidfile in "$WORK/nginx-proxy.pid" "$WORK/nginx-proxy_b.pid" "$WORK/nginx-upstream.pid" \
    "$WORK/nginx-sink.pid" "$WORK/haproxy.pid"; do
    [ -s "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    case $pidfile in *haproxy*) kill "$pid" 2>/dev/null || true ;; *) kill -QUIT "$pid" 2>/dev/null || true ;; esac
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  if [ "${KEEP_WORK:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

# WORKER names a bench_proxy_worker built elsewhere; without it the script builds one.
WORKER=${WORKER:-}
[ -z "$WORKER" ] && echo "Building bench_proxy_worker (Release) in $BUILD_DIR ..."
if [ -z "$WORKER" ] && cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLWICK_TESTS=OFF \
    >"$WORK/build.log" 2>&1 &&
  cmake --build "$BUILD_DIR" --target bench_proxy_worker -j "$BUILD_JOBS" >>"$WORK/build.log" 2>&1; then
  WORKER=$(find "$BUILD_DIR" -name bench_proxy_worker -type f -perm -u+x | head -n 1)
fi
if [ -z "$WORKER" ]; then
  echo "ours: skipped (bench_proxy_worker did not build: $(tail -n 1 "$WORK/build.log"))"
fi

UPSTREAM_PLAIN=$((PORT_BASE + 80))
UPSTREAM_TLS=$((PORT_BASE + 443))
SINK_PLAIN=$((PORT_BASE + 90))
export TELEMETRY_SINK_URL=http://127.0.0.1:$SINK_PLAIN
declare -A PLAIN_PORT=([tallwick]=$((PORT_BASE + 180)) [ours_b]=$((PORT_BASE + 190)) [nginx]=$((PORT_BASE + 280))
  [nginx_b]=$((PORT_BASE + 290)) [haproxy]=$((PORT_BASE + 380)) [direct]=$UPSTREAM_PLAIN)
declare -A TLS_PORT=([tallwick]=$((PORT_BASE + 543)) [ours_b]=$((PORT_BASE + 553)) [nginx]=$((PORT_BASE + 643))
  [nginx_b]=$((PORT_BASE + 653)) [haproxy]=$((PORT_BASE + 743)) [direct]=$UPSTREAM_TLS)
for port in "${PLAIN_PORT[@]}" "${TLS_PORT[@]}"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is in use; choose other ports with PORT_BASE"; exit 1
  fi
done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -addext "subjectAltName=DNS:bench.test,IP:127.0.0.1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/haproxy.pem"
mkdir -p "$WORK/www"
chmod 755 "$WORK" "$WORK/www"  # the upstream's workers read the file as another user
head -c 16384 /dev/zero | tr '\0' x >"$WORK/www/16k"

nginx_common() {  # name
  mkdir -p "$WORK/temp-$1"
  cat <<EOF
pid $WORK/nginx-$1.pid;
error_log $WORK/nginx-$1-error.log;
worker_rlimit_nofile $NOFILE;
events { worker_connections $((NOFILE / 2)); }
EOF
}
nginx_http_common() {  # name
  if [ "$ACCESS_LOG" = 1 ] && [ "$1" = proxy ]; then
    echo "  access_log $WORK/nginx-access.log;"
  else
    echo "  access_log off;"
  fi
  cat <<EOF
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
EOF
}

{
  echo "worker_processes $UPSTREAM_THREADS;"
  nginx_common upstream
  echo "http {"
  nginx_http_common upstream
  cat <<EOF
  server {
    listen 127.0.0.1:$UPSTREAM_PLAIN reuseport;
    listen 127.0.0.1:$UPSTREAM_TLS ssl http2 reuseport;
    location / { default_type text/plain; return 200 "Hello, World!"; }
    location = /16k { root $WORK/www; default_type application/octet-stream; }
  }
}
EOF
} >"$WORK/nginx-upstream.conf"

{
  echo "worker_processes 1;"
  nginx_common sink
  echo "http {"
  nginx_http_common sink
  cat <<EOF
  server {
    listen 127.0.0.1:$SINK_PLAIN;
    client_max_body_size 0;
    access_log $WORK/nginx-sink-access.log;  # one line per export, to check that they arrive
    location / { default_type text/plain; return 200 "ok"; }
  }
}
EOF
} >"$WORK/nginx-sink.conf"

nginx_proxy_conf() {  # name target
  echo "worker_processes $THREADS;"
  nginx_common "$1"
  echo "http {"
  nginx_http_common "$1"
  cat <<EOF
  upstream backend {
    server 127.0.0.1:$UPSTREAM_PLAIN;
    keepalive $UPSTREAM_KEEPALIVE;
    keepalive_requests 100000000;
    keepalive_timeout 120s;
  }
  server {
    listen 127.0.0.1:${PLAIN_PORT[$2]} reuseport;
    listen 127.0.0.1:${TLS_PORT[$2]} ssl http2 reuseport;
    server_name bench.test 127.0.0.1;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto \$scheme;
      proxy_set_header X-Forwarded-Host \$host;
    }
  }
}
EOF
}
nginx_proxy_conf proxy nginx >"$WORK/nginx-proxy.conf"
# With the access logs on, a second nginx without one runs in the same rotation (target nginx_b),
# so that what the log costs nginx is measured as ours is, side by side.
[ "$ACCESS_LOG" = 1 ] && nginx_proxy_conf proxy_b nginx_b >"$WORK/nginx-proxy_b.conf"

HAPROXY_GLOBAL_LOG=""
HAPROXY_DEFAULTS_LOG=""
if [ "$ACCESS_LOG" = 1 ]; then
  HAPROXY_GLOBAL_LOG="  log stdout format raw local0 info"
  HAPROXY_DEFAULTS_LOG=$'  log global\n  option httplog'
fi
cat >"$WORK/haproxy.cfg" <<EOF
global
  nbthread $THREADS
  maxconn $MAXCONN
  ssl-default-bind-options ssl-min-ver TLSv1.2
$HAPROXY_GLOBAL_LOG

defaults
  mode http
$HAPROXY_DEFAULTS_LOG
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  timeout http-request 30s
  timeout http-keep-alive 120s
  option http-keep-alive
  option forwardfor
  http-reuse always

frontend proxy
  bind 127.0.0.1:${PLAIN_PORT[haproxy]}
  bind 127.0.0.1:${TLS_PORT[haproxy]} ssl crt $WORK/haproxy.pem alpn h2,http/1.1
  http-request set-header X-Forwarded-Proto https if { ssl_fc }
  http-request set-header X-Forwarded-Proto http unless { ssl_fc }
  http-request set-header X-Forwarded-Host %[req.hdr(host)]
  default_backend upstream

backend upstream
  server upstream 127.0.0.1:$UPSTREAM_PLAIN
EOF

wait_port() {  # port
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
start_nginx() {  # name cpus
  taskset -c "$2" "$NGINX" -c "$WORK/nginx-$1.conf" -g "daemon on;" 2>"$WORK/nginx-$1-start.log" || {
    echo "nginx ($1) did not start:"; cat "$WORK/nginx-$1-start.log"; exit 1
  }
  for _ in $(seq 1 100); do [ -s "$WORK/nginx-$1.pid" ] && return 0; sleep 0.1; done
  echo "nginx ($1) did not start:"; cat "$WORK/nginx-$1-start.log" "$WORK/nginx-$1-error.log"; exit 1
}
start_haproxy() {
  "$HAPROXY" -c -q -f "$WORK/haproxy.cfg" || { echo "haproxy configuration refused"; exit 1; }
  if [ "$ACCESS_LOG" = 1 ]; then
    # In the foreground of a session of its own, so that its log lines reach the file.
    setsid taskset -c "$PROXY_CPUS" "$HAPROXY" -f "$WORK/haproxy.cfg" -db \
      >"$WORK/haproxy-access.log" 2>"$WORK/haproxy.log" &
    echo $! >"$WORK/haproxy.pid"
  else
    taskset -c "$PROXY_CPUS" "$HAPROXY" -f "$WORK/haproxy.cfg" -D -p "$WORK/haproxy.pid" \
      >"$WORK/haproxy.log" 2>&1 || { echo "haproxy did not start:"; cat "$WORK/haproxy.log"; exit 1; }
  fi
  wait_port "${TLS_PORT[haproxy]}" || { echo "haproxy does not listen:"; cat "$WORK/haproxy.log"; exit 1; }
}
start_ours() {  # target binary setsid
  # A session of its own, as nginx and HAProxy have once they daemonise: with autogroup
  # scheduling, a server left in the script's session shares one CPU weight with the load
  # generators and gets a fraction of its CPUs whenever other processes compete for them.
  local session=(setsid) pid
  [ "$3" = 1 ] || session=()
  "${session[@]}" taskset -c "$PROXY_CPUS" "$2" --threads "$THREADS" --http-port "${PLAIN_PORT[$1]}" \
    --https-port "${TLS_PORT[$1]}" --upstream "http://127.0.0.1:$UPSTREAM_PLAIN" \
    --cert "$WORK/cert.pem" --key "$WORK/key.pem" --host bench.test --access-log "$OUR_ACCESS_LOG" \
    --access-log-reader "$ACCESS_LOG_READER" >"$WORK/$1.log" 2>&1 &
  pid=$!
  OUR_PIDS+=("$pid")
  for _ in $(seq 1 200); do
    grep -q '^ready' "$WORK/$1.log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "our worker ($1) did not start:"; cat "$WORK/$1.log"; exit 1
}

# One answer per target and protocol before measuring: 200 and the upstream's body.
check() {  # target
  local plain=${PLAIN_PORT[$1]} tls=${TLS_PORT[$1]} out ok=0
  for mode in plain tls h2; do
    case $mode in
      plain) out=$(curl -s -m 5 -H "Host: bench.test" -w ' %{http_code}' "http://127.0.0.1:$plain/" || true) ;;
      tls)
        out=$(curl -sk -m 5 --http1.1 --resolve "bench.test:$tls:127.0.0.1" -w ' %{http_code}' \
          "https://bench.test:$tls/" || true) ;;
      h2)
        [ "$HTTP2" = yes ] || continue
        out=$(curl -sk -m 5 --http2 --resolve "bench.test:$tls:127.0.0.1" -w ' %{http_code}' \
          "https://bench.test:$tls/" || true) ;;
    esac
    if [ "$out" != "Hello, World! 200" ]; then
      echo "WARNING: $1 ($mode) answered: ${out:-nothing}"; ok=1
    fi
  done
  out=$(curl -s -m 5 -o /dev/null -H "Host: bench.test" -w '%{http_code} %{size_download}' \
    "http://127.0.0.1:$plain/16k" || true)
  [ "$out" = "200 16384" ] || { echo "WARNING: $1 (16k) answered: ${out:-nothing}"; ok=1; }
  return $ok
}

to_ms() { awk -v v="$1" 'BEGIN {
  f = 1; if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
  sub(/[a-z]+$/, "", v); printf "%.3f", v * f }'; }

# Runs a load generator on the load generators' CPUs. One that is still running well after its
# time is stopped, and the run is noted (its figures then count as zero).
bounded() {  # command...
  local rc=0
  timeout -k 5 $((DURATION * 2 + 30)) taskset -c "$CLIENT_CPUS" "$@" || rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "${RUN_LABEL:-run}: $1 did not finish and was stopped" >>"$WORK/notes"
  fi
}

# Prints "requests/s p50_ms p99_ms failed".
wrk_run() {  # url [header...]
  local args=(-t "$CLIENT_THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --latency) header
  for header in "${@:2}"; do args+=(-H "$header"); done
  bounded wrk "${args[@]}" "$1" >"$WORK/wrk.out" 2>&1
  local rps p50 p99 failed
  rps=$(awk '/^Requests\/sec/{print $2}' "$WORK/wrk.out")
  p50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.out")
  failed=$(awk '/Non-2xx or 3xx responses/{n += $NF}
    /Socket errors/{gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$WORK/wrk.out")
  echo "${rps:-0} $(to_ms "${p50:-0us}") $(to_ms "${p99:-0us}") $failed"
}

# Prints "requests/s p50_ms p99_ms failed".
# Measured runs are timed (-D); warm-up runs send a fixed number of requests instead, since in its
# timed mode h2load can go on with connections that were still being set up when a short run's
# time ran out.
h2load_run() {  # port
  local amount=(-D "$DURATION")
  [ "${WARMUP:-0}" = 1 ] && amount=(-n $((CONNECTIONS * 100)))
  rm -f "$WORK/h2load.log"
  bounded h2load -t "$CLIENT_THREADS" -c "$CONNECTIONS" -m "$STREAMS" "${amount[@]}" \
    --connect-to="127.0.0.1:$1" --log-file="$WORK/h2load.log" "https://bench.test:$1/" \
    >"$WORK/h2load.out" 2>&1
  local rps failed percentiles
  rps=$(awk '/^finished in/{for (i = 1; i <= NF; ++i) if ($i == "req/s,") print $(i - 1)}' "$WORK/h2load.out")
  failed=$(awk '/^requests:/{total = $2; ok = $8}
    /^status codes:/{other = $5 + $7 + $9}
    END {n = total - ok; if (other > n) n = other; print n + 0}' "$WORK/h2load.out")
  percentiles=$( { awk '{print $3}' "$WORK/h2load.log" 2>/dev/null || true; } | sort -n |
    awk '{v[NR] = $1} END {
      if (NR == 0) { print "0 0"; exit }
      i50 = int(NR * 0.50); if (i50 < NR * 0.50) ++i50
      i99 = int(NR * 0.99); if (i99 < NR * 0.99) ++i99
      printf "%.3f %.3f", v[i50] / 1000, v[i99] / 1000 }')
  echo "${rps:-0} $percentiles $failed"
}

run() {  # figure target
  case $1 in
    plain) wrk_run "http://127.0.0.1:${PLAIN_PORT[$2]}/" "Host: bench.test" ;;
    body16k) wrk_run "http://127.0.0.1:${PLAIN_PORT[$2]}/16k" "Host: bench.test" ;;
    tls) wrk_run "https://127.0.0.1:${TLS_PORT[$2]}/" ;;
    handshake) wrk_run "https://127.0.0.1:${TLS_PORT[$2]}/" "Connection: close" ;;
    h2) h2load_run "${TLS_PORT[$2]}" ;;
  esac
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

TARGETS=(nginx haproxy direct)
[ "$ACCESS_LOG" = 1 ] && TARGETS=(nginx nginx_b haproxy direct)
[ -n "$ALT_WORKER" ] && TARGETS=(ours_b "${TARGETS[@]}")
[ -n "$WORKER" ] && TARGETS=(tallwick "${TARGETS[@]}")
FIGURES=(plain tls handshake)
[ "$HTTP2" = yes ] && FIGURES+=(h2)
FIGURES+=(body16k)
keep_only() {  # array-name wanted...
  local -n list=$1
  local kept=() item
  for item in "${list[@]}"; do [[ " ${*:2} " == *" $item "* ]] && kept+=("$item"); done
  list=("${kept[@]}")
}
# shellcheck disable=SC2086
[ -n "${ONLY_FIGURES:-}" ] && keep_only FIGURES $ONLY_FIGURES
# shellcheck disable=SC2086
[ -n "${ONLY_TARGETS:-}" ] && keep_only TARGETS $ONLY_TARGETS

"$HAPROXY" -v | sed -n 1p  # reads everything: no SIGPIPE for haproxy under pipefail
"$NGINX" -v 2>&1
echo "Threads: $THREADS per proxy (CPUs $PROXY_CPUS); upstream nginx: $UPSTREAM_THREADS workers" \
  "(CPUs $UPSTREAM_CPUS); load generators: $CLIENT_THREADS threads (CPUs $CLIENT_CPUS); $LAYOUT"
echo "Rounds: $ROUNDS x ${DURATION}s, $CONNECTIONS connections; HTTP/2: $STREAMS streams per connection"
echo "Load before starting: $(cut -d' ' -f1-3 /proc/loadavg)"

start_nginx upstream "$UPSTREAM_CPUS"
if [ "$TELEMETRY_SINK" = 1 ]; then
  start_nginx sink "$SINK_CPUS"
  echo "Telemetry sink: nginx, 1 worker (CPU $SINK_CPUS), $TELEMETRY_SINK_URL"
fi
start_nginx proxy "$PROXY_CPUS"
[ "$ACCESS_LOG" = 1 ] && start_nginx proxy_b "$PROXY_CPUS"
start_haproxy
[ -n "$WORKER" ] && start_ours tallwick "$WORKER" 1
[ -n "$ALT_WORKER" ] && start_ours ours_b "$ALT_WORKER" "$ALT_SETSID"
for port in "$UPSTREAM_TLS" "${TLS_PORT[nginx]}"; do wait_port "$port" || { echo "nginx does not listen on $port"; exit 1; }; done

for target in "${TARGETS[@]}"; do check "$target" || true; done
echo "warming up ..."
for figure in "${FIGURES[@]}"; do
  for target in "${TARGETS[@]}"; do
    RUN_LABEL="warm-up $figure $target"
    read -r _ _ _ failed < <(WARMUP=1 DURATION=1 run "$figure" "$target")
    [ "$failed" -gt 0 ] && echo "WARNING: $target ($figure): $failed requests failed while warming up"
  done
done

declare -A RPS P50 P99 FAILED
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round ..."
  # The order rotates from round to round, so no target always runs first or last.
  shift_by=$(((round - 1) % ${#TARGETS[@]}))
  order=("${TARGETS[@]:$shift_by}" "${TARGETS[@]:0:$shift_by}")
  for figure in "${FIGURES[@]}"; do
    for target in "${order[@]}"; do
      RUN_LABEL="round $round $figure $target"
      read -r rps p50 p99 failed < <(run "$figure" "$target")
      key="$figure,$target"
      RPS[$key]="${RPS[$key]:-} $rps"
      P50[$key]="${P50[$key]:-} $p50"
      P99[$key]="${P99[$key]:-} $p99"
      FAILED[$key]=$((${FAILED[$key]:-0} + failed))
    done
  done
done
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

value() {  # array figure target
  local -n values=$1
  local key="$2,$3"
  [ -n "${values[$key]:-}" ] || { echo "-"; return; }
  # shellcheck disable=SC2086
  median ${values[$key]}
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b <= 0) print "n/a"; else printf "%.2fx\n", a / b}'; }
verdict() {  # value op bound
  awk -v v="$1" -v op="$2" -v b="$3" 'BEGIN {
    if (v == "n/a") { print "n/a"; exit }
    sub(/x$/, "", v); ok = (op == ">=") ? (v >= b) : (v <= b); print ok ? "met" : "MISSED" }'
}

declare -A LABEL=([plain]="HTTP/1.1 keep-alive, plain" [tls]="HTTP/1.1 keep-alive, TLS"
  [h2]="HTTP/2 over TLS, -m $STREAMS" [handshake]="TLS handshakes, Connection: close"
  [body16k]="16 KiB bodies, keep-alive, plain")
SHOWN=(tallwick)
[ -n "$ALT_WORKER" ] && SHOWN+=(ours_b)
SHOWN+=(nginx)
[ "$ACCESS_LOG" = 1 ] && SHOWN+=(nginx_b)
SHOWN+=(haproxy direct)
printf '\n%-38s' "figure (median of $ROUNDS)"
printf ' %10s' "${SHOWN[@]}"
[ -n "$ALT_WORKER" ] && printf ' %11s' b/nginx
printf ' %11s %13s  %s\n' ours/nginx ours/haproxy target
for figure in "${FIGURES[@]}"; do
  for metric in RPS P50 P99; do
    case $metric in
      RPS) label="${LABEL[$figure]} (req/s)"; fmt='%.0f' ;;
      P50) label="  p50 latency (ms)"; fmt='%.2f' ;;
      P99) label="  p99 latency (ms)"; fmt='%.2f' ;;
    esac
    declare -A shown=()
    for target in "${SHOWN[@]}"; do
      v=$(value "$metric" "$figure" "$target")
      [ "$v" = "-" ] && shown[$target]="-" || shown[$target]=$(awk -v v="$v" -v f="$fmt" 'BEGIN {printf f, v}')
    done
    rn=$(ratio "$(value "$metric" "$figure" tallwick)" "$(value "$metric" "$figure" nginx)")
    rh=$(ratio "$(value "$metric" "$figure" tallwick)" "$(value "$metric" "$figure" haproxy)")
    target_text=""
    if [ "$metric" = RPS ] && [ "$figure" != handshake ]; then
      target_text=">= 1.10x nginx: $(verdict "$rn" ">=" 1.10), >= 1.00x haproxy: $(verdict "$rh" ">=" 1.00)"
    elif [ "$metric" = P99 ]; then
      target_text="<= nginx: $(verdict "$rn" "<=" 1.00)"
    fi
    printf '%-38s' "$label"
    for target in "${SHOWN[@]}"; do printf ' %10s' "${shown[$target]}"; done
    [ -n "$ALT_WORKER" ] &&
      printf ' %11s' "$(ratio "$(value "$metric" "$figure" ours_b)" "$(value "$metric" "$figure" nginx)")"
    printf ' %11s %13s  %s\n' "$rn" "$rh" "$target_text"
  done
done
echo "ratios: ours / other; above 1 is better for req/s, below 1 is better for latency."
echo "direct: the upstream nginx answering the load generator itself ($UPSTREAM_THREADS workers;" \
  "TLS and HTTP/2 on its own TLS listener)."
[ -z "$WORKER" ] && echo "ours: skipped (bench_proxy_worker not built)"
echo "HTTP/2 latency: h2load per-request times (request sent to end of response), all requests of the run."

echo "Requests that did not succeed (all rounds; wrk: non-2xx/3xx and socket errors, h2load: not succeeded):"
any_failed=no
for figure in "${FIGURES[@]}"; do
  line="  ${LABEL[$figure]}:"
  for target in "${TARGETS[@]}"; do
    line+=" $target ${FAILED[$figure,$target]}"
    [ "${FAILED[$figure,$target]}" -gt 0 ] && any_failed=yes
  done
  echo "$line"
done
[ "$any_failed" = yes ] && echo "WARNING: some requests failed; the figures above count them as served."
if [ -s "$WORK/notes" ]; then
  echo "WARNING: runs stopped before they finished:"
  sed 's/^/  /' "$WORK/notes"
fi
echo "Load: $LOAD_AFTER after the rounds (1, 5, 15 min)."
echo "Per-round values (req/s | p99 ms):"
for figure in "${FIGURES[@]}"; do
  for target in "${TARGETS[@]}"; do
    echo "  $figure $target:${RPS[$figure,$target]} |${P99[$figure,$target]}"
  done
done
if [ -n "$WORKER" ] && grep -qiE 'error|fail|critical' "$WORK/tallwick.log"; then
  echo "Our worker logged errors (first lines):"
  grep -iE 'error|fail|critical' "$WORK/tallwick.log" | head -n 5
fi
