// Service threads and guarded passes: whatever a background body throws is said on the console
// (naming the service and the exception's text) and never ends the process.
#include "base/service_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"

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
    ServiceThread t("log tail", [&](std::stop_token) {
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
    ServiceThread t("keep-alive", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
    EXPECT_TRUE(t.joinable());
  }
  EXPECT_TRUE(stopped);
  // A body without a stop token, moved into another: one thread, joined once.
  std::atomic<int> runs{0};
  ServiceThread a("console", [&] { ++runs; });
  ServiceThread b = std::move(a);
  EXPECT_FALSE(a.joinable());
  b.join();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace vesk
