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
name=check-real-time
folders=(src)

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
advice="the lines above read or wait on the real clock; take the time and the waits from the \
component's Clock (base/time.h, a clock option), or give the file a reason in \
scripts/check-real-time.sh"

source "$(dirname "$0")/allow-list-check.sh"
allow_list_main "$@"
