/*
 * Keeps one script run within its limits on memory, work, time, call depth and effects, and shares
 * one process-wide memory budget among all runs. An open ScriptMemoryScope points the thread at a
 * budget; each block noted there goes into an address ledger and raises the budget's count, and
 * the draw takes 64 KiB steps from a shared atomic total. When that total is short, a
 * mutex-guarded list of accounts, sorted by start order, decides which run is refused. A refusal
 * only sets a flag, which the run meets at its next charge of work or a statement. A background
 * thread trims the heap after large runs.
 */
#include "script/limits.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "base/time.h"

namespace vesk::script {

// The limit itself is allowed: 1048576 bytes pass and 1048577 fail.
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

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added.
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
// Both pointers are borrowed: the scope that sets them puts the outer ones back, and the budget
// must outlive the scope.
constinit thread_local ScriptMemoryBudget* active_script_memory = nullptr;
constinit thread_local ScriptExecLimits* active_script_limits = nullptr;
}  // namespace internal

namespace {
// Bytes drawn by every budget now, and the standing charge.
constinit std::atomic<size_t> script_work_memory{0};
constinit std::atomic<size_t> standing_charge{0};
}  // namespace

size_t ScriptWorkMemoryInUse() { return script_work_memory.load(std::memory_order_relaxed); }

// The exchange hands each caller the charge it replaced, so only the difference reaches the shared
// total: going from 3 MiB to 5 MiB adds 2 MiB. The sizes are compared first because the
// subtraction is unsigned.
void ScriptMemoryBudget::SetStandingCharge(size_t bytes) {
  const size_t before = standing_charge.exchange(bytes, std::memory_order_relaxed);
  if (bytes >= before) {
    script_work_memory.fetch_add(bytes - before, std::memory_order_relaxed);
  } else {
    script_work_memory.fetch_sub(before - bytes, std::memory_order_relaxed);
  }
}

size_t ScriptMemoryBudget::StandingCharge() {
  return standing_charge.load(std::memory_order_relaxed);
}

// One budget's draw as the other runs see it: made at its first draw, listed in start order
// while it holds one. Its memory is plain malloc: it is made inside the allocator.
struct ScriptMemoryDraw::Account {
  // The sort key of the list: a run's id, or 2^32 plus a counter for a budget without one, which
  // therefore counts as younger than every run with an id.
  uint64_t order = 0;
  // A multiple of kScriptMemoryDraw. Other runs read it, but only the owning draw changes it.
  std::atomic<size_t> bytes{0};
  // Set by another run's Cover under draw_accounts_mu and never cleared while the account lives;
  // the owner reads it without the lock.
  std::atomic<bool> refused{false};
  std::atomic<bool> waiting{false};
  Account* prev = nullptr;  // guarded by draw_accounts_mu
  Account* next = nullptr;  // guarded by draw_accounts_mu
};

namespace {

// Every account with a draw, oldest first; only taken when an account comes or goes and when
// the process budget cannot cover a draw at once.
constinit std::mutex draw_accounts_mu;
constinit ScriptMemoryDraw::Account* oldest_account = nullptr;    // guarded by draw_accounts_mu
constinit ScriptMemoryDraw::Account* youngest_account = nullptr;  // guarded by draw_accounts_mu
constinit std::atomic<uint64_t> last_account_order{0};

// 0 stays 0, 1 becomes 65536 and 65537 becomes 131072.
size_t RoundUpToStep(size_t bytes) {
  return (bytes + kScriptMemoryDraw - 1) / kScriptMemoryDraw * kScriptMemoryDraw;
}

// Takes `want` from the process budget when what is held stays within `cap` plus `allowance`.
bool TakeWithin(size_t want, size_t cap) {
  // Testing `held > cap` first keeps `cap - held` from wrapping, since the total may already stand
  // above this caller's cap. A failed exchange reloads `held`, so the test is repeated on the
  // fresh total.
  size_t held = script_work_memory.load(std::memory_order_relaxed);
  do {
    if (held > cap || want > cap - held) return false;
  } while (!script_work_memory.compare_exchange_weak(held, held + want, std::memory_order_relaxed));
  return true;
}

}  // namespace

