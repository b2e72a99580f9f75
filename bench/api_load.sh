#!/usr/bin/env bash
# Load test of the management API over keep-alive TLS connections, side by side with nginx
# serving a static file over TLS with the same certificate. Loopback only, bounded duration.
#
#   bench/api_load.sh            (BUILD_DIR=build, DURATION=10s, CONNECTIONS=32, THREADS=2,
#                                 ROUNDS=3)
#   PROFILE=1 bench/api_load.sh  (also records the server with perf during the first round of
#                                 PROFILE_ROUTE, default /api/auth/me, and prints the top
#                                 entries of the profile)
#
# Prints the server's resident memory once it is up and idle (target: below 30 MB), then runs
# ROUNDS interleaved rounds, each one run of every target: GET /api/health, an authenticated
# GET /api/auth/me, each authenticated list route that is registered (GET /api/audit,
# GET /api/roles) and nginx. Every run is printed with the CPU other processes used in the
# second just before it, in cores (the benchmark's own processes are idle then; a warning when
# it was above 1: the machine was not quiet), then the median of each target, the
# median p50/p99 latency of /api/auth/me, and the ratios of the medians against health (targets:
# health/nginx >= 0.5, me/health >= 0.6, roles/health >= 0.3, p99 of me below 5 ms). Exits 1
# when a request failed or a target is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-32}"
THREADS="${THREADS:-2}"
ROUNDS="${ROUNDS:-3}"
PROFILE_ROUTE="${PROFILE_ROUTE:-/api/auth/me}"

# Bench-only tools; not part of the build's dependencies.
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v jq >/dev/null || need+=(jq)
command -v curl >/dev/null || need+=(curl)
if [ -n "${PROFILE:-}" ]; then command -v perf >/dev/null || need+=(linux-perf); fi
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -x "$BUILD_DIR/vesk-server" ]; then
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" --target vesk-server
fi

WORK="$(mktemp -d)"
SERVER_PID=""
PERF_PID=""
cleanup() {
  [ -n "$PERF_PID" ] && kill -INT "$PERF_PID" 2>/dev/null && wait "$PERF_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  if [ -f "$WORK/nginx.pid" ]; then kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
API_PORT="$(free_port)"
NGINX_PORT="$(free_port)"

# The server, in a data directory of its own.
DATA="$WORK/config/VESK/server"
mkdir -p "$DATA"
printf '{\n  "listenAddress": "127.0.0.1:%s"\n}' "$API_PORT" >"$DATA/config.json"
XDG_CONFIG_HOME="$WORK/config" "$BUILD_DIR/vesk-server" 2>"$WORK/server.log" &
SERVER_PID=$!
API="https://127.0.0.1:$API_PORT"
for _ in $(seq 100); do
  curl -skf "$API/api/health" -o /dev/null && break
  sleep 0.1
done
# Resident memory once the server is up and has served nothing but the readiness probe.
rss_kb="$(awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status")"
TOKEN="$(sed -n 's/.*owner bootstrap token: \([0-9A-F]*\).*/\1/p' "$WORK/server.log" | head -1)"
[ -n "$TOKEN" ] || { echo "no bootstrap token in the server's output" >&2; cat "$WORK/server.log" >&2; exit 1; }
curl -skf "$API/api/setup/initialize" -d "{\"token\":\"$TOKEN\",\"username\":\"bench\",\"password\":\"BenchPass123\"}" >/dev/null
ACCESS="$(curl -skf "$API/api/auth/login" -d '{"username":"bench","password":"BenchPass123"}' | jq -r .accessToken)"

