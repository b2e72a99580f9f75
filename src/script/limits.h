// Bounds on what one script can build, shared by the parser, the values, the operators and the
// built-ins, so that no script text or run can exhaust memory or the stack; and the budget of
// one run (statements, time, call nesting, server commands, file copies).
//
// Memory is counted by the allocator itself (allocator.cpp replaces the global operator new and
// delete): while a run's scope is open on a thread (ScriptMemoryScope), every block allocated
// there, whatever makes it (values, the compile of its script, its diagnostics, its tokens, the
// records of its calls, its answer), is charged to the run's budget, known by its address in the
// run's ledger, and counted off when freed during the run; a block made outside every run costs
// nothing more than malloc. Nothing has to name what it keeps to be counted; the kinds of
// ScriptKeeping only label what was kept. Every budget draws what it holds from the one process
// budget of all script work together (kScriptWorkMemoryLimit), so runs side by side cannot grow
// the process past it either; when they ask for more than it holds, the earlier-started win. A
// refused allocation is not thrown (nothing must unwind through code that cannot stop there): the
// block is given, the budget is marked as past its limit, and the run ends at the next check, which
// comes after each argument of a call, each call and each statement, and where a check or a compile
// collects. ChargeWork counts the work inside one statement and reads the clock every 1 MiB of it,
// so the time limit holds inside one long statement too; the clock is read once more when a run
// ends, so no run succeeds past its deadline. Work is charged by the function that does it, as it
// walks or writes: the text form writer for every byte it writes, comparisons for the texts they
// compare, the searches for the text they walk, interpolation for every part it joins, the
// interpreter for what it hands to a call and a share per call. A budget that failed once fails
// every later charge at once, with the same error.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/service_thread.h"
#include "base/time.h"
#include "base/wake_queue.h"

namespace vesk::script {

// Longest text any script operation may produce.
inline constexpr size_t kMaxScriptTextBytes = 1048576;
// Containers nested inside one value (an object holding an object is two levels).
inline constexpr int kMaxValueDepth = 64;
// Members of one object, items of one array.
inline constexpr size_t kMaxContainerEntries = 10000;
// Levels of one expression tree (parentheses count as a level).
inline constexpr int kMaxExpressionDepth = 200;
// if / for each blocks nested inside one another.
inline constexpr int kMaxBlockDepth = 200;

// The one check for every operation that makes a text: call it with the result's length
// before allocating it. Fails with "<label> exceeded the 1048576 byte text limit".
Status CheckTextSize(size_t bytes, std::string_view label);

// "script exceeded the 64 level value nesting limit".
Error ValueNestingError();
// "script exceeded the 10000 entry container limit".
Error ContainerEntriesError();

// Bytes of output messages one run may collect in all (50000 logs of a 1 MiB text would
// otherwise hold 50 GB).
inline constexpr size_t kMaxScriptOutputBytes = 4194304;
// "script exceeded the 4194304 byte output limit".
Error OutputLimitError();

// ---- The budget of one run.

// What a run keeps beyond its values, each charged to its memory when it is made
// (ScriptMemoryBudget::Keep) and held for the rest of the run: the output lines, the branch
// decisions a preview lists, the records of effectful calls, and the displays of the locals
// and of the globals a preview lists when the run ends, and the chat words once split.
enum class ScriptKeeping : uint8_t {
  kOutput,
  kBranch,
  kActionRecord,
  kLocalDisplay,
  kGlobalDisplay,
  kChatWord,
  kCount  // the number of kinds, not a kind
};
inline constexpr size_t kScriptKeepingKinds = static_cast<size_t>(ScriptKeeping::kCount);
// "output", "branch", "action record", "local display", "global display", "chat word".
std::string_view ScriptKeepingName(ScriptKeeping kind);

// Bytes one run may hold at once.
inline constexpr size_t kScriptMemoryLimit = size_t{64} << 20;
// Bytes all script work together (definition runs, scheduled and manual task runs, previews,
// checks, and what is kept for every run: the standing charge) may hold at once. Each run draws
// what it holds from it in steps of kScriptMemoryDraw, gives back what it frees beyond
// kScriptMemorySlack, and gives back all but what it holds while it waits (Suspend).
inline constexpr size_t kScriptWorkMemoryLimit = size_t{256} << 20;
inline constexpr size_t kScriptMemoryDraw = size_t{64} << 10;
inline constexpr size_t kScriptMemorySlack = size_t{1} << 20;
// A run holding up to kScriptSmallRunMemory draws from the whole process budget; beyond that a
// run draws only while kScriptMemoryReserve of it stays free, so that a run that needs a few
// kilobytes is not refused because others grew.
inline constexpr size_t kScriptSmallRunMemory = size_t{1} << 20;
inline constexpr size_t kScriptMemoryReserve = size_t{8} << 20;
// Bytes all script work holds now (drawn from kScriptWorkMemoryLimit, the standing charge
// included).
size_t ScriptWorkMemoryInUse();

// What one budget has drawn from the process budget; given back when the budget goes. A copy
// of a budget (a report of it) draws nothing, and is refused when its original was.
//
// When the process budget cannot cover a draw, the earlier-started run wins: the youngest runs
// that hold more than kScriptSmallRunMemory and are not waiting are refused (they end at their
// next check with the memory error and give back what they drew) until what they hold covers
// the draw, which is then given at once; when the runs started after it do not hold enough,
// the run that asked is refused itself. So when runs at once ask for more than the budget, the
// ones started first come through and the rest end early with the error, not all of them
// part-way.
class ScriptMemoryDraw {
 public:
  ScriptMemoryDraw() = default;
  ScriptMemoryDraw(const ScriptMemoryDraw& other) noexcept : refused_(other.Refused()) {}
  ScriptMemoryDraw& operator=(const ScriptMemoryDraw& other) noexcept {
    if (this != &other) {
      const bool refused = other.Refused();
      Close();
      refused_ = refused;
    }
    return *this;
  }
  ScriptMemoryDraw(ScriptMemoryDraw&& other) noexcept
      : account_(other.account_), refused_(other.refused_) {
    other.account_ = nullptr;
  }
  ScriptMemoryDraw& operator=(ScriptMemoryDraw&& other) noexcept {
    if (this != &other) {
      Close();
      account_ = other.account_;
      refused_ = other.refused_;
      other.account_ = nullptr;
    }
    return *this;
  }
  ~ScriptMemoryDraw() { Close(); }

