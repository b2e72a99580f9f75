#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "script/limits.h"
#include "script_values.h"
#include "support/fake_clock.h"
#include "support/wait_until.h"

namespace vesk::eventing {

using script::ChargeScriptWork;
using script::kCallWork;
using script::kWorkPerClockCheck;
using script::NewScriptExecLimits;
using script::ScriptExecLimits;
using script::ScriptMemoryBudget;
using script::ScriptMemoryScope;

namespace {

using namespace std::chrono_literals;

using testing::FakeSteady;

std::string ErrorOf(const Status& s) { return s ? "" : s.error().message(); }

TEST(ScriptLimitsTest, NewBudget) {
  FakeSteady clock;
  clock.Advance(7s);
  ScriptExecLimits limits = NewScriptExecLimits(clock.Fn());
  EXPECT_TRUE(limits.enabled);
  EXPECT_EQ(limits.statements, 0);
  EXPECT_EQ(limits.depth, 0);
  ASSERT_TRUE(limits.deadline.has_value());
  EXPECT_EQ(limits.deadline->time_since_epoch(), 37s);
  EXPECT_EQ(limits.CurrentTime().time_since_epoch(), 7s);

  ScriptExecLimits wall = NewScriptExecLimits();
  EXPECT_GT(*wall.deadline, std::chrono::steady_clock::now() + 29s);
}

TEST(ScriptLimitsTest, StatementsAndDeadline) {
  FakeSteady clock;
  ScriptExecLimits limits = NewScriptExecLimits(clock.Fn());
  for (int i = 0; i < 50000; ++i) ASSERT_TRUE(limits.ChargeStatement().has_value()) << i;
  EXPECT_EQ(ErrorOf(limits.ChargeStatement()),
            "script exceeded the 50000 statement execution limit");

  // The clock is read on every 256th statement only.
  ScriptExecLimits timed = NewScriptExecLimits(clock.Fn());
  clock.Advance(31s);
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(timed.ChargeStatement().has_value()) << i;
  EXPECT_EQ(ErrorOf(timed.ChargeStatement()), "script exceeded the 30s execution time limit");

  // A completed 5-second wait moves the deadline; the message still names 30s.
  ScriptExecLimits waited = NewScriptExecLimits(clock.Fn());
  waited.ExtendDeadline(5s);
  clock.Advance(31s);
  for (int i = 1; i <= 256; ++i) ASSERT_TRUE(waited.ChargeStatement().has_value()) << i;
  clock.Advance(5s);
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(waited.ChargeStatement().has_value()) << i;
  EXPECT_EQ(ErrorOf(waited.ChargeStatement()), "script exceeded the 30s execution time limit");

  ScriptExecLimits off;
  off.ExtendDeadline(5s);
  EXPECT_FALSE(off.deadline.has_value());
  for (int i = 0; i < 60000; ++i) ASSERT_TRUE(off.ChargeStatement().has_value());
  EXPECT_EQ(off.statements, 0);
}

// Work inside a statement reads the clock once per kWorkPerClockCheck bytes of it, enabled or
// not for memory, and only when enabled for time.
TEST(ScriptLimitsTest, WorkReadsTheClock) {
  FakeSteady clock;
  ScriptExecLimits limits = NewScriptExecLimits(clock.Fn());
  clock.Advance(31s);
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(limits.ChargeWork(kCallWork).has_value()) << i;
  EXPECT_EQ(ErrorOf(limits.ChargeWork(kCallWork)), "script exceeded the 30s execution time limit");
  EXPECT_EQ(ErrorOf(limits.ChargeWork(kWorkPerClockCheck)),
            "script exceeded the 30s execution time limit");
  // Once failed, every later charge fails at once with the same error, also with no work and
  // with the clock moved back: work a function could not stop ends the run at the next charge.
  clock.Advance(-31s);
  EXPECT_EQ(ErrorOf(limits.ChargeWork(0)), "script exceeded the 30s execution time limit");
  EXPECT_EQ(ErrorOf(limits.ChargeStatement()), "script exceeded the 30s execution time limit");

  ScriptExecLimits off;
  EXPECT_TRUE(off.ChargeWork(kWorkPerClockCheck * 4).has_value());
  off.memory.limit = 10;
  off.memory.Add(11);
  off.memory.Remove(11);
  EXPECT_EQ(ErrorOf(off.ChargeWork(0)), "script memory limit exceeded (10 bytes)");

  // Outside a run nothing is charged; inside, the run going on on this thread is.
  EXPECT_TRUE(ChargeScriptWork(kWorkPerClockCheck).has_value());
  {
    ScriptMemoryScope scope(limits);
    EXPECT_EQ(ErrorOf(ChargeScriptWork(kWorkPerClockCheck)),
              "script exceeded the 30s execution time limit");
    ScriptMemoryScope memory_only(off.memory);
    EXPECT_TRUE(ChargeScriptWork(kWorkPerClockCheck).has_value());
  }
  EXPECT_TRUE(ChargeScriptWork(kWorkPerClockCheck).has_value());
}

TEST(ScriptLimitsTest, CallNesting) {
  ScriptExecLimits limits = NewScriptExecLimits();
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(limits.EnterCall().has_value()) << i;
  EXPECT_EQ(ErrorOf(limits.EnterCall()), "script exceeded the 32 nested function call limit");
  EXPECT_EQ(limits.depth, 32);
  for (int i = 0; i < 40; ++i) limits.ExitCall();
  EXPECT_EQ(limits.depth, 0);

  ScriptExecLimits off;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(off.EnterCall().has_value());
  EXPECT_EQ(off.depth, 0);
}

TEST(ScriptLimitsTest, ServerCommandsAndCopiesCountEvenWhenDisabled) {
  for (bool enabled : {true, false}) {
    ScriptExecLimits limits;
    limits.enabled = enabled;
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(limits.ChargeServerCommand().has_value()) << i;
    EXPECT_EQ(ErrorOf(limits.ChargeServerCommand()),
              "script exceeded the 25 server command limit for a single run");
    EXPECT_FALSE(limits.ChargeServerCommand().has_value());  // the 27th too
    EXPECT_EQ(limits.rcon_calls, 27);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(limits.ChargeCopyOperation().has_value()) << i;
    EXPECT_EQ(ErrorOf(limits.ChargeCopyOperation()),
              "script exceeded the 8 file copy limit for a single run");
  }
}

TEST(ScriptLimitsTest, MemoryBudget) {
  ScriptExecLimits limits;  // also when not enabled
  EXPECT_EQ(limits.memory.limit, 64u << 20);
  limits.memory.Add(64u << 20);
  EXPECT_FALSE(limits.memory.Exceeded());
  limits.memory.Add(1);
  EXPECT_TRUE(limits.memory.Exceeded());
  EXPECT_EQ(limits.memory.LimitError().message(), "script memory limit exceeded (64 MiB)");
  // What passed the limit once keeps it passed: the peak is held to it, not what is left.
  limits.memory.Remove(100);
  EXPECT_TRUE(limits.memory.Exceeded());
  EXPECT_EQ(limits.memory.peak, (64u << 20) + 1);
  limits.memory.Remove(size_t{1} << 40);  // never below zero
  EXPECT_EQ(limits.memory.used, 0u);
  EXPECT_EQ(ErrorOf(limits.ChargeWork(0)), "script memory limit exceeded (64 MiB)");

  ScriptMemoryBudget small;
  small.limit = 1000;
  EXPECT_EQ(small.LimitError().message(), "script memory limit exceeded (1000 bytes)");

  // Scopes nest; each run gets an id of its own, kept when it is entered again.
  ScriptMemoryBudget outer, inner;
  {
    ScriptMemoryScope a(outer);
    const uint32_t id = outer.id;
    {
      ScriptMemoryScope b(inner);
      EXPECT_EQ(script::internal::active_script_memory, &inner);
      EXPECT_NE(inner.id, id);
    }
    EXPECT_EQ(script::internal::active_script_memory, &outer);
    ScriptMemoryScope again(outer);
    EXPECT_EQ(outer.id, id);
  }
  EXPECT_EQ(script::internal::active_script_memory, nullptr);
}

// The allocator counts every block made on the thread while a run's scope is open, whatever
// makes it, and counts it off when it is freed while that run goes on; blocks of other runs or
// of no run cost the run nothing, and aligned blocks count as any other.
TEST(ScriptLimitsTest, TheAllocatorCountsWhatARunAllocates) {
  auto outside = std::make_unique<std::vector<char>>(1 << 20);
  ScriptMemoryBudget budget;
  std::unique_ptr<std::string> kept;
  {
    ScriptMemoryScope scope(budget);
    EXPECT_EQ(budget.used, 0u);
    {
      std::vector<char> block(3 << 20);
      EXPECT_GE(budget.used, 3u << 20);
      EXPECT_LT(budget.used, (3u << 20) + 8192u);
      struct alignas(256) Aligned {
        char bytes[4096];
      };
      auto aligned = std::make_unique<Aligned>();
      EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.get()) % 256, 0u);
      EXPECT_GE(budget.used, (3u << 20) + 4096u);
    }
    EXPECT_EQ(budget.used, 0u);
    EXPECT_GE(budget.peak, (3u << 20) + 4096u);
    outside.reset();  // made before the run: not counted off
    EXPECT_EQ(budget.used, 0u);
    kept = std::make_unique<std::string>(100000, 'k');
    {
      ScriptMemoryBudget other;
      ScriptMemoryScope inner(other);
      kept.reset();  // another run's block: not counted off here
      EXPECT_EQ(other.used, 0u);
    }
    EXPECT_GE(budget.used, 100000u);
  }
  const size_t after = budget.used;
  {
    std::string later(1 << 20, 'l');  // outside any run
  }
  EXPECT_EQ(budget.used, after);
  EXPECT_EQ(script::internal::active_script_memory, nullptr);
}