# nginx with the same certificate, serving the health answer as a static file.
mkdir -p "$WORK/www" "$WORK/nginx-tmp"
curl -skf "$API/api/health" >"$WORK/www/health.json"
chmod -R a+rX "$WORK"
cat >"$WORK/nginx.conf" <<CONF
worker_processes auto;
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx-tmp/body;
  proxy_temp_path $WORK/nginx-tmp/proxy;
  fastcgi_temp_path $WORK/nginx-tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx-tmp/uwsgi;
  scgi_temp_path $WORK/nginx-tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $DATA/server-cert.pem;
    ssl_certificate_key $DATA/server-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / { root $WORK/www; default_type application/json; }
  }
}
CONF
"$NGINX" -c "$WORK/nginx.conf" -e "$WORK/nginx-error.log"
curl -skf "https://127.0.0.1:$NGINX_PORT/health.json" -o /dev/null

failed=0
# Runs wrk once and prints "<requests/s> <failed requests> <p50 ms> <p99 ms>".
run_wrk() {
  local out
  out="$(wrk --latency -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$@")"
  echo "$out" >>"$WORK/wrk.log"
  local rps errors non2xx p50 p99
  rps="$(echo "$out" | awk '/Requests\/sec:/ {print $2}')"
  errors="$(echo "$out" | awk '/Socket errors:/ {gsub(",", ""); print $4+$6+$8+$10}')"
  non2xx="$(echo "$out" | awk '/Non-2xx or 3xx responses:/ {print $5}')"
  # wrk prints latencies with their own unit (us, ms, s).
  to_ms='{ v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; printf "%.3f", v }'
  p50="$(echo "$out" | awk "/^ +50%/ $to_ms")"
  p99="$(echo "$out" | awk "/^ +99%/ $to_ms")"
  echo "${rps:-0} $(( ${errors:-0} + ${non2xx:-0} )) ${p50:-0} ${p99:-0}"
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Cores kept busy during one second, from /proc/stat. Taken between runs, while the server and
# wrk are idle, it counts the other processes only; the load average would still count the
# benchmark's own previous run for minutes.
busy_cores() {
  local a b
  a=($(head -1 /proc/stat)); sleep 1; b=($(head -1 /proc/stat))
  local idle=$(( (b[4] + b[5]) - (a[4] + a[5]) )) total=0 i
  for i in 1 2 3 4 5 6 7 8; do total=$(( total + b[i] - a[i] )); done
  awk -v t="$total" -v i="$idle" -v n="$(nproc)" 'BEGIN { if (t > 0) printf "%.2f", (t - i) / t * n; else print 0 }'
}

AUTH=(-H "Authorization: Bearer $ACCESS")
# The targets: a label and the URL; authenticated ones are marked.
targets=("health|$API/api/health|" "me|$API/api/auth/me|auth")
# Authenticated routes that read a list and write nothing, once their areas are registered.
for route in /api/audit /api/roles; do
  code="$(curl -sk -o /dev/null -w '%{http_code}' "${AUTH[@]}" "$API$route")"
  [ "$code" = 200 ] && targets+=("${route#/api/}|$API$route|auth")
done
targets+=("nginx|https://127.0.0.1:$NGINX_PORT/health.json|")

declare -A rates fails p50s p99s
max_load=0
printf '%-6s %-8s %12s %8s %10s %10s %8s\n' round target requests/s failed p50-ms p99-ms busy
for round in $(seq "$ROUNDS"); do
  for t in "${targets[@]}"; do
    IFS='|' read -r name url auth <<<"$t"
    args=()
    [ -n "$auth" ] && args=("${AUTH[@]}")
    load="$(busy_cores)"
    max_load="$(awk -v a="$load" -v b="$max_load" 'BEGIN { print (a > b) ? a : b }')"
    if [ -n "${PROFILE:-}" ] && [ "$round" = 1 ] && [ "$url" = "$API$PROFILE_ROUTE" ]; then
      perf record -g -F 999 -p "$SERVER_PID" -o "$WORK/perf.data" >/dev/null 2>&1 &
      PERF_PID=$!
      sleep 0.5
    fi
    read -r rps fail p50 p99 < <(run_wrk "${args[@]}" "$url")
    if [ -n "$PERF_PID" ]; then
      kill -INT "$PERF_PID" && wait "$PERF_PID" || true
      PERF_PID=""
    fi
    rates[$name]+="$rps "
    fails[$name]=$(( ${fails[$name]:-0} + fail ))
    p50s[$name]+="$p50 "
    p99s[$name]+="$p99 "
    warn=""
    awk -v l="$load" 'BEGIN { exit !(l > 1) }' && warn="  (other processes used more than 1 core: not a quiet machine)"
    printf '%-6s %-8s %12s %8s %10s %10s %8s%s\n' "$round" "$name" "$rps" "$fail" "$p50" "$p99" "$load" "$warn"
  done
