// The console queue with a recording command runner and callbacks: order of the messages, one
// worker for a busy period (also when a command arrives while it publishes its last job), the
// kept lines, the reply's lines, failures.
#include "control/console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/intake.h"
#include "base/json.h"
#include "base/json_writer.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"

namespace vesk::control {
namespace {

using namespace std::chrono_literals;

// What the callbacks and the runner saw, in order, as "state:<current state or ->:<queued>"
// and "line:<source>:<text>" entries.
class Recorder {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Waits until `n` entries were recorded.
  bool WaitForCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::Scaled(10s), [&] { return entries_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;  // guarded by mu_
};

std::string Describe(const ConsoleState& s) {
  std::string out = "state:";
  out += s.current_job ? s.current_job->command + "=" + s.current_job->state : "-";
  out += ":";
  for (const auto& job : s.queued_jobs) out += job.command + ",";
  return out;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // A service whose runner answers `replies[command]` (an error for "fail") on its worker.
  void Make(std::function<Result<std::string>(std::string_view)> run) {
    ConsoleOptions options;
    options.clock = clock_;
    options.execute = [this, run](const ContextPtr& c, std::string_view command) {
      EXPECT_FALSE(c->Done());
      {
        std::lock_guard lock(mu_);
        threads_[std::string(command)] = std::this_thread::get_id();
      }
      return run(command);
    };
    console_ = std::make_unique<ConsoleService>(std::move(options));
    console_->SetOnStateChanged([this](const ConsoleState& s) { recorder_.Add(Describe(s)); });
    console_->SetOnLinePublished([this](const ConsoleLine& line) {
      recorder_.Add("line:" + line.source + ":" + line.text);
    });
  }
  std::thread::id ThreadOf(const std::string& command) {
    std::lock_guard lock(mu_);
    return threads_[command];
  }
  // Waits until the worker has ended its busy period (the state shows no current job).
  bool WaitIdle() {
    const auto until = std::chrono::steady_clock::now() + testing::Scaled(10s);
    while (std::chrono::steady_clock::now() < until) {
      ConsoleState s = console_->Snapshot();
      if (!s.current_job && s.queued_jobs.empty()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  Recorder recorder_;
  std::mutex mu_;
  std::map<std::string, std::thread::id> threads_;  // guarded by mu_
  std::unique_ptr<ConsoleService> console_;
};

TEST_F(ConsoleTest, TwoCommandsRunInOrderOnOneWorker) {
  Make([&](std::string_view command) -> Result<std::string> {
    if (command == "first") return std::string("one\r\ntwo");
    return Fail(Error("palworld rcon request failed: boom"));
  });
  // The second command is queued from the first one's state message, which the request thread
  // sends before it starts the worker: the worker then finds both.
  std::atomic<bool> nested = false;
  ConsoleCommandResponse second;
  console_->SetOnStateChanged([&](const ConsoleState& s) {
    recorder_.Add(Describe(s));
    if (!nested.exchange(true)) second = *console_->Enqueue("second", "bob");
  });

  ConsoleCommandResponse first = *console_->Enqueue("  first ", " alice ");
  EXPECT_EQ(first.job.command, "first");
  EXPECT_EQ(first.job.submitted_by, "alice");
  EXPECT_EQ(first.job.state, "queued");
  EXPECT_EQ(first.job.job_id.size(), 32u);
  EXPECT_NE(first.job.job_id, second.job.job_id);
  ASSERT_TRUE(recorder_.WaitForCount(11));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(ThreadOf("first"), ThreadOf("second"));

  const std::vector<std::string> want = {
      "state:-:first,",
      "state:-:first,second,",
      "state:first=running:second,",
      "line:command:> first",
      "line:response:one",
      "line:response:two",
      "state:first=succeeded:second,",
      "state:second=running:",
      "line:command:> second",
      "line:error:palworld rcon request failed: boom",
      "state:second=failed:",
  };
  EXPECT_EQ(recorder_.Entries(), want);

  ConsoleState end = console_->Snapshot();
  EXPECT_FALSE(end.current_job.has_value());
  ASSERT_EQ(end.recent_lines.size(), 5u);
  EXPECT_EQ(end.recent_lines[0].text, "> first");
  EXPECT_EQ(end.recent_lines[4].source, "error");
  JSONWriter w;
  WriteJSON(w, end);
  auto json = ParseJSON(w.Take());
  ASSERT_TRUE(json.has_value());
  EXPECT_FALSE(json->contains("currentJob"));
  EXPECT_EQ((*json)["queuedJobs"], JSONValue::array());
}

TEST_F(ConsoleTest, FreshStateAndJobJSON) {
  Make([](std::string_view) -> Result<std::string> { return std::string(); });
  JSONWriter fresh;
  WriteJSON(fresh, console_->Snapshot());
  EXPECT_EQ(fresh.Take(), R"({"queuedJobs":[],"recentLines":[]})");

  ConsoleCommandResponse queued = *console_->Enqueue("Info", "owner");
  JSONWriter w;
  WriteJSON(w, queued);
  EXPECT_EQ(w.Take(), R"({"submitted":true,"job":{"jobId":")" + queued.job.job_id +
                          R"(","command":"Info","state":"queued","summary":"Queued console )"
                          R"(command","submittedBy":"owner","queuedAt":"2026-03-01T08:05:09Z",)"
                          R"("updatedAt":"2026-03-01T08:05:09Z","latestMessage":"Waiting for )"
                          R"(earlier console commands to finish."}})");
  // The job runs to its end before the service closes: a close in the middle would hand the
  // command a context already ended, which the runner above counts as a fault.
  ASSERT_TRUE(WaitIdle());
}

TEST_F(ConsoleTest, SilentGameSucceedsWithoutResponseLines) {
  Make([](std::string_view) -> Result<std::string> { return std::string("  \r\n "); });
  ASSERT_TRUE(console_->Enqueue("Save", "owner"));
  ASSERT_TRUE(recorder_.WaitForCount(4));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(recorder_.Entries(),
            (std::vector<std::string>{"state:-:Save,", "state:Save=running:", "line:command:> Save",
                                      "state:Save=succeeded:"}));
}

TEST_F(ConsoleTest, FinalStateCarriesCompletionAndFailureText) {
  Make([this](std::string_view) -> Result<std::string> {
    clock_->Advance(2s);  // the command takes two seconds
    return Fail(Error("palworld rcon unavailable: RCON is disabled in the managed settings."));
  });
  std::vector<ConsoleState> states;
  std::mutex states_mu;
  console_->SetOnStateChanged([&](const ConsoleState& s) {
    std::lock_guard lock(states_mu);
    states.push_back(s);
    recorder_.Add("state");
  });
  ASSERT_TRUE(console_->Enqueue("Info", "owner"));
  ASSERT_TRUE(recorder_.WaitForCount(5));
  ASSERT_TRUE(WaitIdle());
  std::lock_guard lock(states_mu);
  ASSERT_EQ(states.size(), 3u);
  const ConsoleJobSummary& running = *states[1].current_job;
  EXPECT_EQ(running.summary, "Running console command");
  EXPECT_EQ(running.latest_message, "The command is running.");
  ASSERT_TRUE(running.started_at.has_value());
  EXPECT_FALSE(running.completed_at.has_value());
  const ConsoleJobSummary& failed = *states[2].current_job;
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.summary, "Console command failed");
  EXPECT_EQ(failed.latest_message,
            "palworld rcon unavailable: RCON is disabled in the managed settings.");
  EXPECT_EQ(failed.error_message, failed.latest_message);
  ASSERT_TRUE(failed.completed_at.has_value());
  EXPECT_EQ(*failed.completed_at - *running.started_at, 2s);
  EXPECT_EQ(failed.updated_at, *failed.completed_at);
}

