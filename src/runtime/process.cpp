// Recognising managed game-server processes and ending process trees, over any ProcessControl.
#include "runtime/process.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "runtime/process_internal.h"

namespace vesk::runtime {
namespace internal {
namespace {

// The game's executables on every platform it ships for; the Windows server is launched through
// palserver.exe, which hands over to the shipping binary.
constexpr std::array<std::string_view, 6> kManagedServerExecutables = {
    "palserver.exe", "palserver-win64-shipping.exe", "palserver-win64-test.exe",
    "palserver.sh",  "palserver-linux-shipping",     "palserver-linux-test",
};

}  // namespace

bool IsManagedServerExecutable(std::string_view name_or_path) {
  std::string_view name = TrimSpace(name_or_path);
  if (size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  const std::string lower = ToLower(name);
  for (std::string_view managed : kManagedServerExecutables) {
    if (lower == managed) return true;
  }
  return false;
}

std::string AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  std::array<char, PATH_MAX> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::string(path);
  return JoinPath({cwd.data(), path});
}

bool PathWithin(std::string_view root, std::string_view target) {
  root = TrimSpace(root);
  target = TrimSpace(target);
  if (root.empty() || target.empty()) return false;
  return ::vesk::PathWithin(root, AbsPath(target));
}

bool SleepFor(const std::stop_token& stop, std::chrono::milliseconds d) {
  const Clock& clock = *SystemClock::Instance();
  return clock.SleepUntil(stop, clock.After(d));
}

std::vector<int> TreeKillOrder(const std::vector<ProcessEntry>& entries, int pid) {
  std::unordered_map<int, std::vector<int>> children;
  for (const ProcessEntry& e : entries) {
    if (e.parent_pid > 0 && e.parent_pid != e.pid) children[e.parent_pid].push_back(e.pid);
  }
  // Iterative post-order walk: a process is appended once all of its children are.
  std::vector<int> order;
  std::unordered_set<int> visited;
  std::vector<std::pair<int, size_t>> stack;  // process, index of its next child
  auto enter = [&](int p) {
    if (visited.insert(p).second) stack.emplace_back(p, 0);
  };
  enter(pid);
  while (!stack.empty()) {
    const int p = stack.back().first;
    const size_t next = stack.back().second;
    auto it = children.find(p);
    if (it != children.end() && next < it->second.size()) {
      ++stack.back().second;
      enter(it->second[next]);
      continue;
    }
    order.push_back(p);
    stack.pop_back();
  }
  return order;
}

}  // namespace internal

ProcessDetection ListManagedProcesses(std::string_view root) {
  return ListManagedProcesses(*SystemProcessControl(), root);
}

ProcessDetection ListManagedProcesses(ProcessControl& control, std::string_view root) {
  std::string_view trimmed = TrimSpace(root);
  if (trimmed.empty()) return {};
  const std::string abs_root = internal::AbsPath(trimmed);
  auto entries = control.ListProcesses();
  if (!entries) return {};
  ProcessDetection out;
  out.possible = true;
  for (const ProcessEntry& e : *entries) {
    // The name test comes first, so only processes with a managed name are looked into.
    if (e.pid <= 0 || !internal::IsManagedServerExecutable(e.name)) continue;
    std::string path = control.ResolveProcessPath(e.pid);
    if (path.empty() || !internal::PathWithin(abs_root, path)) continue;
    out.processes.push_back(ProcessInfo{e.pid, std::move(path)});
  }
  return out;
}

Status TerminateProcessTree(ProcessControl& control, int pid) {
  if (pid <= 0) return {};
  auto entries = control.ListProcesses();
  if (!entries) return control.TerminatePID(pid);
  Status first;
  for (int p : internal::TreeKillOrder(*entries, pid)) {
    Status st = control.TerminatePID(p);
    if (!st && first) first = std::move(st);
  }
  return first;
}

}  // namespace vesk::runtime