// Every budget draws what it holds from the one budget of all script work: a run that would
// take it past its bound ends with its own message, and what a run gave back serves the next.
TEST(ScriptLimitsTest, AllScriptWorkDrawsFromOneBudget) {
  const size_t before = script::ScriptWorkMemoryInUse();
  constexpr size_t kMiB = size_t{1} << 20;
  std::vector<std::unique_ptr<ScriptMemoryBudget>> runs;
  size_t drawn = before;
  while (drawn + 48 * kMiB <= script::kScriptWorkMemoryLimit) {
    runs.push_back(std::make_unique<ScriptMemoryBudget>());
    runs.back()->Add(48 * kMiB);
    ASSERT_FALSE(runs.back()->Exceeded());
    drawn += 48 * kMiB;
  }
  EXPECT_GE(script::ScriptWorkMemoryInUse(), drawn);
  ScriptMemoryBudget refused;
  refused.Add(48 * kMiB);
  EXPECT_TRUE(refused.Exceeded());
  EXPECT_EQ(refused.LimitError().message(),
            "script memory limit exceeded (256 MiB for all script work at once)");
  ScriptExecLimits limits;
  limits.memory = refused;  // a copy holds nothing of the process budget, and still failed
  EXPECT_EQ(ErrorOf(limits.ChargeStatement()),
            "script memory limit exceeded (256 MiB for all script work at once)");

  runs.back()->Remove(48 * kMiB);  // what a run frees is given back as it goes
  ScriptMemoryBudget next;
  next.Add(40 * kMiB);
  EXPECT_FALSE(next.Exceeded());
  runs.clear();
  EXPECT_LE(script::ScriptWorkMemoryInUse(), before + 41 * kMiB);
}

