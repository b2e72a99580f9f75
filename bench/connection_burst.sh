#!/usr/bin/env bash
# Memory after a burst of connections: opens CONNECTIONS (1000) concurrent keep-alive TLS
# connections to the server, each served one GET /api/health, closes them all and prints the
# server's resident memory at start, at the peak and every 10 s for a minute after the burst
# (target: below 64 MB a minute after). Loopback only.
#
#   bench/connection_burst.sh    (BUILD_DIR=build, CONNECTIONS=1000)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
CONNECTIONS="${CONNECTIONS:-1000}"

. bench/server.sh
trap bench_stop_server EXIT
bench_start_server 127.0.0.1

python3 - "$PORT" "$CONNECTIONS" "$SERVER_PID" <<'PY'
import socket, ssl, sys, time

port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def rss_kb(field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1

ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
print(f"start: RSS {rss_kb() / 1024:.1f} MB")

conns = []
for i in range(count):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    s.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    conns.append(s)
print(f"{count} connections open: RSS {rss_kb() / 1024:.1f} MB")
for s in conns:
    s.close()
conns = []
for t in range(0, 61, 10):
    if t:
        time.sleep(10)
    print(f"{t:2d} s after the burst: RSS {rss_kb() / 1024:.1f} MB")
print(f"peak RSS {rss_kb('VmHWM') / 1024:.1f} MB")
PY
