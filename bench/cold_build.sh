#!/usr/bin/env bash
# The first build as a new user sees it: clones this tree into a temporary folder and builds it
# there with `make build` and the compiler cache switched off, on the cores it is given:
#
#   taskset -c 0,1 bench/cold_build.sh [REF]
#
# REF is the commit to build (default HEAD: what is committed, not the working tree's changes).
# Prints the wall-clock and CPU seconds (user + system, of every compiler and linker), the
# number of build steps, the build folder's size, the CPU seconds by kind of step and the
# costliest units, then removes the clone (KEEP=1 keeps it and prints where it is).
set -euo pipefail

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
ref=${1:-HEAD}
commit=$(git -C "$repo" rev-parse --verify "$ref^{commit}")
cores=$(nproc) # the cores this process may run on (taskset narrows them)

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-cold-build.XXXXXX")
if [ "${KEEP:-0}" != 1 ]; then
  trap 'rm -rf "$work"' EXIT
fi
git clone --quiet --no-hardlinks --no-checkout "$repo" "$work/src"
git -C "$work/src" checkout --quiet --detach "$commit"

echo "cold build of $(git -C "$repo" log -1 --format='%h %s' "$commit" | cut -c1-80)"
echo "on $cores cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))," \
  "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Bash's `time` counts the CPU time of every process the build waited for. Each compile also
# goes through bench/unit_cpu.sh (ccache, switched off, still runs its prefix command), which
# logs that unit's CPU seconds.
TIMEFORMAT='%R %U %S'
export CCACHE_DISABLE=1
export CCACHE_PREFIX="$repo/bench/unit_cpu.sh"
export VESK_UNIT_LOG="$work/units.log"
timing=$({ time make -C "$work/src" build JOBS="${JOBS:-$cores}" >"$work/build.log" 2>&1; } 2>&1) || {
  tail -n 40 "$work/build.log"
  echo "cold_build: the build failed (log: $work/build.log)" >&2
  trap - EXIT
  exit 1
}
read -r wall user sys <<<"$timing"

build="$work/src/build"
steps=$(grep -vc '^#' "$build/.ninja_log")
size=$(du -sb "$build" | cut -f1)
pch=$(find "$build" -name '*.gch' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
server=$(stat -c %s "$build/vesk-server")

mb() { awk -v b="$1" 'BEGIN { printf "%.0f MB", b / 1e6 }'; }
awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
  printf "wall: %.0f s (%d min %02d s)\nCPU:  %.0f s (user %.0f s, system %.0f s)\n",
         w, w / 60, w % 60, u + s, u, s }'
echo "steps: $steps"
echo "build folder: $(mb "$size") (precompiled headers $(mb "$pch"), vesk-server $(mb "$server"))"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# CPU seconds by kind of compile; links and archives (not in the unit log) by Ninja's wall time.
# (Ninja runs the compiles in the build folder: outputs are relative to it.)
awk '{
    if ($2 ~ /\.gch$/) k = "precompiled headers"
    else if ($2 ~ /^tests\/fakes\//) k = "fakes"
    else if ($2 ~ /^tests\/CMakeFiles\/vesk_test_support|vesk_api_fixture/) k = "test support"
    else if ($2 ~ /^tests\//) k = "test objects"
    else k = "product objects"
    n[k]++; t[k] += $1
  }
  END { for (k in t) printf "%-20s %4d units %7.0f s CPU\n", k, n[k], t[k] }' "$VESK_UNIT_LOG" |
  sort
grep -v '^#' "$build/.ninja_log" | awk '$4 !~ /\.(o|gch)$/ { n++; t += ($2 - $1) / 1000 }
  END { printf "%-20s %4d steps %7.0f s wall\n", "links and archives", n, t }'
echo "costliest units (CPU s):"
sort -rn "$VESK_UNIT_LOG" | head -n "${TOP:-12}"
if [ "${KEEP:-0}" = 1 ]; then
  echo "kept: $work"
fi
