#!/usr/bin/env bash
# The script interpreter beside Lua 5.4: three equal script pairs over the 1000 numeric text
# values of one token object ($nums): a sum, a text built with +, and an if / else if chain
# on %. Each runs REPEAT times in one process, by `ns_run --repeat` and by a Lua loop.
#
#   bench/script_vs_lua.sh        (BUILD_DIR=build, REPEAT=2000, ROUNDS=5)
#
# A run's cost is (CPU time of REPEAT runs - CPU time of 1 run) / (REPEAT - 1), so that
# starting the programs does not count; each time is the best of ROUNDS. Prints, per pair,
# the cost of one run on each side and the ratio Lua time / ns_run time, and exits 1 when a
# pair's outputs differ or a ratio is below the target 0.2.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
REPEAT="${REPEAT:-2000}"
ROUNDS="${ROUNDS:-5}"
TARGET="0.2"

# Bench-only tool; not part of the build's dependencies.
if ! command -v lua5.4 >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends lua5.4 >/dev/null
fi

if [ ! -x "$BUILD_DIR/ns_run" ]; then
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" --target ns_run
fi
NS_RUN="$(cd "$BUILD_DIR" && pwd)/ns_run"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# 1000 numeric texts from a fixed sequence: the token object for ns_run (members in name
# order) and the same values, in the same order, as a Lua array.
awk 'BEGIN {
  x = 12345
  printf "nums = {" > "data.lua"
  for (i = 0; i < 1000; i++) {
    x = (x * 69069 + 1) % 4294967296  # exact in double precision
    v = int(x / 65536) % 100000
    printf "$nums.n%04d=%d\n", i, v > "tokens.txt"
    printf "%s\"%d\"", (i ? "," : ""), v > "data.lua"
  }
  print "}" > "data.lua"
}'

cat >sum.ns <<'EOF'
set local.sum = 0
for each local.v in $nums
  set local.sum = local.sum + local.v * 1
end
log(local.sum)
EOF
cat >sum.lua <<'EOF'
dofile("data.lua")
local out
for r = 1, tonumber(arg[1]) do
  local sum = 0
  for _, v in ipairs(nums) do
    sum = sum + v * 1
  end
  out = sum
end
print(out)
EOF

cat >text.ns <<'EOF'
set local.s = ""
for each local.v in $nums
  set local.s = local.s + local.v + ","
end
log(local.s)
EOF
cat >text.lua <<'EOF'
dofile("data.lua")
local out
for r = 1, tonumber(arg[1]) do
  local s = ""
  for _, v in ipairs(nums) do
    s = s .. v .. ","
  end
  out = s
end
print(out)
EOF

cat >branch.ns <<'EOF'
set local.a = 0
set local.b = 0
set local.c = 0
set local.d = 0
for each local.v in $nums
  if local.v % 4 == 0 then
    set local.a = local.a + 1
  else if local.v % 4 == 1 then
    set local.b = local.b + 1
  else if local.v % 4 == 2 then
    set local.c = local.c + 1
  else
    set local.d = local.d + 1
  end
end
log("{{local.a}} {{local.b}} {{local.c}} {{local.d}}")
EOF
cat >branch.lua <<'EOF'
dofile("data.lua")
local out
for r = 1, tonumber(arg[1]) do
  local a, b, c, d = 0, 0, 0, 0
  for _, v in ipairs(nums) do
    if v % 4 == 0 then
      a = a + 1
    elseif v % 4 == 1 then
      b = b + 1
    elseif v % 4 == 2 then
      c = c + 1
    else
      d = d + 1
    end
  end
  out = a .. " " .. b .. " " .. c .. " " .. d
end
print(out)
EOF

# Best CPU time (user + system) in microseconds of ROUNDS runs of the command. CPU time rather
# than wall time, so that other work on the machine does not count.
best_us() {
  local best="" took
  for _ in $(seq "$ROUNDS"); do
    took=$( { TIMEFORMAT='%3U %3S'; time "$@" >/dev/null; } 2>&1 |
      awk '{ printf "%d", ($1 + $2) * 1000000 }')
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  echo "$best"
}

per_run_us() {  # the command; the repeat count is added as its last argument
  local many one
  many=$(best_us "$@" "$REPEAT")
  one=$(best_us "$@" 1)
  awk -v m="$many" -v o="$one" -v n="$REPEAT" 'BEGIN { printf "%.1f", (m - o) / (n - 1) }'
}

ns_cmd() { "$NS_RUN" --tokens tokens.txt --repeat "$2" "$1"; }
lua_cmd() { lua5.4 "$1" "$2"; }

status=0
printf '%-8s %14s %14s %8s\n' "script" "ns_run µs/run" "lua µs/run" "ratio"
for name in sum text branch; do
  ns_out="$(ns_cmd "$name.ns" 1)"
  lua_out="$(lua_cmd "$name.lua" 1)"
  if [ "$ns_out" != "log	$lua_out" ]; then
    echo "$name: the two scripts disagree" >&2
    status=1
    continue
  fi
  ns=$(per_run_us ns_cmd "$name.ns")
  lua=$(per_run_us lua_cmd "$name.lua")
  ratio=$(awk -v l="$lua" -v n="$ns" 'BEGIN { printf "%.2f", (n > 0 ? l / n : 0) }')
  printf '%-8s %14s %14s %8s\n' "$name" "$ns" "$lua" "$ratio"
  if awk -v r="$ratio" -v t="$TARGET" 'BEGIN { exit !(r < t) }'; then
    echo "$name: ratio $ratio is below the target $TARGET" >&2
    status=1
  fi
done
exit $status
