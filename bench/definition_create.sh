#!/usr/bin/env bash
# What creating an event definition costs as its type fills up: one client creates COUNT (2000)
# enabled definitions of one event type through POST /api/events, one after the other, and
# prints the mean wall time and the server's CPU time per create for the first and the last
# hundred and their ratio (target: the last hundred cost about what the first do), with the
# load average before and after. ORDER=end (the default) asks for each one past the end of
# the type; ORDER=none leaves "order" out, so that each new one lands at position 1 and the
# store moves every later one down. Loopback only; the binary of BUILD_DIR in a data directory
# of its own.
#
#   bench/definition_create.sh    (BUILD_DIR=build, COUNT=2000, ORDER=end)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
COUNT="${COUNT:-2000}"
ORDER="${ORDER:-end}"

. bench/server.sh
trap bench_stop_server EXIT
bench_start_server 127.0.0.1

python3 - "$PORT" "$SERVER_PID" "$COUNT" "$ORDER" "$WORK/server.log" <<'PY'
import sys, time

sys.path.insert(0, "bench")
from bench_client import call, connect, cpu_seconds, loadavg, login

port, pid, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
order, log_path = sys.argv[4], sys.argv[5]
if count < 200:
    sys.exit("COUNT must be at least 200")
conn = connect(port)
access = login(conn, log_path)

print(f"load average before: {loadavg()}")
walls, cpus = [], []
for i in range(count):
    body = {"name": f"bench {i}", "eventTypeKey": "player.chat", "enabled": True,
            "script": f"set global.bench_{i % 50} = {i}", "scriptVersion": "NS.v1"}
    if order == "end":
        body["order"] = i
    cpu = cpu_seconds(pid)
    start = time.monotonic()
    status, answer = call(conn, "POST", "/api/events", body, access)
    walls.append(time.monotonic() - start)
    cpus.append(cpu_seconds(pid) - cpu)
    if status != 201:
        sys.exit(f"create {i}: {status} {answer[:200]!r}")
print(f"load average after: {loadavg()}")
mean = lambda xs: sum(xs) / len(xs) * 1000
first_wall, last_wall = mean(walls[:100]), mean(walls[-100:])
first_cpu, last_cpu = mean(cpus[:100]), mean(cpus[-100:])
print(f"{count} creates of one type (order: {order}), total {sum(walls):.1f} s")
print(f"wall per create: first hundred {first_wall:.2f} ms, last hundred {last_wall:.2f} ms, "
      f"ratio {last_wall / first_wall:.2f}")
print(f"server CPU per create: first hundred {first_cpu:.2f} ms, last hundred {last_cpu:.2f} ms, "
      f"ratio {last_cpu / first_cpu if first_cpu else float('nan'):.2f}")
PY