  size_t bytes() const;
  // Draws until `used` bytes are covered, in steps; `order` places the run among the others
  // (the earlier-started wins; 0: the order the draws were first made). False (nothing drawn)
  // when the process budget cannot give that much to this run.
  bool Cover(size_t used, uint32_t order = 0);
  // Gives back what is drawn beyond `used`, rounded up to a step.
  void Trim(size_t used);
  // A waiting run is never refused for an older one (it could not give back before its wait
  // ends); it holds only what it uses while it waits (the caller trims).
  void SetWaiting(bool waiting);
  // Refused for an earlier-started run (or copied from one that was).
  bool Refused() const;

  // How the other runs see this draw (opaque).
  struct Account;

 private:
  void Close() noexcept;
  Account* account_ = nullptr;
  bool refused_ = false;
};

// The blocks one run allocated and still holds, known by their address, with the size each was
// counted at: a block freed while the run is current is counted off only when it is one of
// them, so a block made outside the run (or by another run) and freed inside it counts nothing,
// and a block of the run freed outside it stays counted (the run's count only errs upwards).
// Its table is outside the counted memory (plain malloc); the budget counts its size.
class ScriptBlockLedger {
 public:
  ScriptBlockLedger() = default;
  ScriptBlockLedger(const ScriptBlockLedger&) noexcept {}
  ScriptBlockLedger& operator=(const ScriptBlockLedger& other) noexcept {
    if (this != &other) Clear();
    return *this;
  }
  ScriptBlockLedger(ScriptBlockLedger&& other) noexcept
      : slots_(other.slots_), capacity_(other.capacity_), count_(other.count_) {
    other.slots_ = nullptr;
    other.capacity_ = other.count_ = 0;
  }
  ScriptBlockLedger& operator=(ScriptBlockLedger&& other) noexcept;
  ~ScriptBlockLedger() { Clear(); }

  // Records `block` of `bytes`; what an earlier record at the same address held (a block of
  // the run freed outside it), or 0. `table_change` gets the change of the table's own bytes.
  // A block that cannot be recorded (no memory for the table) is counted and never counted off.
  size_t Insert(const void* block, size_t bytes, ptrdiff_t& table_change) noexcept;
  // Forgets `block`: the bytes it was recorded with, or 0 when it is not the run's.
  size_t Erase(const void* block, ptrdiff_t& table_change) noexcept;
  size_t count() const { return count_; }
  // What the table holds beyond its first size (counted to the run).
  size_t table_bytes() const;