TEST_F(ConsoleTest, KeepsTheNewest200Lines) {
  std::string reply;
  for (int i = 1; i <= 200; ++i) reply += "line " + std::to_string(i) + "\n";
  Make([&](std::string_view) -> Result<std::string> { return reply; });
  ASSERT_TRUE(console_->Enqueue("Long", "owner"));
  // queued, running, 201 lines, final state
  ASSERT_TRUE(recorder_.WaitForCount(204));
  ASSERT_TRUE(WaitIdle());
  ConsoleState s = console_->Snapshot();
  ASSERT_EQ(s.recent_lines.size(), 200u);  // the 201st line dropped "> Long"
  EXPECT_EQ(s.recent_lines.front().text, "line 1");
  EXPECT_EQ(s.recent_lines.back().text, "line 200");
}

// A command queued while the worker publishes the previous job's final state is taken by that
// worker: the service was not idle, so no second worker starts.
TEST_F(ConsoleTest, CommandQueuedDuringLastPublicationRunsOnTheSameWorker) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    recorder_.Clear();
    {
      std::lock_guard lock(mu_);
      threads_.clear();
    }
    Make([](std::string_view) -> Result<std::string> { return std::string("ok"); });
    std::mutex m;
    std::condition_variable cv;
    bool publishing = false, queued = false;
    console_->SetOnStateChanged([&](const ConsoleState& s) {
      if (!s.current_job || s.current_job->command != "first" ||
          s.current_job->state != "succeeded" || !s.queued_jobs.empty()) {
        return;
      }
      // The worker's last publication of the first job: hold it until "second" is queued.
      std::unique_lock lock(m);
      publishing = true;
      cv.notify_all();
      cv.wait_for(lock, testing::Scaled(10s), [&] { return queued; });
    });
    ASSERT_TRUE(console_->Enqueue("first", "owner"));
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, testing::Scaled(10s), [&] { return publishing; }));
    }
    ASSERT_TRUE(console_->Enqueue("second", "owner"));
    {
      std::lock_guard lock(m);
      queued = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitIdle());
    ASSERT_NE(ThreadOf("second"), std::thread::id());
    EXPECT_EQ(ThreadOf("first"), ThreadOf("second"));
    console_.reset();
  }
}