// Outside a run a block is malloc's own, with nothing before it: malloc knows it and its size
// is what malloc gives for the same request (a header on every block of the process made each
// small string 48 bytes larger). Inside a run the block is the same; only the run counts it.
TEST(ScriptLimitsTest, ABlockIsMallocsOwnInsideARunOrNot) {
  auto same_as_malloc = [](size_t size) {
    void* block = ::operator new(size);
    void* plain = std::malloc(size);
    EXPECT_EQ(::malloc_usable_size(block), ::malloc_usable_size(plain)) << size;
    std::free(plain);
    ::operator delete(block);
  };
  for (size_t size : {size_t{1}, size_t{24}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
    same_as_malloc(size);
  }
  ScriptMemoryBudget budget;
  {
    ScriptMemoryScope scope(budget);
    for (size_t size : {size_t{24}, size_t{4096}}) same_as_malloc(size);
  }
  EXPECT_EQ(budget.used, 0u);
}

// A block is counted off only by the run that made it: blocks made before the run and freed in
// it count nothing; blocks of the run freed outside it stay counted (the count errs only
// upwards), and when blocks made outside later take their addresses and are freed in the run,
// the count goes back by the old records and never below what the run holds.
TEST(ScriptLimitsTest, FreesAcrossTheRunsEdgeDoNotSkewItsCount) {
  constexpr int kBlocks = 2000;
  auto strings = [] {
    std::vector<std::unique_ptr<std::string>> out;
    out.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) out.push_back(std::make_unique<std::string>(100, 's'));
    return out;
  };
  std::vector<std::unique_ptr<std::string>> before_run = strings();
  std::vector<std::unique_ptr<std::string>> of_the_run;
  ScriptMemoryBudget budget;
  {
    ScriptMemoryScope scope(budget);
    before_run.clear();
    EXPECT_EQ(budget.used, 0u);
    of_the_run = strings();
  }
  const size_t held = budget.used;
  const size_t table_held = budget.blocks.table_bytes();
  EXPECT_GE(held, kBlocks * (100 + sizeof(std::string)));
  of_the_run.clear();  // freed outside the run: still counted
  EXPECT_EQ(budget.used, held);
  std::vector<std::unique_ptr<std::string>> later = strings();  // may take the same addresses
  {
    ScriptMemoryScope scope(budget);
    std::vector<std::unique_ptr<std::string>> live = strings();
    const size_t live_bytes = budget.used - held;
    EXPECT_GE(live_bytes, kBlocks * (100 + sizeof(std::string)));
    later.clear();
    EXPECT_GE(budget.used, live_bytes);
    EXPECT_LE(budget.used, held + live_bytes);
    decltype(live)().swap(live);  // the strings and the vector's own storage
    // What the run freed is counted off; only the run's own table of its blocks, grown to hold
    // them and kept for the rest of the run, stays charged beside what it held before. How much
    // it grew depends on whether malloc gave `later` the addresses of the run's first blocks
    // (their records then go): a sanitizer's quarantine gives fresh ones, and the old records
    // stay beside the new.
    const size_t table_now = budget.blocks.table_bytes();
    const size_t table_growth = table_now > table_held ? table_now - table_held : 0;
    EXPECT_LE(table_growth, size_t{2} * kBlocks * 4 * 16);  // two blocks a string, 4 slots each
    EXPECT_LE(budget.used, held + table_growth);
  }
}

