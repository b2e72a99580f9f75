// Service threads and guarded passes: whatever a background body throws is said on the console
// (naming the service and the exception's text) and never ends the process.
#include "base/service_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"
#include "support/wait_until.h"

namespace vesk {
namespace {

class ServiceThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { SetLogSinkForTesting(nullptr); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

struct NotAnException {};

TEST_F(ServiceThreadTest, AThrowingPassIsLoggedWithItsCauseAndTheLoopTakesItsNextPass) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("disk double threw"); },
       "error=\"disk double threw\""},
      {"out_of_range", [] { (void)std::string("ab").substr(5); }, "error=\"basic_string::substr"},
      {"not a std::exception", [] { throw NotAnException{}; },
       "error=\"an exception that is not a std::exception\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    int passes = 0;
    for (int i = 0; i < 3; ++i) {
      const bool ran = GuardedPass("outbox consumer", [&] {
        ++passes;
        if (i == 1) c.thrower();
      });
      EXPECT_EQ(ran, i != 1);
    }
    EXPECT_EQ(passes, 3);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR background pass failed"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("service=\"outbox consumer\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << lines[0];
  }
}

TEST_F(ServiceThreadTest, RunGuardedAnswersTheFailureAsAnError) {
  Status ok = RunGuarded("install job", [] {});
  EXPECT_TRUE(ok.has_value());
  Status failed = RunGuarded("install job", [] { throw std::length_error("too deep"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "unexpected failure: too deep");
}

TEST_F(ServiceThreadTest, ABodyThatThrowsEndsItsThreadAndSaysSoButNotTheProcess) {
  std::atomic<bool> reached{false};
  {
    ServiceThread t("log tail", FailurePolicy::Passes(), [&](std::stop_token) {
      reached = true;
      throw std::runtime_error("boom");
    });
    t.join();
  }
  EXPECT_TRUE(reached);
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR background service ended after an unexpected failure"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("service=\"log tail\" error=boom"), std::string::npos) << lines[0];
}

TEST_F(ServiceThreadTest, LikeAJthreadItStopsAndJoinsWhenItGoes) {
  std::atomic<bool> stopped{false};
  {
    ServiceThread t("keep-alive", FailurePolicy::Passes(), [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(stopped);
  // A body without a stop token, moved into another: one thread, joined once.
  std::atomic<int> runs{0};
  ServiceThread a("console", FailurePolicy::Passes(), [&] { ++runs; });
  ServiceThread b = std::move(a);
  EXPECT_FALSE(a.joinable());
  b.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Lines().empty());
}

// A restarted service is told each time it failed (so its status can say it is down), pauses
// on its clock (doubling after each failure in a row) and starts its body again; a body that
// returns ends it.
TEST_F(ServiceThreadTest, ARestartedServiceIsToldItIsDownAndStartsAgainAfterAPause) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<int> starts{0};
  std::mutex mu;
  std::vector<std::string> downs;  // guarded by mu
  RestartOptions options;
  options.down = [&](const Error& cause) {
    std::lock_guard lock(mu);
    downs.push_back(cause.message());
  };
  options.first_pause = std::chrono::milliseconds(100);
  options.max_pause = std::chrono::milliseconds(150);
  options.clock = clock;
  ServiceThread t("discord gateway", FailurePolicy::Restarted(options), [&]() -> Status {
    const int n = ++starts;
    if (n == 1) throw std::runtime_error("handler threw");
    if (n == 2) return Failf("connection lost");
    return {};
  });
  // First pause: 100 ms; it has not started again before it ends.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::milliseconds(99));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(starts, 1);
  clock->Advance(std::chrono::milliseconds(1));
  // Second pause: doubled, within the most.
  ASSERT_TRUE(testing::WaitUntil([&] { return starts == 2; }));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  clock->Advance(std::chrono::milliseconds(149));
  ASSERT_TRUE(clock->AwaitSleepers(1));
  EXPECT_EQ(starts, 2);
  clock->Advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_EQ(starts, 3);
  std::lock_guard lock(mu);
  EXPECT_EQ(downs,
            (std::vector<std::string>{"unexpected failure: handler threw", "connection lost"}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("background service failed; it starts again in 100ms"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("background service failed; it starts again in 150ms"), std::string::npos)
      << lines[2];
}

// A stop during the pause ends a restarted service at once.
TEST_F(ServiceThreadTest, AStopDuringThePauseEndsARestartedService) {
  auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<int> starts{0};
  RestartOptions options;
  options.clock = clock;
  {
    ServiceThread t("game process watcher", FailurePolicy::Restarted(options), [&] {
      ++starts;
      throw std::runtime_error("wait failed");
    });
    ASSERT_TRUE(clock->AwaitSleepers(1));
  }
  EXPECT_EQ(starts, 1);
}

// An essential service's failure, thrown or answered, is said on the console with its cause and
// handed to the policy's shutdown; a body that returns does not call it.
TEST_F(ServiceThreadTest, AnEssentialServiceHandsItsFailureToTheShutdown) {
  struct Case {
    const char* name;
    std::function<Status()> body;
    std::optional<std::string> cause;
  };
  const std::vector<Case> cases = {
      {"thrown", []() -> Status { throw std::runtime_error("accept4 threw"); },
       "unexpected failure: accept4 threw"},
      {"answered", []() -> Status { return Failf("accept tcp: too many open files"); },
       "accept tcp: too many open files"},
      {"returned", []() -> Status { return {}; }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    std::optional<std::string> shut_down;
    ServiceThread t(
        "https server",
        FailurePolicy::Essential([&](const Error& cause) { shut_down = cause.message(); }), c.body);
    t.join();
    EXPECT_EQ(shut_down, c.cause);
    const std::vector<std::string> lines = Lines();
    const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("essential service failed; the server shuts down service=\"https server\"") !=
             std::string::npos;
    });
    EXPECT_EQ(said, c.cause.has_value());
  }
}

// A service thread cancelled while blocked at a cancellation point unwinds and ends; the
// unwinding passes every guard by its type and is neither said as a failure nor restarted.
TEST_F(ServiceThreadTest, ACancelledThreadUnwindsThroughTheGuard) {
  // The sanitizers' runtimes do not follow a forced unwind through a cancelled thread's frames
  // (ASan's own report machinery fails a check there); the release build runs it.
  if (vesk::testing::kSanitizerBuild) GTEST_SKIP() << "pthread_cancel under a sanitizer runtime";
  const std::vector<std::pair<const char*, FailurePolicy>> policies = {
      {"passes", FailurePolicy::Passes()},
      {"restarted", FailurePolicy::Restarted()},
      {"essential", FailurePolicy::Essential([](const Error&) { ADD_FAILURE() << "shut down"; })},
  };
  for (const auto& [name, policy] : policies) {
    SCOPED_TRACE(name);
    lines_.clear();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> starts{0};
    std::atomic<bool> unwound{false};
    ServiceThread t("log tail", policy, [&] {
      struct Unwound {
        std::atomic<bool>& flag;
        ~Unwound() { flag = true; }
      } mark{unwound};
      ++starts;
      // Inside a guarded pass too, as a loop of passes runs it.
      GuardedPass("log tail", [&] {
        char byte;
        (void)::read(fds[0], &byte, 1);  // a cancellation point that never returns
      });
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return starts == 1; }));
    ASSERT_EQ(::pthread_cancel(t.native_handle()), 0);
    t.join();
    EXPECT_TRUE(unwound);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(Lines().empty());
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace vesk
