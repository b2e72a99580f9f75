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
import http.client, json, re, ssl, sys, time

port, pid, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
order, log_path = sys.argv[4], sys.argv[5]
if count < 200:
    sys.exit("COUNT must be at least 200")
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=120)


def call(method, path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers=headers)
    r = conn.getresponse()
    return r.status, r.read()


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100.0


token = None
for _ in range(100):
    m = re.search(r"owner bootstrap token: ([0-9A-F]+)", open(log_path).read())
    if m:
        token = m.group(1)
        break
    time.sleep(0.1)
if token is None:
    sys.exit("no bootstrap token in the server's output")
status, _ = call("POST", "/api/setup/initialize",
                 {"token": token, "username": "bench", "password": "BenchPass123"})
assert status < 300, status
status, body = call("POST", "/api/auth/login", {"username": "bench", "password": "BenchPass123"})
assert status == 200, status
access = json.loads(body)["accessToken"]

print(f"load average before: {loadavg()}")
walls, cpus = [], []
for i in range(count):
    body = {"name": f"bench {i}", "eventTypeKey": "player.chat", "enabled": True,
            "script": f"set global.bench_{i % 50} = {i}", "scriptVersion": "NS.v1"}
    if order == "end":
        body["order"] = i
    cpu = cpu_seconds()
    start = time.monotonic()
    status, answer = call("POST", "/api/events", body, access)
    walls.append(time.monotonic() - start)
    cpus.append(cpu_seconds() - cpu)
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