// A waiting run holds of the process budget only what it uses: 256 waiting runs of 200 KB that
// each reached 800 KB before they waited hold a fraction of it, and a run of a few kilobytes
// comes through beside them. (Each held at least a 1 MiB step: 256 waits filled the budget.)
TEST(ScriptLimitsTest, WaitingRunsHoldOnlyWhatTheyUse) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t before = script::ScriptWorkMemoryInUse();
  std::vector<std::unique_ptr<ScriptMemoryBudget>> waiting;
  for (int i = 0; i < 256; ++i) {
    waiting.push_back(std::make_unique<ScriptMemoryBudget>());
    waiting.back()->Add(800 * 1000);
    waiting.back()->Remove(600 * 1000);
    waiting.back()->Suspend();
  }
  EXPECT_LE(script::ScriptWorkMemoryInUse() - before, 256 * (200 * 1000 + 64 * 1024));
  ScriptMemoryBudget small;
  small.Add(4096);
  EXPECT_FALSE(small.Exceeded());
  ScriptMemoryBudget larger;
  larger.Add(64 * kMiB);
  EXPECT_FALSE(larger.Exceeded());
  for (auto& run : waiting) EXPECT_FALSE(run->Exceeded());
  waiting.clear();
  EXPECT_LE(script::ScriptWorkMemoryInUse(), before + 66 * kMiB);
}