done

med() { tr ' ' '\n' <<<"$1" | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print 0 }'; }
echo
printf '%-34s %12s %8s\n' "median of $ROUNDS ($THREADS threads, $CONNECTIONS conns, $DURATION)" "requests/s" "failed"
for t in "${targets[@]}"; do
  IFS='|' read -r name url auth <<<"$t"
  printf '%-34s %12s %8s\n' "$name (${url#https://127.0.0.1:*/})" "$(med "${rates[$name]}")" "${fails[$name]}"
  [ "${fails[$name]}" -eq 0 ] || { echo "failed requests on $name" >&2; failed=1; }
done
health_rps="$(med "${rates[health]}")"
nginx_rps="$(med "${rates[nginx]}")"
me_rps="$(med "${rates[me]}")"
me_p50="$(med "${p50s[me]}")"
me_p99="$(med "${p99s[me]}")"
health_ratio="$(ratio "$health_rps" "$nginx_rps")"
me_ratio="$(ratio "$me_rps" "$health_rps")"
echo "ratio health/nginx: $health_ratio (target >= 0.5)"
echo "ratio me/health: $me_ratio (target >= 0.6)"
awk -v r="$health_ratio" 'BEGIN { exit !(r >= 0.5) }' || { echo "health/nginx below the target" >&2; failed=1; }
awk -v r="$me_ratio" 'BEGIN { exit !(r >= 0.6) }' || { echo "me/health below the target" >&2; failed=1; }
if [ -n "${rates[roles]:-}" ]; then
  roles_ratio="$(ratio "$(med "${rates[roles]}")" "$health_rps")"
  echo "ratio roles/health: $roles_ratio (target >= 0.3)"
  awk -v r="$roles_ratio" 'BEGIN { exit !(r >= 0.3) }' || { echo "roles/health below the target" >&2; failed=1; }
fi
if [ -n "${rates[audit]:-}" ]; then
  echo "ratio audit/health: $(ratio "$(med "${rates[audit]}")" "$health_rps")"
fi
echo "latency of /api/auth/me: p50 $me_p50 ms, p99 $me_p99 ms (target p99 < 5 ms)"
awk -v p="$me_p99" 'BEGIN { exit !(p < 5) }' || { echo "p99 of /api/auth/me above the target" >&2; failed=1; }
rss_mb="$(awk -v k="$rss_kb" 'BEGIN { printf "%.1f", k / 1024 }')"
echo "idle memory after start: $rss_mb MB RSS (target < 30 MB)"
echo "CPU used by other processes before the runs: at most $max_load cores; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v l="$max_load" 'BEGIN { exit !(l > 1) }' &&
  echo "warning: other processes used more than 1 core before a run: the machine was not quiet, compare only the ratios"
if [ -f "$WORK/perf.data" ]; then
  echo "top of the profile of the server during GET $PROFILE_ROUTE (self time):"
  perf report -i "$WORK/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
    grep -E '^ +[0-9.]+%' | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' | cut -c1-140 |
    awk -v n="${PROFILE_TOP:-25}" 'NR <= n'
fi

[ "$rss_kb" -lt $((30 * 1024)) ] || { echo "idle memory above the target" >&2; failed=1; }
exit $failed