 private:
  struct Slot {
    uintptr_t block;
    size_t bytes;
  };
  void Clear() noexcept;
  bool Resize(size_t capacity) noexcept;
  Slot* slots_ = nullptr;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t count_ = 0;
};

// The memory of one run. Every block allocated while the run's scope is open on a thread is
// counted when allocated (its usable size) and known by its address in the run's ledger; it is
// counted off when freed while a scope of the same run is open (see ScriptMemoryScope). Blocks
// made outside any run carry nothing and cost nothing. Blocks made outside the run (the
// script's literals, the plans, the event's tokens) are not counted, and neither are copies
// that share them; blocks of the run freed after it are no longer counted off.
//
// The most the run held at once (`peak`) is what is held to the limit: a statement that passes
// it, even with values it frees before it ends (the arguments of a call, intermediate texts),
// ends the run at the next check, which comes after each argument of a call, each call and
// each statement (ScriptExecLimits::ChargeWork).
struct ScriptMemoryBudget {
  size_t limit = kScriptMemoryLimit;
  size_t used = 0;
  size_t peak = 0;
  // Marks the run among the others (the earlier-started has the lower id); 0 until a run starts
  // (ScriptMemoryScope sets it).
  uint32_t id = 0;
  // Bytes kept of each kind (Keep), by ScriptKeeping: labels only, the allocator counted them.
  std::array<size_t, kScriptKeepingKinds> kept{};
  // What this run holds of the process budget; refused once the process budget could not
  // cover it (the run is then past its limit).
  ScriptMemoryDraw draw;
  bool work_refused = false;
  // False for a tally of what is built once for every run (see SetStandingCharge): counted, not
  // drawn, never past a limit.
  bool draws = true;
  // The blocks counted here and not yet freed.
  ScriptBlockLedger blocks;

  // Called by the allocator for each block of the run and each one freed while it is current;
  // allocate nothing that is counted.
  void NoteBlock(const void* block, size_t bytes) noexcept;
  void ForgetBlock(const void* block) noexcept;

  // Counts `bytes` more or less (NoteBlock and ForgetBlock do, for the blocks they know).
  void Add(size_t bytes) {
    used += bytes;
    if (used > peak) peak = used;
    if (draws && used > draw.bytes() && !work_refused && !draw.Cover(used, id)) {
      work_refused = true;
    }
  }
  void Remove(size_t bytes) {
    used -= bytes < used ? bytes : used;
    if (draw.bytes() > used + kScriptMemorySlack) draw.Trim(used);
  }
  // Around a wait: gives back all that is drawn beyond what the run holds, and keeps the run
  // from being refused for an older one while it cannot give back.
  void Suspend() {
    draw.Trim(used);
    draw.SetWaiting(true);
  }
  void Resume() { draw.SetWaiting(false); }
  // Labels `bytes` the run keeps until it ends as `kind`; what they hold is counted where it is
  // allocated.
  void Keep(ScriptKeeping kind, size_t bytes) { kept[static_cast<size_t>(kind)] += bytes; }
  // Once passed, the limit stays passed for the run.
  bool Exceeded() const { return draws && (peak > limit || work_refused || draw.Refused()); }
  // "script memory limit exceeded (64 MiB)"; when all script work together holds its limit,
  // "script memory limit exceeded (256 MiB for all script work at once)".
  Error LimitError() const;

