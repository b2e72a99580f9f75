// Helpers of the process control, shared with its tests.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "runtime/process.h"

namespace vesk::runtime::internal {

// True when the last element of `name_or_path` (after the last "/" or "\"), trimmed and in
// lower case, is one of the managed game-server executable names.
bool IsManagedServerExecutable(std::string_view name_or_path);

// True when `target` (trimmed, made absolute) is `root` (trimmed) or lies below it. Both are
// compared byte for byte: on this platform folders that differ only in letter case are
// different folders, and a case-blind match would reach a sibling installation.
bool PathWithin(std::string_view root, std::string_view target);

// `path` made absolute against the working folder and cleaned; `path` itself when the working
// folder cannot be read.
std::string AbsPath(std::string_view path);

// The order in which TerminateProcessTree ends `pid`'s tree: depth first over the children (in
// listing order) with each process after all of its descendants, `pid` last whether or not the
// listing holds it.
std::vector<int> TreeKillOrder(const std::vector<ProcessEntry>& entries, int pid);

// The real process control as it works where pidfds are unavailable (an old kernel, a syscall
// filter): plain signals and looks at /proc and at the child's state.
std::shared_ptr<ProcessControl> ProcessControlWithoutPidfds();

// Sleeps up to `d`; false when `stop` was requested first (the request ends the sleep at once).
bool SleepFor(const std::stop_token& stop, std::chrono::milliseconds d);

}  // namespace vesk::runtime::internal
