#!/usr/bin/env bash
# Shows the worker end to end on one machine: installs what it needs, builds the worker and the
# fake controller, then, in a network namespace of its own (the worker binds ports 443 and 80),
# starts a small upstream, the fake controller with two sites and the worker enrolled against it;
# sends requests through the worker over HTTP/1.1, HTTPS and HTTP/2 with curl; adds a host name
# on the controller, pushes a hint over the hub and shows that the new name is served; prints the
# status reports the controller received; and stops everything.
#
#   sudo bash scripts/demo.sh          (as root; JOBS=N limits the build's parallel jobs)
#
# It exits 0 when every step showed what it should, 1 otherwise.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

say() { printf '\ndemo: %s\n' "$*"; }
fail() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}

if [ "${1:-}" != "--in-netns" ]; then
  [ "$(id -u)" -eq 0 ] || fail "run it as root: the worker binds ports 443 and 80 in a network namespace of its own"
  say "installing the packages it needs"
  bash "$root/scripts/install-deps.sh"
  say "building the worker and the fake controller in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${JOBS:-$(nproc)}" --target tallwick-worker fake-controller
  say "continuing in a new network namespace (loopback only)"
  exec unshare -n -- bash "$0" --in-netns
fi

ip link set lo up
work="$(mktemp -d /tmp/tallwick-demo.XXXXXX)"
upstream_pid=""
worker_pid=""
FC_PID=""

cleanup() {
  set +e
  [ -n "$worker_pid" ] && kill -TERM "$worker_pid" 2>/dev/null && wait "$worker_pid" 2>/dev/null
  [ -n "$FC_PID" ] && kill -TERM "$FC_PID" 2>/dev/null
  [ -n "$upstream_pid" ] && kill -TERM "$upstream_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- the upstream: a static page served by Python on port 8080 of this namespace ---------------
mkdir -p "$work/site"
echo "Hello from the demo upstream" >"$work/site/index.html"
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work/site" >"$work/upstream.log" 2>&1 &
upstream_pid=$!

# --- the fake controller, driven through its standard input and output ------------------------
coproc FC { exec "$build/tests/fake-controller" --upstream "http://127.0.0.1:8080/" --dir "$work/controller" 2>&1; }

# Sends one command (none for the start-up lines) and prints what the controller answers up to
# its "ok"; fails on "error: ...". The answer's lines are left in $fc_output.
fc() {
  fc_output=""
  [ $# -eq 0 ] || echo "$*" >&"${FC[1]}"
  local line
  while IFS= read -r -t 60 line <&"${FC[0]}"; do
    case "$line" in
      ok) return 0 ;;
      error:*) printf '  controller: %s\n' "$line"; return 1 ;;
      *) printf '  controller: %s\n' "$line"; fc_output+="$line"$'\n' ;;
    esac
  done
  fail "the fake controller stopped answering"
}

say "starting the fake controller (two sites, upstream http://127.0.0.1:8080/)"
fc || fail "the fake controller did not start"
base_url="$(sed -n 's/^base-url //p' <<<"$fc_output")"
sites_ca="$(sed -n 's/^sites-ca //p' <<<"$fc_output")"
join_token="$(sed -n 's/^join-token //p' <<<"$fc_output")"

# --- the worker ---------------------------------------------------------------------------------
say "starting the worker, enrolled against $base_url"
mkdir -p "$work/worker"
(
  cd "$work/worker"
  export Worker__ControllerBaseUrl="$base_url" Worker__JoinToken="$join_token"
  export Worker__ClientCertificateProtectionKey="demo-protection-key" Worker__WorkerName="demo-worker"
  exec "$build/src/tallwick-worker"
) >"$work/worker.log" 2>&1 &
worker_pid=$!

worker_log_tail() { echo "--- last lines of the worker's log:"; tail -n 30 "$work/worker.log"; }

