#!/usr/bin/env bash
# Service threads: an exception that leaves a thread's body ends the whole process
# (std::terminate), so every thread the manager starts goes through vesk::ServiceThread
# (src/base/service_thread.h), which catches at the boundary and says on the console which
# service failed and why. This check refuses every other way to start a thread or a process in
# src/ and cmd/ outside the files listed below, each with its reason. It reads the code as the
# compiler's lexer cuts it (scripts/code-view.sh), over whole files, so a comment, a literal or a
# line break cannot hide a form:
# - a thread through any qualification (`std::thread`, `std::jthread`, a namespace alias, split
#   over lines, boost::thread), `using` it or the whole of std, `std::async`, `pthread_create`,
#   `thrd_create`;
# - a pool (`thread_pool`, `thread_group`) and the parallel algorithms (`std::execution::par`);
# - a thread let go of (`detach()`): nothing stops or joins it;
# - a process (`fork`, `vfork`, `clone`, `posix_spawn`, `system`, `popen`, `daemon`, a
#   system call that clones).
# std::thread::id, std::this_thread and std::thread::hardware_concurrency start nothing and pass.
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
  "src/runtime/process_posix.cpp|the one place a program is started (fork and execve), for the game and SteamCMD, from their held folders"
  "src/discord/dispatcher.cpp|a dispatcher's own service thread, let go of when the last handle is dropped on that very thread (it cannot join itself); it holds what it uses through its own shared_ptr"
)
pattern='::\s*j?thread\b(?!\s*::\s*(?:id|hardware_concurrency)\b)|\busing\s+namespace\s+std\b|\b(?:std\s*::\s*)?async\s*\(|(?<![\w.>])async\b(?=\s*\()|::\s*async\b|\b(?:pthread_create|thrd_create|thread_pool|thread_group)\b|\bexecution\s*::\s*(?:par|par_unseq|unseq)\b|\bdetach\s*\(|(?<![\w.>])(?:fork|vfork|clone|clone3|posix_spawnp?|system|popen|daemon)\s*\(|\b(?:SYS|__NR)_(?:clone3?|fork|vfork)\b'
advice="the lines above start a thread whose exception would end the process; start it as a \
vesk::ServiceThread (base/service_thread.h) and run each pass of a loop through GuardedPass"

source "$(dirname "$0")/allow-list-check.sh"
allow_list_main "$@"