  // What is built once and kept for every run (the function library) is charged to the process
  // budget as a whole, once: every run's draws see it. Setting it again replaces the charge; it
  // is never refused (runs draw from what is left). Measure it with a budget whose `draws` is
  // false, in a ScriptMemoryScope around the build: `used` is then what the build holds.
  static void SetStandingCharge(size_t bytes);
  static size_t StandingCharge();
};

// Giving freed memory back to the system (malloc_trim) walks the whole heap under the
// allocator's locks, its cost growing with the heap: never on a request's or a run's thread.
// Once a run that held at least kReleaseAfterRunBytes or made kReleaseAfterRunCalls calls is
// gone, its owner asks (AskScriptMemoryRelease), and the releaser's pass gives back a settling
// while later, once for all the runs that asked meanwhile. Nothing when no releaser runs. The
// pass is off every request's and run's thread and answers a burst of asks once, so the bar is
// low: runs that each hold a few MiB (a pattern's automaton, a long text) leave the heap as
// fragmented as one large run.
inline constexpr size_t kReleaseAfterRunBytes = size_t{1} << 20;
inline constexpr size_t kReleaseAfterRunCalls = 4096;
void AskScriptMemoryRelease(size_t memory_peak, size_t calls);

struct ScriptMemoryReleaserOptions {
  std::shared_ptr<Clock> clock;  // null: the system clock
  // From the first ask to the pass: the asks in between are answered by the same pass.
  Duration settle = std::chrono::seconds(1);
};

// The one background pass that answers AskScriptMemoryRelease while it exists (the last made).
class ScriptMemoryReleaser {
 public:
  explicit ScriptMemoryReleaser(ScriptMemoryReleaserOptions options = {});
  ~ScriptMemoryReleaser();
  ScriptMemoryReleaser(const ScriptMemoryReleaser&) = delete;
  ScriptMemoryReleaser& operator=(const ScriptMemoryReleaser&) = delete;

  // Passes that gave memory back so far.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }
  void Ask() { wake_.Wake(); }

 private:
  void Loop(const std::stop_token& stop);
  const std::shared_ptr<Clock> clock_;
  const Duration settle_;
  WakeQueue wake_;
  std::atomic<uint64_t> passes_{0};
  ServiceThread thread_;  // last: started once the rest is made, stopped first
};

namespace internal {
// The budget of the run going on on this thread; nullptr outside a run.
extern constinit thread_local ScriptMemoryBudget* active_script_memory;
}  // namespace internal

// Run deadlines are kept on a clock that does not jump when the wall-clock time is changed.
using SteadyTime = std::chrono::steady_clock::time_point;
// A source of the current steady time; tests pass one they can move.
using SteadyClockFn = std::function<SteadyTime()>;

inline constexpr int64_t kMaxScriptStatements = 50000;
inline constexpr std::chrono::seconds kScriptRunTime{30};
// The deadline is compared with the clock on every this-many counted statements only.
inline constexpr int64_t kDeadlineCheckInterval = 256;
// Work between two readings of the clock inside a statement, in bytes of text handed to, walked
// or made by built-ins and operators (about a millisecond of it); each call counts kCallWork
// besides. Work that costs far more per byte than a copy or a scan (a pattern search) counts
// what it may cost in such bytes, so that the clock is read about as often as a millisecond of
// any work goes by.
inline constexpr size_t kWorkPerClockCheck = size_t{1} << 20;
inline constexpr size_t kCallWork = kWorkPerClockCheck / 64;
inline constexpr int64_t kMaxScriptCallDepth = 32;
inline constexpr int64_t kMaxScriptServerCommands = 25;
inline constexpr int64_t kMaxScriptCopyOperations = 8;
// Values one for each loop may walk.
inline constexpr size_t kMaxForEachIterations = 1000;

// Asked, where a run's budget reads the clock, whether something outside the run ends it now
// (its context is done, its owner shuts down): the error to end it with, or nothing.
using ScriptStopFn = std::function<std::optional<Error>()>;

// The budget of one run: a plain value owned by the run's state and used by the one thread
// that executes the run (no lock). The zero value is a budget that is not enabled: it applies
// no statement, time or nesting check, but still counts server commands and file copies, and
// still holds the run to its memory. Once a charge of work or a statement failed, the budget
// stays failed: every later ChargeWork and ChargeStatement fails at once with the same error,
// so that work a function could not stop (a text form it must finish) ends the run at the next
// charge, whoever makes it.
struct ScriptExecLimits {
  bool enabled = false;
  int64_t statements = 0;
  int64_t depth = 0;
  int64_t rcon_calls = 0;
  int64_t copy_operations = 0;
  std::optional<SteadyTime> deadline;  // none: no time limit
  SteadyClockFn now;                   // empty: the steady clock
  ScriptMemoryBudget memory;           // tests may set a smaller limit before the run
  size_t work = 0;                     // bytes of work since the clock was last read
  // Asked before each reading of the clock below (enabled or not), so that a run that never
  // ends a statement still ends soon after its context or its owner says so; empty: nothing
  // outside ends the run.
  ScriptStopFn stop;
  bool stopped = false;  // the stop ended the run

