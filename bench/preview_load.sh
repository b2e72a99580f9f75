#!/usr/bin/env bash
# The API's answers while one client loops script previews that each spend their whole time
# budget: CLIENTS (32) keep-alive TLS connections of one client each POST /api/events/preview
# with a script that makes and measures about 40 MB of text per statement until the run's 30 s
# limit ends it, again and again (a refused preview, 429, is sent again at once: the client
# ignores Retry-After, as a careless or hostile one would), for DURATION (90) seconds. Beside
# them one more connection sends GET /api/health every 20 ms. Prints the load average before
# and after, how the previews were answered, the server's CPU use, and the health requests'
# count, p50, p99 and maximum (target: p99 under 50 ms).
# Loopback only; the release binary of BUILD_DIR in a data directory of its own.
#
#   bench/preview_load.sh    (BUILD_DIR=build, CLIENTS=32, DURATION=90)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
CLIENTS="${CLIENTS:-32}"
DURATION="${DURATION:-90}"

. bench/server.sh
trap bench_stop_server EXIT
bench_start_server 127.0.0.1

python3 - "$PORT" "$SERVER_PID" "$CLIENTS" "$DURATION" "$WORK/server.log" <<'PY'
import http.client, sys, threading, time

sys.path.insert(0, "bench")
from bench_client import call, connect as connect_to, cpu_seconds as cpu_of, loadavg, login

port, pid, clients, duration = (int(a) for a in sys.argv[1:5])
log_path = sys.argv[5]


def connect():
    return connect_to(port)


def cpu_seconds():
    return cpu_of(pid)


conn = connect()
access = login(conn, log_path)

spin = "".join(f"set local.o.m{i} = 1\n" for i in range(40))
spin += "for each local.i in local.o\nfor each local.j in local.o\nfor each local.k in local.o\n"
spin += "set local.t = 0" + " + length(pad_left(\"\", 1000000, \"a\"))" * 40
spin += "\nend\nend\nend\n"
preview = {"eventTypeKey": "player.join", "script": spin, "tokens": {}}

stop = time.monotonic() + duration
answers = {}
lock = threading.Lock()


def previewer():
    c = connect()
    while time.monotonic() < stop:
        try:
            status, _ = call(c, "POST", "/api/events/preview", preview, access)
        except (OSError, http.client.HTTPException):
            status = "error"
            c = connect()
        with lock:
            answers[status] = answers.get(status, 0) + 1


latencies = []
failed = 0


def health():
    global failed
    c = connect()
    call(c, "GET", "/api/health")
    while time.monotonic() < stop:
        start = time.monotonic()
        try:
            status, _ = call(c, "GET", "/api/health")
        except (OSError, http.client.HTTPException):
            status = 0
            c = connect()
        took = time.monotonic() - start
        if status == 200:
            latencies.append(took)
        else:
            failed += 1
        time.sleep(max(0.0, 0.02 - took))


print(f"load average before: {loadavg()}")
cpu_before = cpu_seconds()
began = time.monotonic()
threads = [threading.Thread(target=previewer) for _ in range(clients)]
threads.append(threading.Thread(target=health))
for t in threads:
    t.start()
# Previews still running at the end finish within their 30 s budget.
for t in threads:
    t.join()
elapsed = time.monotonic() - began
print(f"load average after: {loadavg()}")
print(f"server CPU: {(cpu_seconds() - cpu_before) / elapsed:.2f} cores over {elapsed:.0f} s")
print("preview answers:", ", ".join(f"{k}: {v}" for k, v in sorted(answers.items(), key=str)))
latencies.sort()
if not latencies:
    sys.exit("no health answer")
pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
print(f"health: {len(latencies)} answered, {failed} failed, p50 {pick(0.5):.1f} ms, "
      f"p99 {pick(0.99):.1f} ms, max {latencies[-1] * 1000:.1f} ms (target: p99 under 50 ms)")
PY