// Ten runs that grow side by side to 40 MiB each, 400 MiB in all: the earliest-started come
// through, as many as fit, and the others are refused with the message of all script work (each
// ends at its next check and gives back what it drew); a run of a few kilobytes started last
// still comes through. (Most failed part-way, whichever asked when the budget was full.)
TEST(ScriptLimitsTest, WhenRunsAskForMoreThanTheBudgetTheEarliestComeThrough) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr int kRuns = 10;
  std::vector<std::unique_ptr<ScriptMemoryBudget>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<ScriptMemoryBudget>());
    runs.back()->id = static_cast<uint32_t>(4000000000u + i);  // in start order
  }
  std::vector<bool> refused(kRuns, false);
  for (int step = 0; step < 40; ++step) {
    for (int i = 0; i < kRuns; ++i) {
      if (refused[i]) continue;
      if (runs[i]->Exceeded()) {  // its next check: it ends and gives back what it drew
        EXPECT_EQ(runs[i]->LimitError().message(),
                  "script memory limit exceeded (256 MiB for all script work at once)");
        refused[i] = true;
        runs[i].reset();
        continue;
      }
      runs[i]->Add(kMiB);
    }
  }
  int through = 0;
  for (int i = 0; i < kRuns; ++i) {
    if (refused[i] || runs[i]->Exceeded()) continue;
    EXPECT_EQ(through, i) << "a later run came through before an earlier one";
    ++through;
  }
  EXPECT_GE(through, 5);
  EXPECT_LE(script::ScriptWorkMemoryInUse(), script::kScriptWorkMemoryLimit);
  ScriptMemoryBudget small;
  small.Add(16 * 1024);
  EXPECT_FALSE(small.Exceeded());
}

// What every run shares (the function library) is charged once to the process budget, and every
// run draws from what is left.
TEST(ScriptLimitsTest, TheStandingChargeIsSeenByEveryRun) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t before = script::ScriptWorkMemoryInUse();
  ScriptMemoryBudget::SetStandingCharge(200 * kMiB);
  EXPECT_EQ(ScriptMemoryBudget::StandingCharge(), 200 * kMiB);
  EXPECT_EQ(script::ScriptWorkMemoryInUse(), before + 200 * kMiB);
  {
    ScriptMemoryBudget run;
    run.Add(60 * kMiB);
    EXPECT_TRUE(run.Exceeded());
  }
  ScriptMemoryBudget::SetStandingCharge(2 * kMiB);
  EXPECT_EQ(script::ScriptWorkMemoryInUse(), before + 2 * kMiB);
  {
    ScriptMemoryBudget run;
    run.Add(60 * kMiB);
    EXPECT_FALSE(run.Exceeded());
  }
  ScriptMemoryBudget::SetStandingCharge(0);
  EXPECT_EQ(script::ScriptWorkMemoryInUse(), before);

  // Measured with a tally: what a build holds, counted and drawn from nothing.
  ScriptMemoryBudget tally;
  tally.draws = false;
  std::unique_ptr<std::string> built;
  {
    ScriptMemoryScope scope(tally);
    built = std::make_unique<std::string>(3 * kMiB, 'b');
  }
  EXPECT_GE(tally.used, 3 * kMiB);
  EXPECT_EQ(script::ScriptWorkMemoryInUse(), before);
}

// Memory is given back by the releaser's own pass, a settling while after a large run asks,
// once for the asks in between; small runs ask nothing.
TEST(ScriptLimitsTest, MemoryIsGivenBackByABackgroundPass) {
  auto clock = std::make_shared<vesk::testing::FakeClock>();
  script::ScriptMemoryReleaser releaser({.clock = clock, .settle = 1s});
  ASSERT_TRUE(clock->AwaitSleepers(1));
  script::AskScriptMemoryRelease(1 << 20, 10);
  script::AskScriptMemoryRelease(script::kReleaseAfterRunBytes, 0);
  script::AskScriptMemoryRelease(0, script::kReleaseAfterRunCalls);
  EXPECT_EQ(releaser.passes(), 0u);
  // The clock moves a second at a time until the pass came.
  ASSERT_TRUE(vesk::testing::WaitUntil(
      [&] {
        if (releaser.passes() >= 1) return true;
        clock->Advance(1s);
        return false;
      },
      10s, 1ms));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(5s);
  EXPECT_EQ(releaser.passes(), 1u);
}

}  // namespace
}  // namespace vesk::eventing