  SteadyTime CurrentTime() const;

  // Counts one statement when enabled. Above 50000: "script exceeded the 50000 statement
  // execution limit"; on every 256th count, the stop's error, or past a set deadline "script
  // exceeded the 30s execution time limit" (the limit as made, also when waits moved the
  // deadline).
  Status ChargeStatement() {
    if (failure_) [[unlikely]]
      return Fail(*failure_);
    if (memory.Exceeded()) [[unlikely]]
      return Failed(memory.LimitError());
    if (!enabled) return {};
    ++statements;
    if (statements > kMaxScriptStatements) return Failed(StatementLimitError());
    if (statements % kDeadlineCheckInterval == 0) return CheckStopAndDeadline();
    return {};
  }
  // Counts `bytes` of work done inside a statement (kCallWork for a call, the texts a built-in
  // or an operator walks or makes), enabled or not. Fails with the memory limit's error once
  // the run's memory passed its limit; once kWorkPerClockCheck bytes of work came since the
  // clock was last read here, with the stop's error, or with the time limit's error when
  // enabled and past a set deadline; and at once, with the same error, once it failed.
  Status ChargeWork(size_t bytes) {
    work += bytes;
    if (!memory.Exceeded() && work < kWorkPerClockCheck) [[likely]]
      return {};
    return ChargeWorkPastCheck();
  }
  // The reading of the clock when a run ends: "script exceeded the 30s execution time limit"
  // when enabled and past a set deadline, so that a run whose last statement went past it
  // (with no reading of the clock after that) does not count as done in time.
  Status CheckRunEnd() const {
    if (!enabled || !deadline) return {};
    return CheckDeadline();
  }
  // Enters one reusable-function call: refused ("script exceeded the 32 nested function call
  // limit") when enabled and already 32 deep, the depth unchanged then.
  Status EnterCall();
  void ExitCall();
  // Count first, enabled or not, then refuse above the limit: once passed, every later call of
  // the kind is refused too. "script exceeded the 25 server command limit for a single run",
  // "script exceeded the 8 file copy limit for a single run".
  Status ChargeServerCommand();
  Status ChargeCopyOperation();
  // A completed wait pushes a set deadline later by what it waited.
  void ExtendDeadline(std::chrono::nanoseconds waited);

 private:
  static Error StatementLimitError();
  Status CheckDeadline() const;
  Status CheckStopAndDeadline();
  // ChargeWork once the memory passed its limit, the work its count, or the budget failed.
  Status ChargeWorkPastCheck();
  // Keeps `error` as the budget's failure and returns it.
  Status Failed(Error error);

  // The error of the charge that failed; while set, `work` stays above kWorkPerClockCheck so
  // that ChargeWork leaves its quick path.
  std::optional<Error> failure_;
};

namespace internal {
// The budget of the run going on on this thread; nullptr outside a run.
extern constinit thread_local ScriptExecLimits* active_script_limits;
}  // namespace internal

// While it exists, the values made and freed on this thread are counted in `budget`, and the
// work of built-ins in `limits` when given (ChargeScriptWork); what counted before is restored
// afterwards.
class ScriptMemoryScope {
 public:
  explicit ScriptMemoryScope(ScriptMemoryBudget& budget);
  explicit ScriptMemoryScope(ScriptExecLimits& limits);
  ~ScriptMemoryScope() {
    internal::active_script_memory = outer_;
    internal::active_script_limits = outer_limits_;
  }
  ScriptMemoryScope(const ScriptMemoryScope&) = delete;
  ScriptMemoryScope& operator=(const ScriptMemoryScope&) = delete;

 private:
  ScriptMemoryBudget* outer_;
  ScriptExecLimits* outer_limits_;
};

// ChargeWork on the budget of the run going on on this thread: for the functions that walk or
// write texts and do not see the run (the text form writer, comparisons, searches, the loops
// of built-ins). Nothing outside a run.
inline Status ChargeScriptWork(size_t bytes) {
  if (ScriptExecLimits* limits = internal::active_script_limits) return limits->ChargeWork(bytes);
  return {};
}

// An enabled budget with its deadline 30 seconds from now on `now` (the steady clock when
// empty).
ScriptExecLimits NewScriptExecLimits(SteadyClockFn now = {});

}  // namespace vesk::script