TEST_F(ConsoleTest, CloseDropsQueuedJobsAndFinishesTheCurrentOne) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool started = false, open = false;
  Make([&](std::string_view) -> Result<std::string> {
    std::unique_lock lock(gate_mu);
    started = true;
    gate_cv.notify_all();
    gate_cv.wait_for(lock, testing::Scaled(10s), [&] { return open; });
    return std::string("done");
  });
  ASSERT_TRUE(console_->Enqueue("first", "owner"));
  ASSERT_TRUE(console_->Enqueue("dropped", "owner"));
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, testing::Scaled(10s), [&] { return started; }));
  }
  std::thread closer([&] { console_->Close(); });
  // Close has dropped the queued job while the first one still runs.
  const auto until = std::chrono::steady_clock::now() + testing::Scaled(10s);
  while (!console_->Snapshot().queued_jobs.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  closer.join();
  EXPECT_EQ(ThreadOf("dropped"), std::thread::id());
  EXPECT_TRUE(console_->Snapshot().queued_jobs.empty());
  EXPECT_NE(ThreadOf("first"), std::thread::id());
}

// Close cancels the context of the command in progress: a game that never ends its reply does
// not hold the shutdown for the command's own limits.
TEST(ConsoleCloseTest, CloseCancelsTheCommandInProgress) {
  std::atomic<bool> started{false};
  ConsoleOptions options;
  options.clock = std::make_shared<testing::FakeClock>();
  options.execute = [&](const ContextPtr& c, std::string_view) -> Result<std::string> {
    started = true;
    c->Wait();  // as a read of the game hears the stop
    return Fail(c->Err().value_or(Error("not cancelled")));
  };
  ConsoleService console(std::move(options));
  ASSERT_TRUE(console.Enqueue("ShowPlayers", "owner"));
  const auto until = std::chrono::steady_clock::now() + testing::Scaled(10s);
  while (!started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(started);
  const auto closing = std::chrono::steady_clock::now();
  console.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, testing::Scaled(2s));
  ASSERT_TRUE(console.Snapshot().recent_lines.size() >= 2u);
  EXPECT_EQ(console.Snapshot().recent_lines.back().text, "context canceled");
}

// Submission is bounded twice: a command longer than one RCON packet carries is refused, and so
// is a command past the queue's bound; nothing is queued for either.
TEST(ConsoleBoundsTest, ACommandPastThePacketOrPastTheQueueIsRefused) {
  std::atomic<bool> started{false};
  ConsoleOptions options;
  options.clock = std::make_shared<testing::FakeClock>();
  options.max_queued = 3;
  options.execute = [&](const ContextPtr& c, std::string_view) -> Result<std::string> {
    started = true;
    c->Wait();  // the game never answers until the service closes
    return Fail(c->Err().value_or(Error("not cancelled")));
  };
  ConsoleService console(std::move(options));
  ASSERT_TRUE(console.Enqueue("running", "owner"));
  const auto until = std::chrono::steady_clock::now() + testing::Scaled(10s);
  while (!started && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(started);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(console.Enqueue("waiting", "owner"));

  const std::string longest(palworld::kRCONMaxCommandBytes, 'x');
  auto full = console.Enqueue("  " + longest + "  ", "owner");  // trimmed first
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(kConsoleQueueFull));
  EXPECT_EQ(full.error().message(),
            "The console already holds 3 waiting commands; submit this one when they have run.");
  auto too_long = console.Enqueue(longest + "x", "owner");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(kConsoleCommandTooLong));
  EXPECT_EQ(too_long.error().message(),
            "A console command is at most 4086 bytes (this one has 4087): RCON carries no more to "
            "the game in one command.");
  EXPECT_EQ(console.Snapshot().queued_jobs.size(), 3u);
  console.Close();
}

// A reply line longer than the bound is kept cut, with what was left out, so the recent lines
// cost at most their bound each whatever the game answers.
TEST_F(ConsoleTest, ALongReplyLineIsKeptCut) {
  const std::string line = std::string(4095, 'y') + "\xc3\xa9" + std::string(6000, 'z');
  Make([&](std::string_view) -> Result<std::string> { return "short\n" + line; });
  ASSERT_TRUE(console_->Enqueue("Long", "owner"));
  ASSERT_TRUE(recorder_.WaitForCount(6));
  ASSERT_TRUE(WaitIdle());
  const ConsoleState s = console_->Snapshot();
  ASSERT_EQ(s.recent_lines.size(), 3u);
  EXPECT_EQ(s.recent_lines[1].text, "short");
  // The cut falls before the two-byte rune that would pass the bound.
  EXPECT_EQ(s.recent_lines[2].text,
            std::string(4095, 'y') + " [line cut: " + ByteCountText(6002) + " left out]");
}

TEST(SplitConsoleLinesTest, Cases) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"a\r\n\n b ", {"a", "b"}},
      {"one\ntwo\r\nthree", {"one", "two", "three"}},
      {"", {}},
      {" \r\n \n\t", {}},
      {"x\ry", {"x\ry"}},  // a lone CR is no line break
  };
  for (const Case& c : cases) EXPECT_EQ(SplitConsoleLines(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vesk::control