size_t ScriptMemoryDraw::bytes() const {
  return account_ == nullptr ? 0 : account_->bytes.load(std::memory_order_relaxed);
}

// A copied draw has no account, so the flag taken at the copy answers for it; a live draw also
// looks at what other runs marked on its account.
bool ScriptMemoryDraw::Refused() const {
  return refused_ || (account_ != nullptr && account_->refused.load(std::memory_order_relaxed));
}

void ScriptMemoryDraw::SetWaiting(bool waiting) {
  if (account_ != nullptr) account_->waiting.store(waiting, std::memory_order_relaxed);
}

// Tries three ways in turn: the free part of the process budget, then what refused runs are about
// to give back, then refusing younger runs. The last two need the list lock. `used` is the whole
// amount the run holds, not an increase.
bool ScriptMemoryDraw::Cover(size_t used, uint32_t order) {
  if (Refused()) return false;
  if (account_ == nullptr) {
    void* raw = std::malloc(sizeof(Account));
    if (raw == nullptr) return false;
    account_ = new (raw) Account;
    // Runs are placed by their id (given in start order); a budget without one after them all.
    account_->order = order != 0 ? order
                                 : (uint64_t{1} << 32) +
                                       last_account_order.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(draw_accounts_mu);
    // Ids come in start order: an account is nearly always the youngest.
    Account* after = youngest_account;
    while (after != nullptr && after->order > account_->order) after = after->prev;
    // `after` is the nearest older account, or null when this one is the oldest. With orders 3, 4
    // and 7 listed, order 5 goes in between 4 and 7. The search for runs to refuse relies on this
    // sorting.
    account_->prev = after;
    account_->next = after != nullptr ? after->next : oldest_account;
    (account_->next != nullptr ? account_->next->prev : youngest_account) = account_;
    (after != nullptr ? after->next : oldest_account) = account_;
  }
  const size_t held_here = account_->bytes.load(std::memory_order_relaxed);
  if (used <= held_here) return true;
  const size_t want = RoundUpToStep(used - held_here);
  // Up to 1 MiB held, the cap is the full 256 MiB; above that it is 248 MiB, which leaves the
  // reserve to small runs.
  const size_t cap = used <= kScriptSmallRunMemory ? kScriptWorkMemoryLimit
                                                   : kScriptWorkMemoryLimit - kScriptMemoryReserve;
  if (!TakeWithin(want, cap)) {
    std::lock_guard lock(draw_accounts_mu);
    // What runs already refused hold is on its way back: it may be drawn against now.
    size_t leaving = 0;
    for (Account* a = oldest_account; a != nullptr; a = a->next) {
      if (a->refused.load(std::memory_order_relaxed)) {
        leaving += a->bytes.load(std::memory_order_relaxed);
      }
    }
    if (!TakeWithin(want, cap + leaving)) {
      // Refuse the youngest runs that can give back soon until they hold enough.
      const size_t held = script_work_memory.load(std::memory_order_relaxed);
      const size_t short_by = held + want - cap - leaving;
      size_t found = 0;
      // Walks from the youngest towards this account, so an older run is never picked. `last` ends
      // just past the final pick. If 10 MiB are missing and the youngest hold 4 MiB, 512 KiB and 8
      // MiB, the small one is passed over and the walk stops with 12 MiB found.
      Account* last = youngest_account;
      for (; last != account_ && found < short_by; last = last->prev) {
        if (last->refused.load(std::memory_order_relaxed) ||
            last->waiting.load(std::memory_order_relaxed)) {
          continue;
        }
        const size_t b = last->bytes.load(std::memory_order_relaxed);
        if (b > kScriptSmallRunMemory) found += b;
      }
      // Nothing has been marked yet, so a request that cannot be met costs no other run its
      // memory.
      if (found < short_by) return false;
      for (Account* a = youngest_account; a != last; a = a->prev) {
        if (a->waiting.load(std::memory_order_relaxed)) continue;
        if (a->bytes.load(std::memory_order_relaxed) > kScriptSmallRunMemory) {
          a->refused.store(true, std::memory_order_relaxed);
        }
      }
      // Added without a cap test: the total may stand above the cap until the refused runs give
      // back what they hold.
      script_work_memory.fetch_add(want, std::memory_order_relaxed);
    }
  }
  account_->bytes.fetch_add(want, std::memory_order_relaxed);
  return true;
}

