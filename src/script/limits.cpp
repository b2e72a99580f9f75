#include "script/limits.h"

#include <atomic>

#include "base/time.h"

namespace vesk::script {

Status CheckTextSize(size_t bytes, std::string_view label) {
  if (bytes <= kMaxScriptTextBytes) return {};
  return Failf("{} exceeded the {} byte text limit", label, kMaxScriptTextBytes);
}

Error ValueNestingError() {
  return Errorf("script exceeded the {} level value nesting limit", kMaxValueDepth);
}

Error ContainerEntriesError() {
  return Errorf("script exceeded the {} entry container limit", kMaxContainerEntries);
}

Error OutputLimitError() {
  return Errorf("script exceeded the {} byte output limit", kMaxScriptOutputBytes);
}

std::string_view ScriptKeepingName(ScriptKeeping kind) {
  switch (kind) {
    case ScriptKeeping::kOutput:
      return "output";
    case ScriptKeeping::kBranch:
      return "branch";
    case ScriptKeeping::kActionRecord:
      return "action record";
    case ScriptKeeping::kLocalDisplay:
      return "local display";
    case ScriptKeeping::kGlobalDisplay:
      return "global display";
    case ScriptKeeping::kChatWord:
      return "chat word";
    case ScriptKeeping::kCount:
      break;
  }
  return "";
}

namespace {
// Work counted while the budget has failed: far above kWorkPerClockCheck, far below what
// charges could ever add to it.
constexpr size_t kFailedWork = size_t{1} << 62;
}  // namespace

namespace internal {
constinit thread_local ScriptMemoryBudget* active_script_memory = nullptr;
constinit thread_local ScriptExecLimits* active_script_limits = nullptr;
}  // namespace internal

namespace {
// Bytes drawn by every budget now.
constinit std::atomic<size_t> script_work_memory{0};
}  // namespace

size_t ScriptWorkMemoryInUse() { return script_work_memory.load(std::memory_order_relaxed); }

bool ScriptMemoryDraw::Cover(size_t used) {
  const size_t want =
      (used - bytes_ + kScriptMemoryDraw - 1) / kScriptMemoryDraw * kScriptMemoryDraw;
  size_t held = script_work_memory.load(std::memory_order_relaxed);
  do {
    if (held > kScriptWorkMemoryLimit || want > kScriptWorkMemoryLimit - held) return false;
  } while (!script_work_memory.compare_exchange_weak(held, held + want, std::memory_order_relaxed));
  bytes_ += want;
  return true;
}

void ScriptMemoryDraw::Trim(size_t used) {
  const size_t keep = (used / kScriptMemoryDraw + 1) * kScriptMemoryDraw;
  if (keep >= bytes_) return;
  GiveBack(bytes_ - keep);
  bytes_ = keep;
}

void ScriptMemoryDraw::GiveBack(size_t bytes) {
  if (bytes != 0) script_work_memory.fetch_sub(bytes, std::memory_order_relaxed);
}

Error ScriptMemoryBudget::LimitError() const {
  constexpr size_t kMiB = size_t{1} << 20;
  if (work_refused && peak <= limit) {
    return Errorf("script memory limit exceeded ({} MiB for all script work at once)",
                  kScriptWorkMemoryLimit / kMiB);
  }
  if (limit % kMiB == 0) return Errorf("script memory limit exceeded ({} MiB)", limit / kMiB);
  return Errorf("script memory limit exceeded ({} bytes)", limit);
}

ScriptMemoryScope::ScriptMemoryScope(ScriptExecLimits& limits) : ScriptMemoryScope(limits.memory) {
  internal::active_script_limits = &limits;
}

ScriptMemoryScope::ScriptMemoryScope(ScriptMemoryBudget& budget)
    : outer_(internal::active_script_memory), outer_limits_(internal::active_script_limits) {
  if (budget.id == 0) {
    // Tells this run's blocks from those of every other run; after 2^32 runs an id comes
    // again, long after any block of its first run is gone.
    static std::atomic<uint32_t> last_id{0};
    do {
      budget.id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (budget.id == 0);
  }
  internal::active_script_memory = &budget;
  internal::active_script_limits = nullptr;
}

SteadyTime ScriptExecLimits::CurrentTime() const {
  return now ? now() : SystemClock::Instance()->SteadyNow();
}

Error ScriptExecLimits::StatementLimitError() {
  return Errorf("script exceeded the {} statement execution limit", kMaxScriptStatements);
}

Status ScriptExecLimits::CheckDeadline() const {
  if (CurrentTime() <= *deadline) return {};
  return Failf("script exceeded the {}s execution time limit", kScriptRunTime.count());
}

Status ScriptExecLimits::Failed(Error error) {
  failure_ = error;
  work = kFailedWork;
  return Fail(std::move(error));
}

Status ScriptExecLimits::ChargeWorkPastCheck() {
  if (failure_) return Fail(*failure_);
  if (memory.Exceeded()) return Failed(memory.LimitError());
  work = 0;
  return CheckStopAndDeadline();
}

Status ScriptExecLimits::CheckStopAndDeadline() {
  if (stop) {
    if (std::optional<Error> err = stop()) {
      stopped = true;
      return Failed(std::move(*err));
    }
  }
  if (enabled && deadline) {
    if (Status in_time = CheckDeadline(); !in_time) return Failed(std::move(in_time).error());
  }
  return {};
}

Status ScriptExecLimits::EnterCall() {
  if (!enabled) return {};
  if (depth >= kMaxScriptCallDepth) {
    return Failf("script exceeded the {} nested function call limit", kMaxScriptCallDepth);
  }
  ++depth;
  return {};
}

void ScriptExecLimits::ExitCall() {
  if (enabled && depth > 0) --depth;
}

Status ScriptExecLimits::ChargeServerCommand() {
  ++rcon_calls;
  if (rcon_calls <= kMaxScriptServerCommands) return {};
  return Failf("script exceeded the {} server command limit for a single run",
               kMaxScriptServerCommands);
}

Status ScriptExecLimits::ChargeCopyOperation() {
  ++copy_operations;
  if (copy_operations <= kMaxScriptCopyOperations) return {};
  return Failf("script exceeded the {} file copy limit for a single run", kMaxScriptCopyOperations);
}

void ScriptExecLimits::ExtendDeadline(std::chrono::nanoseconds waited) {
  if (!enabled || !deadline) return;
  *deadline += std::chrono::duration_cast<SteadyTime::duration>(waited);
}

ScriptExecLimits NewScriptExecLimits(SteadyClockFn now) {
  ScriptExecLimits limits;
  limits.enabled = true;
  limits.now = std::move(now);
  limits.deadline = limits.CurrentTime() + kScriptRunTime;
  return limits;
}

}  // namespace vesk::script
