#!/usr/bin/env bash
# Ordinary clients during a flood of slow ones: CLIENTS (200) clients from 127.0.0.1 loop
# GET /api/health, each request on a fresh TLS connection, for DURATION (10) seconds alone and
# again while SLOW (2000) connections from 127.0.0.2 finish their TLS handshake and then send
# a request head one byte a second that never ends (a connection the server drops is opened
# again). The clients run twice each time: as fast as they can (the machine's cores busy with
# both sides' handshakes, so that the latencies are mostly the wait for a core) and paced at PACE
# (1000) requests a second in all. Prints the ordinary requests' count, p50, p99 (of the whole
# exchange and of each step) and rate in each run, and the server's threads, descriptors and
# resident memory at the flood's peak and 30 s after it ended.
# Loopback only; raises the descriptor limit to the hard limit for both sides.
#
#   bench/slow_flood.sh    (BUILD_DIR=build, SLOW=2000, CLIENTS=200, DURATION=10, PACE=1000)
#
# Both kinds of client are programs of their own (bench/fresh_get.cpp, a thread each;
# bench/slow_heads.cpp, a few threads for all), so that their own TLS work neither makes the
# latencies they measure nor bounds how many slow connections open.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
SLOW="${SLOW:-2000}"
CLIENTS="${CLIENTS:-200}"
DURATION="${DURATION:-10}"
PACE="${PACE:-1000}"

. bench/server.sh
trap bench_stop_server EXIT
[ -x "$BUILD_DIR/bench/fresh_get" ] && [ -x "$BUILD_DIR/bench/slow_heads" ] ||
  cmake --build "$BUILD_DIR" --target fresh_get slow_heads
# Every interface of the loopback range: the slow clients come from 127.0.0.2.
bench_start_server 0.0.0.0

python3 - "$PORT" "$SERVER_PID" "$SLOW" "$CLIENTS" "$DURATION" "$PACE" "$BUILD_DIR/bench" <<'PY'
import os, subprocess, sys, threading, time

port, pid, slow, clients, duration, pace = (int(a) for a in sys.argv[1:7])
bench = sys.argv[7]


def server_stats():
    threads = rss = 0
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    threads = int(line.split()[1])
                elif line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return (0, 0, 0.0)
    return (threads, fds, rss)


def ordinary(rate=0):
    """The ordinary clients' figures: answered, failed, p50 and p99 in ms, rate per second."""
    out = subprocess.run([f"{bench}/fresh_get", str(port), "/api/health", str(clients),
                          str(duration), str(rate)],
                         check=True, capture_output=True, text=True).stdout.split()
    return dict(zip(out[0::2], (float(v) for v in out[1::2])))


def report(name, r):
    print(f"{name}: {int(r['answered'])} answered, {int(r['failed'])} failed, "
          f"p50 {r['p50_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, {r['rate']:.0f}/s "
          f"(p99 of connect {r['connect_p99_ms']:.1f}, handshake {r['handshake_p99_ms']:.1f}, "
          f"answer {r['answer_p99_ms']:.1f} ms; longest {r['max_ms']:.1f} ms)")


def both(name):
    report(f"{name}, as fast as they can", ordinary())
    report(f"{name}, paced at {pace}/s", ordinary(pace))


print(f"server at start: threads {server_stats()[0]}, descriptors {server_stats()[1]}, "
      f"RSS {server_stats()[2]:.1f} MB")
both("alone")

flooder = subprocess.Popen([f"{bench}/slow_heads", str(port), str(slow), "127.0.0.2"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
open_now = [0]


def count_open():
    for line in flooder.stdout:
        open_now[0] = int(line.split()[1])


threading.Thread(target=count_open, daemon=True).start()
ramp_until = time.monotonic() + 60
while open_now[0] < slow * 0.95 and time.monotonic() < ramp_until:
    time.sleep(0.2)
print(f"flood: {open_now[0]} slow connections open")

peak = [0, 0, 0.0]
sampling = True


def sample():
    while sampling:
        for i, v in enumerate(server_stats()):
            peak[i] = max(peak[i], v)
        time.sleep(0.25)


sampler = threading.Thread(target=sample)
sampler.start()
both("during the flood")
sampling = False
sampler.join()
print(f"flood: {open_now[0]} slow connections open at the end")
print(f"server at the peak: threads {peak[0]}, descriptors {peak[1]}, RSS {peak[2]:.1f} MB")
flooder.stdin.close()
try:
    flooder.wait(timeout=30)
except subprocess.TimeoutExpired:
    flooder.kill()
    flooder.wait()
time.sleep(30)
threads, fds, rss = server_stats()
print(f"30 s after the flood: threads {threads}, descriptors {fds}, RSS {rss:.1f} MB")
PY