# curl through the worker: every name resolves to this namespace's loopback.
through_worker() {
  curl -sS --max-time 5 --cacert "$sites_ca" \
    --resolve "shop.demo.test:80:127.0.0.1" --resolve "shop.demo.test:443:127.0.0.1" \
    --resolve "blog.demo.test:80:127.0.0.1" --resolve "blog.demo.test:443:127.0.0.1" \
    --resolve "www.blog.demo.test:80:127.0.0.1" --resolve "www.blog.demo.test:443:127.0.0.1" "$@"
}

# Retries a request until it answers `expected` (the status code) or `seconds` pass.
wait_for_status() {
  local expected=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds)) code
  while [ $SECONDS -lt $deadline ]; do
    code="$(through_worker -o /dev/null -w '%{http_code}' "$@" 2>/dev/null || true)"
    [ "$code" = "$expected" ] && return 0
    kill -0 "$worker_pid" 2>/dev/null || { worker_log_tail; fail "the worker exited"; }
    sleep 0.5
  done
  return 1
}

say "waiting for the worker to enroll, listen and apply its bootstrap"
wait_for_status 200 60 http://shop.demo.test/ || {
  worker_log_tail
  fail "the worker did not serve shop.demo.test within 60 s"
}
grep -E "enrolled|Listening on|Applied bootstrap" "$work/worker.log" | sed 's/^/  worker: /' || true

# Runs one request, prints what came back and checks the status (and the protocol when given).
show() {
  local title=$1 expected=$2 protocol=$3
  shift 3
  local out
  out="$(through_worker -o "$work/body" -w '%{http_code} HTTP/%{http_version} %{redirect_url}' "$@")" ||
    fail "$title: curl failed"
  printf '  %-44s -> %s' "$title" "$out"
  [ -s "$work/body" ] && printf '  body: %s' "$(head -c 60 "$work/body" | tr -d '\n')"
  printf '\n'
  [ "${out%% *}" = "$expected" ] || fail "$title: expected status $expected"
  [ -z "$protocol" ] || [[ "$out" == *" HTTP/$protocol "* ]] || fail "$title: expected HTTP/$protocol"
}

say "requests through the worker"
show "HTTP/1.1  http://shop.demo.test/" 200 1.1 http://shop.demo.test/
show "HTTP/1.1  http://blog.demo.test/ (HTTPS only)" 301 1.1 http://blog.demo.test/
show "HTTPS/1.1 https://blog.demo.test/" 200 1.1 --http1.1 https://blog.demo.test/
show "HTTP/2    https://shop.demo.test/" 200 2 --http2 https://shop.demo.test/
if through_worker -o /dev/null https://www.blog.demo.test/ 2>/dev/null; then
  fail "www.blog.demo.test was served before any site named it"
fi
printf '  %-44s -> refused (no site owns the name yet)\n' "HTTPS/1.1 https://www.blog.demo.test/"

say "adding www.blog.demo.test to the blog on the controller and pushing a hint over the hub"
fc wait-hub 60 || { worker_log_tail; fail "the worker never connected to the hub"; }
fc status || fail "the controller did not list its status reports"
reports_before="$(grep -c . <<<"$fc_output" || true)"
fc add-host 2 www.blog.demo.test || fail "the controller did not take the new host name"
fc hint 0 || fail "the controller could not push the hint"
wait_for_status 200 20 https://www.blog.demo.test/ || {
  worker_log_tail
  fail "www.blog.demo.test was not served within 20 s of the hint"
}
show "HTTPS/1.1 https://www.blog.demo.test/" 200 1.1 --http1.1 https://www.blog.demo.test/
grep "Applied bootstrap from hint" "$work/worker.log" | sed 's/^/  worker: /' || true

say "status reports the controller received (one per reconcile)"
fc wait-status $((reports_before + 1)) 10 >/dev/null || fail "no status report after the hint"
fc status || fail "the controller did not list its status reports"
grep -q '"AppliedConfigGeneration":2' <<<"$fc_output" || fail "no status report of generation 2"

say "stopping the worker"
kill -TERM "$worker_pid"
code=0
wait "$worker_pid" || code=$?
worker_pid=""
[ "$code" -eq 0 ] || { worker_log_tail; fail "the worker exited with $code"; }
echo "  the worker exited with 0"
say "all steps passed"