// Keeps whole steps: with 100000 bytes used, 131072 stay drawn. A plain load and store is enough
// because no other thread writes this count.
void ScriptMemoryDraw::Trim(size_t used) {
  if (account_ == nullptr) return;
  const size_t keep = RoundUpToStep(used);
  const size_t held = account_->bytes.load(std::memory_order_relaxed);
  if (keep >= held) return;
  account_->bytes.store(keep, std::memory_order_relaxed);
  script_work_memory.fetch_sub(held - keep, std::memory_order_relaxed);
}

void ScriptMemoryDraw::Close() noexcept {
  if (account_ == nullptr) return;
  {
    // The account must leave the list before it is freed, because another run's Cover may be
    // walking the list under this lock.
    std::lock_guard lock(draw_accounts_mu);
    (account_->prev != nullptr ? account_->prev->next : oldest_account) = account_->next;
    (account_->next != nullptr ? account_->next->prev : youngest_account) = account_->prev;
  }
  const size_t held = account_->bytes.load(std::memory_order_relaxed);
  if (held != 0) script_work_memory.fetch_sub(held, std::memory_order_relaxed);
  account_->~Account();
  std::free(account_);
  account_ = nullptr;
  refused_ = false;
}

namespace {
constexpr size_t kLedgerFirstCapacity = 256;

size_t LedgerHome(uintptr_t block, size_t capacity) {
  // Blocks are at least 16 bytes apart; Fibonacci hashing spreads their addresses.
  const int bits = __builtin_ctzll(capacity);
  // Keeps the top bits of the product, as many as the index needs: a capacity of 256 gives a shift
  // of 56 and a slot from 0 to 255. The capacity must be a power of two greater than 1, as a shift
  // by 64 is undefined.
  return static_cast<size_t>(((block >> 4) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}
}  // namespace

ScriptBlockLedger& ScriptBlockLedger::operator=(ScriptBlockLedger&& other) noexcept {
  if (this != &other) {
    Clear();
    slots_ = other.slots_;
    capacity_ = other.capacity_;
    count_ = other.count_;
    other.slots_ = nullptr;
    other.capacity_ = other.count_ = 0;
  }
  return *this;
}

size_t ScriptBlockLedger::table_bytes() const {
  // The first table is a few kilobytes whatever the run does: not counted, so that a run that
  // freed all it made holds nothing.
  return capacity_ > kLedgerFirstCapacity ? capacity_ * sizeof(Slot) : 0;
}

void ScriptBlockLedger::Clear() noexcept {
  std::free(slots_);
  slots_ = nullptr;
  capacity_ = count_ = 0;
}

// Grows or shrinks by placing every record anew, since its home depends on the capacity.
// `capacity` must be a power of two above count_, or the probe finds no free slot. calloc's zeroed
// slots read as empty. On failure the old table stays in use.
bool ScriptBlockLedger::Resize(size_t capacity) noexcept {
  Slot* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
  if (slots == nullptr) return false;
  for (size_t i = 0; i < capacity_; ++i) {
    if (slots_[i].block == 0) continue;
    size_t at = LedgerHome(slots_[i].block, capacity);
    while (slots[at].block != 0) at = (at + 1) & (capacity - 1);
    slots[at] = slots_[i];
  }
  std::free(slots_);
  slots_ = slots;
  capacity_ = capacity;
  return true;
}

size_t ScriptBlockLedger::Insert(const void* block, size_t bytes,
                                 ptrdiff_t& table_change) noexcept {
  table_change = 0;
  const uintptr_t key = reinterpret_cast<uintptr_t>(block);
  // Keeps the table at most half full, so every probe meets an empty slot and ends. The 129th
  // block turns 256 slots into 512.
  if ((count_ + 1) * 2 > capacity_) {
    const size_t before = table_bytes();
    if (!Resize(capacity_ == 0 ? kLedgerFirstCapacity : capacity_ * 2)) return 0;
    table_change = static_cast<ptrdiff_t>(table_bytes() - before);
  }
  size_t at = LedgerHome(key, capacity_);
  while (slots_[at].block != 0 && slots_[at].block != key) at = (at + 1) & (capacity_ - 1);
  const size_t replaced = slots_[at].block == key ? slots_[at].bytes : 0;
  if (slots_[at].block == 0) ++count_;
  slots_[at] = Slot{key, bytes};
  return replaced;
}

size_t ScriptBlockLedger::Erase(const void* block, ptrdiff_t& table_change) noexcept {
  table_change = 0;
  // Also covers the ledger that has no table yet, where the mask below would be meaningless.
  if (count_ == 0) return 0;
  const uintptr_t key = reinterpret_cast<uintptr_t>(block);
  const size_t mask = capacity_ - 1;
  size_t at = LedgerHome(key, capacity_);
  while (slots_[at].block != key) {
    if (slots_[at].block == 0) return 0;
    at = (at + 1) & mask;
  }
  const size_t bytes = slots_[at].bytes;
  // Moves back the records after it that could not take their place, so that no look-up
  // stops early (no marks of removed records).
  size_t hole = at;
  for (size_t next = (hole + 1) & mask; slots_[next].block != 0; next = (next + 1) & mask) {
    const size_t home = LedgerHome(slots_[next].block, capacity_);
    // A record may move back only if the hole is not before its home, measured around the wrap.
    // With the hole at 10, a record at 12 whose home is 9 moves (3 >= 2), while one whose home is
    // 12 stays (0 < 2).
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
  --count_;
  // Shrinks below one eighth full but grows above one half, so alternating inserts and erases do
  // not resize each time. A 512-slot table halves at 63 records.
  if (capacity_ > kLedgerFirstCapacity && count_ * 8 < capacity_) {
    const size_t before = table_bytes();
    if (Resize(capacity_ / 2))
      table_change = static_cast<ptrdiff_t>(table_bytes()) - static_cast<ptrdiff_t>(before);
  }
  return bytes;
}

void ScriptMemoryBudget::NoteBlock(const void* block, size_t bytes) noexcept {
  ptrdiff_t table_change = 0;
  const size_t replaced = blocks.Insert(block, bytes, table_change);
  // The stale record comes off before the new block is added, so a reused address does not raise
  // the peak by both sizes.
  if (replaced != 0) Remove(replaced);
  if (table_change > 0) Add(static_cast<size_t>(table_change));
  Add(bytes);
}

void ScriptMemoryBudget::ForgetBlock(const void* block) noexcept {
  ptrdiff_t table_change = 0;
  const size_t bytes = blocks.Erase(block, table_change);
  // A block the ledger does not know yields 0 and leaves the count alone.
  if (bytes != 0) Remove(bytes);
  if (table_change < 0) Remove(static_cast<size_t>(-table_change));
}

Error ScriptMemoryBudget::LimitError() const {
  constexpr size_t kMiB = size_t{1} << 20;
  // The run's own limit takes precedence: the process-wide message appears only if the peak never
  // passed `limit`.
  if ((work_refused || draw.Refused()) && peak <= limit) {
    return Errorf("script memory limit exceeded ({} MiB for all script work at once)",
                  kScriptWorkMemoryLimit / kMiB);
  }
  if (limit % kMiB == 0) return Errorf("script memory limit exceeded ({} MiB)", limit / kMiB);
  return Errorf("script memory limit exceeded ({} bytes)", limit);
}

// The delegated constructor saves the outer pointers and clears the limits, so this assignment has
// to come after it.
ScriptMemoryScope::ScriptMemoryScope(ScriptExecLimits& limits) : ScriptMemoryScope(limits.memory) {
  internal::active_script_limits = &limits;
}

ScriptMemoryScope::ScriptMemoryScope(ScriptMemoryBudget& budget)
    : outer_(internal::active_script_memory), outer_limits_(internal::active_script_limits) {
  if (budget.id == 0) {
    // Tells this run's blocks from those of every other run; after 2^32 runs an id comes
    // again, long after any block of its first run is gone.
    static std::atomic<uint32_t> last_id{0};
    // Repeats when the counter wraps to 0, since 0 means that no id was given. A budget that
    // already has an id keeps it in later scopes.
    do {
      budget.id = last_id.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (budget.id == 0);
  }
  internal::active_script_memory = &budget;
  // A scope on a bare budget hides the limits of any outer run, so ChargeScriptWork charges
  // nothing while it is open.
  internal::active_script_limits = nullptr;
}

namespace {
constinit std::mutex releaser_mu;
constinit ScriptMemoryReleaser* current_releaser = nullptr;  // guarded by releaser_mu
}  // namespace

void AskScriptMemoryRelease(size_t memory_peak, size_t calls) {
  // Either bar is enough: a 2 MiB peak with 10 calls asks, and so does a small peak with 5000
  // calls.
  if (memory_peak < kReleaseAfterRunBytes && calls < kReleaseAfterRunCalls) return;
  // Held across Ask, so the releaser cannot be destroyed between the null test and the call.
  std::lock_guard lock(releaser_mu);
  if (current_releaser != nullptr) current_releaser->Ask();
}

ScriptMemoryReleaser::ScriptMemoryReleaser(ScriptMemoryReleaserOptions options)
    : clock_(options.clock ? std::move(options.clock) : SystemClock::Instance()),
      settle_(options.settle),
      thread_("script memory release", FailurePolicy::Passes(),
              [this](std::stop_token stop) { Loop(stop); }) {
  // The thread is already running here, but asks reach this object only once it is registered.
  std::lock_guard lock(releaser_mu);
  current_releaser = this;
}

ScriptMemoryReleaser::~ScriptMemoryReleaser() {
  {
    // Unregisters before stopping the thread, so no new ask arrives during the join. A releaser
    // made later stays registered.
    std::lock_guard lock(releaser_mu);
    if (current_releaser == this) current_releaser = nullptr;
  }
  thread_.request_stop();
  thread_.join();
}

void ScriptMemoryReleaser::Loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // The hour only bounds one wait; without an ask the loop goes round and tests the stop again.
    if (!clock_->WaitUntil(wake_, stop, clock_->After(std::chrono::hours(1)))) continue;
    if (!clock_->SleepUntil(stop, clock_->After(settle_))) return;
    // The asks that came while it settled are answered by this pass.
    (void)clock_->WaitUntil(wake_, stop, clock_->SteadyNow());
    (void)GuardedPass("script memory release", [] { ::malloc_trim(0); });
    passes_.fetch_add(1, std::memory_order_relaxed);
  }
}

SteadyTime ScriptExecLimits::CurrentTime() const {
  return now ? now() : SystemClock::Instance()->SteadyNow();
}

Error ScriptExecLimits::StatementLimitError() {
  return Errorf("script exceeded the {} statement execution limit", kMaxScriptStatements);
}

// Callers must have checked that a deadline is set. The exact deadline still counts as in time.
Status ScriptExecLimits::CheckDeadline() const {
  if (CurrentTime() <= *deadline) return {};
  return Failf("script exceeded the {}s execution time limit", kScriptRunTime.count());
}

// Besides keeping the error, lifts `work` far above the clock threshold, so every later ChargeWork
// leaves its quick path and gets the same error.
Status ScriptExecLimits::Failed(Error error) {
  failure_ = error;
  work = kFailedWork;
  return Fail(std::move(error));
}

Status ScriptExecLimits::ChargeWorkPastCheck() {
  if (failure_) return Fail(*failure_);
  if (memory.Exceeded()) return Failed(memory.LimitError());
  // Reset before the check, not after: a failing check sets `work` to kFailedWork, and a later
  // reset would undo that.
  work = 0;
  return CheckStopAndDeadline();
}

Status ScriptExecLimits::CheckStopAndDeadline() {
  // The stop is asked even when the budget is not enabled, and comes before the deadline, so its
  // error wins when both apply.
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

// This refusal does not go through Failed, so it does not make later charges fail. Call ExitCall
// only after a success, or the level of an outer call is given back.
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

// The 25th command passes and the 26th fails. The error goes to the caller alone; the budget is
// not marked as failed.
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
  // Read after `now` is set, so that the deadline lies on the same clock it is later compared
  // with.
  limits.deadline = limits.CurrentTime() + kScriptRunTime;
  return limits;
}

}  // namespace vesk::script
