#!/usr/bin/env bash
# The time seam: code under src/ reads the time and waits through a Clock (src/base/time.h), so
# that a test clock decides when its deadlines pass. This check refuses a direct read of the
# real clocks or a real-time wait (steady_clock::now, system_clock::now, sleep_for, sleep_until,
# and the timed waits wait_for( and wait_until( of condition variables, condition_variable_any
# and futures, whose time points are the real clock's) anywhere under src/ but in the files of
# the allow-list below, each with the reason it must use real time. It also refuses an entry of
# the list that no longer reads the real clock, so the list stays as short as the code allows.
# Prints every refused line and exits 1 when there is any.
#
#   check-real-time.sh [--root DIR]   check DIR (default: this repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
default_root=1
while (($#)); do
  case "$1" in
    --root) root="$2"; default_root=0; shift 2 ;;
    *) echo "check-real-time: unknown argument $1" >&2; exit 2 ;;
  esac
done

# "path under the root|why it reads the real clock"; a path ending in "/" covers a folder.
allowed=(
  "src/base/time.cpp|the real clock itself (SystemClock and the default Clock waits)"
  "src/base/wake_queue.h|the real clock's wait, under Clock::WaitUntil"
  "src/http/|the network deadline sweep: asio timers of the I/O threads and the waits beside them (lane watchdog, WebSocket send, shutdown) on the real steady clock"
  "src/net/socket_tls.cpp|socket deadlines, waited out by the kernel's poll"
  "src/discord/gateway.cpp|the gateway's asio I/O thread and the hand-offs to it, as in src/http"
  "src/db/sqlite.cpp|the age of a shared SQLite read, which writers in other processes wait on"
  "src/runtime/process_posix.cpp|the kernel's end of a process (pidfd poll, /proc look-ups)"
  "src/install/command.cpp|the drain of a child's pipes by its reader threads as it ends"
  "src/eventing/run_threads.cpp|the bounded join of the script threads at shutdown"
)
pattern='steady_clock::now|system_clock::now|sleep_for|sleep_until|wait_for\(|wait_until\('

is_allowed() {
  local file=$1 entry path
  for entry in "${allowed[@]}"; do
    path=${entry%%|*}
    if [[ "$path" == */ ]]; then
      [[ "$file" == "$path"* ]] && return 0
    elif [[ "$file" == "$path" ]]; then
      return 0
    fi
  done
  return 1
}

status=0
if [[ -d "$root/src" ]]; then
  while IFS= read -r hit; do
    file=${hit%%:*}
    is_allowed "$file" && continue
    echo "$hit"
    status=1
  done < <(cd "$root" && grep -rnE --include='*.cpp' --include='*.h' "$pattern" src | sort)
fi
if ((status != 0)); then
  echo "check-real-time: the lines above read or wait on the real clock; take the time and the waits from" \
    "the component's Clock (base/time.h, a clock option), or give the file a reason in" \
    "scripts/check-real-time.sh" >&2
fi

# A stale entry: the list holds only files that still need real time.
if ((default_root)); then
  for entry in "${allowed[@]}"; do
    path=${entry%%|*}
    if ! (cd "$root" && grep -rqE --include='*.cpp' --include='*.h' "$pattern" "$path" 2>/dev/null); then
      echo "check-real-time: $path is allowed to read the real clock but no longer does;" \
        "take it off the list" >&2
      status=1
    fi
  done
fi
exit "$status"
