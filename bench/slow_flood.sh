#!/usr/bin/env bash
# Ordinary clients during a flood of slow ones: CLIENTS (200) clients from 127.0.0.1 loop
# GET /api/health, each request on a fresh TLS connection, for DURATION (10) seconds alone and
# again while SLOW (2000) connections from 127.0.0.2 finish their TLS handshake and then send
# a request head one byte a second that never ends (a connection the server drops is opened
# again). Prints the ordinary requests' count, p50, p99 and rate in both runs, and the server's
# threads, descriptors and resident memory at the flood's peak and 30 s after it ended.
# Loopback only; raises the descriptor limit to the hard limit for both sides.
#
#   bench/slow_flood.sh    (BUILD_DIR=build, SLOW=2000, CLIENTS=200, DURATION=10)
#
# The ordinary clients are bench/fresh_get.cpp (one thread each), so that their own TLS work does
# not make the latencies they measure; the slow ones are asyncio tasks in one process.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
SLOW="${SLOW:-2000}"
CLIENTS="${CLIENTS:-200}"
DURATION="${DURATION:-10}"

. bench/server.sh
trap bench_stop_server EXIT
[ -x "$BUILD_DIR/bench/fresh_get" ] || cmake --build "$BUILD_DIR" --target fresh_get
# Every interface of the loopback range: the slow clients come from 127.0.0.2.
bench_start_server 0.0.0.0

python3 - "$PORT" "$SERVER_PID" "$SLOW" "$CLIENTS" "$DURATION" "$BUILD_DIR/bench/fresh_get" <<'PY'
import asyncio, multiprocessing, os, socket, ssl, subprocess, sys, threading, time

port, pid, slow, clients, duration = (int(a) for a in sys.argv[1:6])
fresh_get = sys.argv[6]
# A head that would take hours at a byte a second.
SLOW_HEAD = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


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


def ordinary(seconds):
    """The ordinary clients' figures: answered, failed, p50 and p99 in ms, rate per second."""
    out = subprocess.run([fresh_get, str(port), "/api/health", str(clients), str(seconds)],
                         check=True, capture_output=True, text=True).stdout.split()
    return dict(zip(out[0::2], (float(v) for v in out[1::2])))


def report(name, r):
    print(f"{name}: {int(r['answered'])} answered, {int(r['failed'])} failed, "
          f"p50 {r['p50_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, {r['rate']:.0f}/s")


def flood(open_count, stop):
    async def slow_client(ctx, gate):
        while not stop.is_set():
            try:
                async with gate:
                    reader, writer = await asyncio.open_connection(
                        "127.0.0.1", port, ssl=ctx, local_addr=("127.0.0.2", 0),
                        ssl_handshake_timeout=120)
            except Exception:
                await asyncio.sleep(0.5)
                continue
            with open_count.get_lock():
                open_count.value += 1
            try:
                for i in range(len(SLOW_HEAD)):
                    writer.write(SLOW_HEAD[i:i + 1])
                    await writer.drain()
                    try:
                        # The server answering or closing ends this connection.
                        if await asyncio.wait_for(reader.read(4096), timeout=1.0) is not None:
                            break
                    except asyncio.TimeoutError:
                        pass
                    if stop.is_set():
                        break
            except Exception:
                pass
            with open_count.get_lock():
                open_count.value -= 1
            writer.close()

    async def main():
        ctx = tls_context()
        gate = asyncio.Semaphore(100)  # handshakes under way at once
        tasks = [asyncio.create_task(slow_client(ctx, gate)) for _ in range(slow)]
        while not stop.is_set():
            await asyncio.sleep(0.2)
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(main())



print(f"server at start: threads {server_stats()[0]}, descriptors {server_stats()[1]}, "
      f"RSS {server_stats()[2]:.1f} MB")
report("alone", ordinary(duration))

open_count = multiprocessing.Value("i", 0)
stop = multiprocessing.Event()
flooder = multiprocessing.Process(target=flood, args=(open_count, stop))
flooder.start()
ramp_until = time.monotonic() + 30
while open_count.value < slow * 0.9 and time.monotonic() < ramp_until:
    time.sleep(0.2)
print(f"flood: {open_count.value} slow connections open")

peak = [0, 0, 0.0]
sampling = True


def sample():
    while sampling:
        for i, v in enumerate(server_stats()):
            peak[i] = max(peak[i], v)
        time.sleep(0.25)


sampler = threading.Thread(target=sample)
sampler.start()
result = ordinary(duration)
sampling = False
sampler.join()
report("during the flood", result)
print(f"flood: {open_count.value} slow connections open at the end")
print(f"server at the peak: threads {peak[0]}, descriptors {peak[1]}, RSS {peak[2]:.1f} MB")
stop.set()
flooder.join(timeout=30)
if flooder.is_alive():
    flooder.kill()
time.sleep(30)
threads, fds, rss = server_stats()
print(f"30 s after the flood: threads {threads}, descriptors {fds}, RSS {rss:.1f} MB")
PY
