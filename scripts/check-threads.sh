#!/usr/bin/env bash
# Service threads: an exception that leaves a thread's body ends the whole process
# (std::terminate), so every thread the manager starts goes through vesk::ServiceThread
# (src/base/service_thread.h), which catches at the boundary and says on the console which
# service failed and why. This check refuses every other way to start a thread in src/ and cmd/
# (std::thread, std::jthread, std::async, pthread_create) outside the files listed below, each
# with its reason; std::thread::id and std::thread::hardware_concurrency start nothing and pass.
# An entry that no longer matches anything is refused too, so the list stays as short as the code.
# Prints every refused line and exits 1 when there is any.
#
#   check-threads.sh [--root DIR]   check DIR (default: this repository)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
default_root=1
while (($#)); do
  case "$1" in
    --root) root="$2"; default_root=0; shift 2 ;;
    *) echo "check-threads: unknown argument $1" >&2; exit 2 ;;
  esac
done

# "path|why it may start a thread itself".
allowed=(
  "src/base/service_thread.h|the guarded thread itself"
  "src/script/thread.cpp|script threads need a 64 MiB stack, which only pthread_create can give; their body runs under RunGuarded"
)
pattern='std::j?thread\b([^:]|$)|std::async\b|\bpthread_create\b'

status=0
declare -A used=()
hits=$(cd "$root" && grep -rnE --include='*.cpp' --include='*.h' "$pattern" src cmd 2>/dev/null |
  sort || true)
while IFS= read -r hit; do
  [[ -n "$hit" ]] || continue
  file=${hit%%:*}
  rest=${hit#*:}
  text=${rest#*:}
  # Comments start nothing.
  [[ "$text" =~ ^[[:space:]]*// ]] && continue
  listed=0
  for entry in "${allowed[@]}"; do
    if [[ "$file" == "${entry%%|*}" ]]; then
      used["$entry"]=1
      listed=1
    fi
  done
  ((listed)) && continue
  echo "$hit"
  status=1
done <<<"$hits"
if ((status != 0)); then
  echo "check-threads: the lines above start a thread whose exception would end the process;" \
    "start it as a vesk::ServiceThread (base/service_thread.h) and run each pass of a loop" \
    "through GuardedPass" >&2
fi
if ((default_root)); then
  for entry in "${allowed[@]}"; do
    if [[ -z "${used[$entry]:-}" ]]; then
      echo "check-threads: \"${entry%%|*}\" is allowed \"${entry#*|}\" but starts no thread" \
        "any more; take it off the list" >&2
      status=1
    fi
  done
fi
exit "$status"
