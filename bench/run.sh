#!/usr/bin/env bash
# Builds and runs every benchmark binary (bench/*_bench.cpp) in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if ! cmake --build "$BUILD_DIR" --target vesk_benchmarks; then
  echo "bench: building the benchmarks failed (is Google Benchmark installed? see scripts/install-deps.sh)" >&2
  exit 1
fi
status=0
for src in bench/*_bench.cpp; do
  name="$(basename "$src" .cpp)"
  echo "== $name"
  "$BUILD_DIR/bench/$name" "$@" || status=1
done
# The outbox consumer against the disk's commit rate (VESK_BENCH_EVENTS files, default 1000).
echo "== outbox_bench"
"$BUILD_DIR/bench/outbox_bench/outbox_bench" || status=1
# The API under load with wrk, beside nginx (installs wrk and nginx on first use).
echo "== api_load"
BUILD_DIR="$BUILD_DIR" bench/api_load.sh || status=1
# The script interpreter beside Lua 5.4 (installs lua5.4 on first use).
echo "== script_vs_lua"
BUILD_DIR="$BUILD_DIR" bench/script_vs_lua.sh || status=1
# Resident memory after a burst of 1,000 connections.
echo "== connection_burst"
BUILD_DIR="$BUILD_DIR" bench/connection_burst.sh || status=1
# Ordinary clients during a flood of 2,000 slow ones.
echo "== slow_flood"
BUILD_DIR="$BUILD_DIR" bench/slow_flood.sh || status=1
exit $status
