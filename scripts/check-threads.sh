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
name=check-threads
folders=(src cmd)

# "path|why it may start a thread itself".
allowed=(
  "src/base/service_thread.h|the guarded thread itself"
  "src/script/thread.cpp|script threads need a 64 MiB stack, which only pthread_create can give; their body runs under RunGuarded"
)
pattern='std::j?thread\b([^:]|$)|std::async\b|\bpthread_create\b'
advice="the lines above start a thread whose exception would end the process; start it as a \
vesk::ServiceThread (base/service_thread.h) and run each pass of a loop through GuardedPass"

source "$(dirname "$0")/allow-list-check.sh"
allow_list_main "$@"
