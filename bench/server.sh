# Sourced by the benchmarks that run the server: builds it when the build folder has none,
# and starts it in a data directory of its own under a temporary folder.
#
#   bench_start_server HOST   sets WORK (the temporary folder), PORT (a free port) and SERVER_PID;
#                             the server listens on HOST:PORT with the descriptor limit raised
#                             to the hard limit, its output in $WORK/server.log; returns
#                             once the port takes connections (fails, printing its log, when it
#                             ended instead)
#   bench_stop_server         ends it and removes WORK (for the caller's EXIT trap)

command -v python3 >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends python3 >/dev/null
}
if [ ! -x "$BUILD_DIR/vesk-server" ]; then
  [ -f "$BUILD_DIR/build.ninja" ] || cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$BUILD_DIR" --target vesk-server
fi

WORK=""
SERVER_PID=""

bench_start_server() {
  WORK="$(mktemp -d)"
  # A free port below the ephemeral range, which the benchmarks' own clients churn through.
  PORT="$(python3 -c '
import random, socket
while True:
    s = socket.socket()
    p = random.randint(20000, 32000)
    try:
        s.bind(("0.0.0.0", p))
        break
    except OSError:
        s.close()
print(p)
s.close()')"
  local data="$WORK/config/VESK/server"
  mkdir -p "$data"
  printf '{\n  "listenAddress": "%s:%s"\n}' "$1" "$PORT" >"$data/config.json"
  ulimit -n "$(ulimit -Hn)"
  XDG_CONFIG_HOME="$WORK/config" "$BUILD_DIR/vesk-server" 2>"$WORK/server.log" &
  SERVER_PID=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the server did not start:" >&2
  cat "$WORK/server.log" >&2
  return 1
}

bench_stop_server() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [ -n "$WORK" ] && rm -rf "$WORK"
}
